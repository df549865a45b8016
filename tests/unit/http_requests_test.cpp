// HttpRequest's transfers as sources of a loop of the test's own: the
// function runs from the loop, and a stop or the end of the state drops what
// is in flight without a call.
#include <systemd/sd-event.h>

#include "script/http_requests.h"
#include "script_fixture.h"

namespace {

class HttpTest : public ScriptTest {
 protected:
  void SetUp() override {
    ScriptTest::SetUp();
    ASSERT_GE(sd_event_new(&loop_), 0);
    setHttpLoop(loop_);
    installHttpRequests(L);
    // Port 1 on loopback: nothing listens there, so the connection is refused.
    run("called = 0\n"
        "function start() return HttpRequest({url = 'http://127.0.0.1:1/'}, function(r) called = called + 1 "
        "last = r end) end");
  }
  void TearDown() override {
    ScriptTest::TearDown();  // the state, and its transfers with it, first
    setHttpLoop(nullptr);
    sd_event_unref(loop_);
  }

  // Runs the loop until `called` reaches `count`, a bounded number of turns.
  void runUntilCalled(int count) {
    for (int turn = 0; turn < 1000 && calls() < count; ++turn) sd_event_run(loop_, 100000);
  }
  int calls() {
    lua_getglobal(L, "called");
    const int n = static_cast<int>(lua_tonumber(L, -1));
    lua_pop(L, 1);
    return n;
  }

  sd_event* loop_ = nullptr;
};

TEST_F(HttpTest, TheFunctionRunsFromTheLoopOnceTheTransferIsOver) {
  run("assert(start() == 1) assert(start() == 2)");
  EXPECT_EQ(2, httpRequestsInFlight(L));
  EXPECT_EQ(0, calls());  // never from inside HttpRequest
  runUntilCalled(2);
  EXPECT_EQ(2, calls());
  EXPECT_EQ(0, httpRequestsInFlight(L));
  run("assert(last.error == 'could not connect', last.error) assert(last.status == 0)");
}

TEST_F(HttpTest, AStopDropsTransfersWithoutCallsAndRefusesNewOnes) {
  run("start() start()");
  dropHttpRequests(L);
  EXPECT_EQ(0, httpRequestsInFlight(L));
  for (int turn = 0; turn < 5; ++turn) sd_event_run(loop_, 20000);
  EXPECT_EQ(0, calls());
  run("local id, why = start() assert(id == nil and why == 'the bot is stopping', why)");
}

TEST_F(HttpTest, ClosingTheStateDropsItsTransfers) {
  // A state replaced by another (a reload) takes its transfers with it: the
  // loop keeps no source of the old state's.
  run("start() start() start()");
  useState(newScriptState());  // closes the old state
  for (int turn = 0; turn < 5; ++turn) EXPECT_GE(sd_event_run(loop_, 20000), 0);
  EXPECT_EQ(0, httpRequestsInFlight(L));
}

TEST_F(HttpTest, WithoutALoopNothingStarts) {
  setHttpLoop(nullptr);
  run("local id, why = start() assert(id == nil and why == 'no event loop to run it', why)");
}

}  // namespace
