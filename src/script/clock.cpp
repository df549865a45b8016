#include "script/clock.h"

#include <time.h>

namespace {

long long steadyMicros() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

bool isVirtual = false;
long long virtualStart = 0;
long long virtualNow = 0;

}  // namespace

long long clockMicros() { return isVirtual ? virtualNow : steadyMicros(); }

bool clockIsVirtual() { return isVirtual; }

void useVirtualClock() {
  isVirtual = true;
  virtualStart = virtualNow = steadyMicros();
}

void advanceClockTo(long long micros) {
  if (micros > virtualNow) virtualNow = micros;
}

double virtualSecondsElapsed() { return static_cast<double>(virtualNow - virtualStart) / 1e6; }
