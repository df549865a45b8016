// The script's timers: After(seconds, fn) and CancelTimer(id). A timer runs
// between stanzas, never inside another callback, through the one way into
// the script. Times are on the script's clock.
#pragma once

#include <functional>
#include <queue>
#include <unordered_map>
#include <vector>

#include <lua.hpp>

// The pending timers of one script state. Their functions are kept in the
// state's registry, by id.
struct TimerQueue {
  struct Entry {
    long long due;             // microseconds on the script's clock
    unsigned long long order;  // creation order: the earlier first at the same time
    long long id;
    bool operator>(const Entry& other) const { return due != other.due ? due > other.due : order > other.order; }
  };
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
  // The order number of each pending timer's live entry; entries of
  // cancelled or renewed timers stay in the queue until they come up, and
  // are skipped.
  std::unordered_map<long long, unsigned long long> pending;
  unsigned long long nextOrder = 0;
  long long nextId = 0;
  long long running = 0;          // the timer whose function runs now, 0 if none
  bool runningCancelled = false;  // ... and it cancelled itself meanwhile
  // The program's own timers (request timeouts): C++ functions under ids
  // from -1 down, which no script id ever names.
  std::unordered_map<long long, std::function<void()>> programTimers;
  long long nextProgramId = 0;
};

int lcAfter(lua_State* L);        // After(seconds, fn) -> id
int lcCancelTimer(lua_State* L);  // CancelTimer(id) -> true if it was pending

// Queues `fire` to run once, `seconds` from now, among the script's timers
// and on the same clock. It runs from the timer source, outside any script
// call; it makes its own. Returns the timer's id (below 0), or 0 when memory
// ran out (nothing is queued then).
long long addProgramTimer(lua_State* L, double seconds, std::function<void()> fire);

// Takes back a program timer that has not run; an id that names none does
// nothing.
void cancelProgramTimer(lua_State* L, long long id);

// When the next pending timer is due, in microseconds on the script's clock,
// or -1 when none is pending.
long long nextTimerDue(lua_State* L);

// Runs the timers that are due, in the order of their times and, for the
// same time, of their creation; a timer made or renewed meanwhile waits for
// the next call. An error is reported like a callback's, naming After.
void runDueTimers(lua_State* L);
