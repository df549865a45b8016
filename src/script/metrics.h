// The process's counters for /metrics: stanzas in and out by kind, the
// script's callbacks (errors, and how long they take), the connections
// accepted, the HTTP answers and the script's own counters (Count). They
// belong to the process, not to a script state, so a new state goes on
// counting where the old one stopped. The hooks on the stanza path cost a
// clock read and an addition.
#pragma once

#include <string>
#include <string_view>

enum class MetricKind { Message, Presence, Iq, Other };

void countReceived(MetricKind kind);
// What the connection wrote, by the name its text begins with.
void countSent(std::string_view xml);
void countConnection();
void countHttpAnswer(int status);
// Adds `n` to componentbot_script_<name>_total; false when `name` is not
// letters, digits and '_'.
bool countScript(std::string_view name, double n);

// One call of the callback `name` that began at `started` (steadyNanos())
// has ended, `failed` or not.
void countCall(const char* name, long long started, bool failed);

// What the process knows only when asked.
struct MetricsSnapshot {
  bool connected = false;
  long long timersPending = 0;
  long long luaMemoryBytes = 0;
};

// Everything in the Prometheus text format, version 0.0.4.
std::string metricsText(const MetricsSnapshot& now);
