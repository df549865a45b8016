// The one way into the script. Every callback, timer, setting lookup and
// stop goes through a ScriptCall: it runs a C function in protected mode,
// prints the one error line, turns a failed allocation into the script's
// memory error, lets a stop interrupt a callback that does not end, ends a
// callback past its CPU limit, and puts the stack back where it found it.
#pragma once

#include <new>
#include <string>
#include <string_view>

#include <lua.hpp>

class ScriptCall {
 public:
  // `name` is what the error line names ("onMessage", "After"); nullptr
  // makes a quiet call that reports nothing.
  ScriptCall(lua_State* L, const char* name) : L_(L), name_(name), base_(lua_gettop(L)) {}
  ~ScriptCall() { lua_settop(L_, base_); }
  ScriptCall(const ScriptCall&) = delete;
  ScriptCall& operator=(const ScriptCall&) = delete;

  // Calls `function` with `data` as light userdata 1, in protected mode.
  // True when it returned; its results are then on the stack from
  // firstResult() up. False after an error, which has been reported.
  bool run(lua_CFunction function, void* data);

  // The error text of a failed run() goes into `why` instead of an error
  // line.
  void keepErrorIn(std::string& why) { why_ = &why; }

  int firstResult() const { return base_ + 1; }
  int results() const { return lua_gettop(L_) - base_; }

  // Runs `work`, the program's own part of the call (reading the stanza,
  // writing the answer), outside the script engine's frames. A failed
  // allocation in it is reported as the callback's memory error.
  template <typename Work>
  bool guard(Work work) {
    try {
      work();
      return true;
    } catch (const std::bad_alloc&) {
      lua_settop(L_, base_);
      reportMemoryError();
      return false;
    }
  }

 private:
  void reportMemoryError();

  lua_State* L_;
  const char* name_;
  int base_;
  std::string* why_ = nullptr;
};

// Prints "Error running function `<callback>': <message>" with no line end and
// pops the error value from the top of the stack. An error value that has no
// text form is named by its kind instead.
void printCallbackError(lua_State* L, const char* callback);

// When true, the console is written out before every call into the script,
// so that a callback that never returns leaves its cause behind (standard
// output is the journal).
void setFlushBeforeCalls(bool flush);

// Asked from a signal handler: a call into the script that is still running
// `seconds` from now is ended with the error "interrupted". Safe in a signal
// handler; does nothing when no call runs.
void interruptCallsAfter(double seconds);

// The CPU seconds that one callback (an outermost call) may take before it
// ends with the error "callback ran past its N s limit"; 0: no limit.
void setCallbackLimit(double seconds);

// Inside protected code, once the libraries are open: makes the coroutines
// the script creates see a stop's interruption and the callback limit too.
void watchCoroutines(lua_State* L);

// Takes back an interruption that has not happened yet.
void clearInterrupt();

// True while a call into the script runs: what is done now, the script does.
bool insideScriptCall();

// Inside protected code: pushes the global `name`, or nil when looking it up
// raises an error (a strict-mode metatable on the globals). The newer
// callbacks and settings count as not defined then.
void pushGlobalQuietly(lua_State* L, const char* name);

// Whether the global `name` is a function, looked up quietly.
bool isFunctionGlobal(lua_State* L, const char* name);

// Gives the event table on top of the stack its `xml` field, made only when
// the script reads it: while the call in hand runs, the first read stores
// the text in the table; an event table kept past its call and never read
// then has no `xml`. The call's end ends it.
void setLazyText(lua_State* L, std::string_view xml);
