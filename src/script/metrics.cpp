/*
 * Counts what happens in the process and writes the totals out as text when asked. The count
 * functions add to plain variables kept in the unnamed namespace; metricsText reads them, takes
 * from its argument the values that are not counted here, and changes nothing. A finished callback
 * goes through countCall, which finds its entry by name and files the duration in a histogram. No
 * lock guards the counters, so these functions must not run on two threads at once.
 */
#include "script/metrics.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "script/clock.h"

namespace {

// Indexed by the value of MetricKind, so the order here must stay that of the enum.
const char* const kKindNames[] = {"message", "presence", "iq", "other"};
double received[4];
double sent[4];
double connections = 0;
std::map<int, double> httpAnswers;
// The transparent std::less<> lets countScript look up a string_view without building a string
// first.
std::map<std::string, double, std::less<>> scriptCounters;

// The buckets' upper bounds, in seconds: callbacks mostly take microseconds.
constexpr double kBuckets[] = {0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5};
constexpr size_t kBucketCount = sizeof kBuckets / sizeof kBuckets[0];

struct CallStats {
  std::string name;
  double errors = 0;
  double count = 0;
  double sum = 0;
  double buckets[kBucketCount] = {};  // each call counted in its own bucket only, summed when written
};
// Entries are appended and not removed or reordered, so an index held in aliases stays right. A
// reference to an entry ends with the next push_back.
std::vector<CallStats> calls;

// The callbacks' names come from a few string literals: a call finds its
// entry by the text's address, and a new address by the text itself.
struct Alias {
  const char* name;
  size_t index;
};
std::vector<Alias> aliases;

// An address met before is found by comparing pointers alone. A new one is compared by text, which
// finds the entry of an equal name or makes one, and is then remembered. An address must therefore
// keep the same text for the life of the process.
CallStats& statsOf(const char* name) {
  for (const Alias& a : aliases) {
    if (a.name == name) return calls[a.index];
  }
  size_t index = 0;
  while (index < calls.size() && calls[index].name != name) ++index;
  if (index == calls.size()) calls.push_back(CallStats{name});
  aliases.push_back({name, index});
  return calls[index];
}

void appendNumber(std::string& out, double value) {
  char text[32];
  // Seventeen digits bring a double back exactly, and a whole count such as 3 is still written as
  // "3". The longest result has 24 characters, so it fits.
  std::snprintf(text, sizeof text, "%.17g", value);
  out += text;
}

void appendHeader(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void appendSample(std::string& out, std::string_view name, std::string_view labels, double value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  appendNumber(out, value);
  out += '\n';
}

std::string label(const char* name, std::string_view value) {
  // The value goes in as it is, so it must hold no quote, backslash or line break.
  return std::string(name) + "=\"" + std::string(value) + '"';
}

}  // namespace

void countReceived(MetricKind kind) { received[static_cast<int>(kind)] += 1; }

void countSent(std::string_view xml) {
  MetricKind kind = MetricKind::Other;
  // compare clips to the text's length, so a shorter or empty text is no error and counts as
  // Other, as does one with a space before its first tag.
  if (xml.compare(0, 8, "<message") == 0) kind = MetricKind::Message;
  else if (xml.compare(0, 9, "<presence") == 0) kind = MetricKind::Presence;
  else if (xml.compare(0, 3, "<iq") == 0) kind = MetricKind::Iq;
  sent[static_cast<int>(kind)] += 1;
}

void countConnection() { connections += 1; }

void countHttpAnswer(int status) { httpAnswers[status] += 1; }

bool countScript(std::string_view name, double n) {
  // The name becomes part of a metric's name, hence the narrow set of characters; an empty one or
  // one over 100 bytes is refused as well.
  if (name.empty() || name.size() > 100) return false;
  for (unsigned char c : name) {
    if (!(c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  auto found = scriptCounters.find(name);
  if (found == scriptCounters.end()) found = scriptCounters.emplace(std::string(name), 0.0).first;
  found->second += n;
  return true;
}

void countCall(const char* name, long long started, bool failed) {
  const double seconds = static_cast<double>(steadyNanos() - started) / 1e9;
  CallStats& stats = statsOf(name);
  stats.count += 1;
  stats.sum += seconds;
  if (failed) stats.errors += 1;
  // A call goes to the first bucket whose bound it does not exceed: 0.0003 s lands in the one for
  // 0.0005. A call longer than 5 s lands in none and shows only in `count`, which metricsText
  // writes as the "+Inf" bucket.
  for (size_t i = 0; i < kBucketCount; ++i) {
    if (seconds <= kBuckets[i]) {
      stats.buckets[i] += 1;
      break;
    }
  }
}

std::string metricsText(const MetricsSnapshot& now) {
  std::string out;
  out.reserve(4096);
  appendHeader(out, "componentbot_connected", "gauge", "Whether the component connection is up.");
  appendSample(out, "componentbot_connected", "", now.connected ? 1 : 0);
  appendHeader(out, "componentbot_connections_total", "counter", "Handshakes the server accepted.");
  appendSample(out, "componentbot_connections_total", "", connections);
  appendHeader(out, "componentbot_stanzas_received_total", "counter", "Stanzas received, by kind.");
  for (int i = 0; i < 3; ++i) appendSample(out, "componentbot_stanzas_received_total", label("kind", kKindNames[i]), received[i]);
  appendHeader(out, "componentbot_stanzas_sent_total", "counter", "Stanzas sent, by kind.");
  for (int i = 0; i < 4; ++i) appendSample(out, "componentbot_stanzas_sent_total", label("kind", kKindNames[i]), sent[i]);
  appendHeader(out, "componentbot_callback_errors_total", "counter", "Script callbacks that raised an error.");
  for (const CallStats& c : calls) appendSample(out, "componentbot_callback_errors_total", label("callback", c.name), c.errors);
  appendHeader(out, "componentbot_callback_duration_seconds", "histogram", "How long the script's callbacks ran.");
  for (const CallStats& c : calls) {
    const std::string callback = label("callback", c.name);
    // The format wants each bucket to include the smaller ones. Calls of 0.0003 s and 0.003 s give
    // 0 for the bound 0.0001, 1 for 0.0005 and 0.001, and 2 from 0.005 on.
    double cumulative = 0;
    for (size_t i = 0; i < kBucketCount; ++i) {
      cumulative += c.buckets[i];
      char bound[32];
      // The short form keeps the label readable: 0.1, where appendNumber would write
      // 0.10000000000000001.
      std::snprintf(bound, sizeof bound, "%g", kBuckets[i]);
      appendSample(out, "componentbot_callback_duration_seconds_bucket", callback + ',' + label("le", bound), cumulative);
    }
    appendSample(out, "componentbot_callback_duration_seconds_bucket", callback + ',' + label("le", "+Inf"), c.count);
    appendSample(out, "componentbot_callback_duration_seconds_sum", callback, c.sum);
    appendSample(out, "componentbot_callback_duration_seconds_count", callback, c.count);
  }
  appendHeader(out, "componentbot_timers_pending", "gauge", "The script's timers that have not run yet.");
  appendSample(out, "componentbot_timers_pending", "", static_cast<double>(now.timersPending));
  appendHeader(out, "componentbot_lua_memory_bytes", "gauge", "Memory the script engine holds.");
  appendSample(out, "componentbot_lua_memory_bytes", "", static_cast<double>(now.luaMemoryBytes));
  appendHeader(out, "componentbot_http_requests_total", "counter", "HTTP answers sent, by status.");
  for (const auto& [code, count] : httpAnswers) appendSample(out, "componentbot_http_requests_total", label("code", std::to_string(code)), count);
  for (const auto& [name, count] : scriptCounters) {
    // Each script counter is a metric of its own with its own header: "hits" becomes
    // componentbot_script_hits_total.
    const std::string metric = "componentbot_script_" + name + "_total";
    appendHeader(out, metric.c_str(), "counter", "The script's own counter.");
    appendSample(out, metric, "", count);
  }
  return out;
}
