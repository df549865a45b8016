/*
 * Reads the monotonic clock and, once made virtual, gives clockMicros() a stored count that only
 * advanceClockTo() moves.
 */
#include "script/clock.h"

#include <time.h>

long long steadyNanos() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

namespace {

bool isVirtual = false;
long long virtualStart = 0;
long long virtualNow = 0;

}  // namespace

long long clockMicros() { return isVirtual ? virtualNow : steadyMicros(); }

bool clockIsVirtual() { return isVirtual; }

void useVirtualClock() {
  isVirtual = true;
  // Starting both at the real count makes the elapsed time 0 at the switch.
  virtualStart = virtualNow = steadyMicros();
}

void advanceClockTo(long long micros) {
  if (micros > virtualNow) virtualNow = micros;
}

double virtualSecondsElapsed() { return static_cast<double>(virtualNow - virtualStart) / 1e6; }
