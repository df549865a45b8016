// The script's clock. Timers and request timeouts run on it. It is the
// steady clock, except for tests: with COMPONENTBOT_TEST_CLOCK set, it stands
// still until the test moves it forward.
#pragma once

// The steady clock itself (CLOCK_MONOTONIC), whatever the script's clock is.
long long steadyNanos();
inline long long steadyMicros() { return steadyNanos() / 1000; }

// Microseconds on the script's clock (the steady clock's own count, so that
// the loop can wait for them).
long long clockMicros();

bool clockIsVirtual();

// From now on the clock moves only through advanceClockTo().
void useVirtualClock();

// Sets the virtual clock; it never goes back.
void advanceClockTo(long long micros);

// Seconds the virtual clock has moved since it was made virtual.
double virtualSecondsElapsed();
