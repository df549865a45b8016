// The store's script functions against both backends: an SQLite file and a
// real redis-server that the tests start. The same tables run on each.
#include <cstdio>
#include <memory>
#include <string>

#include <unistd.h>

#include "script/script_interface.h"
#include "script/store/store.h"
#include "script/store/store_gate.h"
#include "unit/redis_server.h"
#include "unit/script_fixture.h"

namespace {

// same() compares by content, as two Lua tables are equal under == only if they are the same
// table. Its second loop finds keys that only b has, without which {1} would equal {1, 2}. deep(n)
// wraps a string in n tables, so deep(2) is {{'leaf'}}.
const char kHelpers[] = R"(
  function same(a, b)
    if type(a) ~= type(b) then return false end
    if type(a) ~= 'table' then return a == b end
    for k, v in pairs(a) do if not same(v, b[k]) then return false end end
    for k in pairs(b) do if a[k] == nil then return false end end
    return true
  end
  function deep(n) local t = 'leaf' for i = 1, n do t = {t} end return t end
)";

class StoreTest : public ScriptTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // One server serves the whole suite, as starting one for each test would be slow. The result is
  // only kept here and is asserted in SetUp for the Redis runs, so the SQLite runs do not depend
  // on redis-server being installed.
  static void SetUpTestSuite() {
    redis_ = new RedisServer;
    redisUp_ = redis_->start();
  }
  static void TearDownTestSuite() {
    // The destructor stops the server and removes its directory.
    delete redis_;
    redis_ = nullptr;
  }

  void SetUp() override {
    ScriptTest::SetUp();
    // The process id and this counter make names such as t1234-1.localhost, so neither another
    // test nor a parallel run meets the same domain.
    static int runs = 0;
    Settings& settings = stateData(L).settings;
    // A domain of its own: a fresh set of keys on the shared Redis.
    settings.domain = "t" + std::to_string(getpid()) + "-" + std::to_string(++runs) + ".localhost";
    if (redis()) {
      ASSERT_TRUE(redisUp_) << "redis-server did not start";
      settings.store = redis_->address();
    } else {
      char pattern[] = "/tmp/componentbot-store-XXXXXX";
      ASSERT_NE(nullptr, mkdtemp(pattern));
      dir_ = pattern;
      settings.store = dir_ + "/store.sqlite";
    }
    // The store is opened from the settings, so domain and store must be set before this.
    ASSERT_TRUE(openStore(settings));
    installScriptInterface(L);
    // The gate stands between the script and out_, replacing the output that the fixture
    // installed. What reaches out_.sent has therefore passed the gate.
    gate_ = std::make_unique<StoreGate>(out_, [] { return true; });
    stateData(L).output = gate_.get();
    run(kHelpers);
  }

  void TearDown() override {
    // The store is closed before its files are unlinked. SQLite may leave the -wal and -shm files
    // next to the database, and rmdir succeeds only on an empty directory.
    closeStore();
    if (!dir_.empty()) {
      for (const char* file : {"/store.sqlite", "/store.sqlite-wal", "/store.sqlite-shm"}) unlink((dir_ + file).c_str());
      rmdir(dir_.c_str());
    }
    ScriptTest::TearDown();
  }

  // Compares the text, since the parameter is a char pointer.
  static bool redis() { return std::string(GetParam()) == "redis"; }

  // The error a chunk raises, "" when it runs.
  std::string errorOf(const std::string& chunk) {
    std::string message;
    if (luaL_dostring(L, chunk.c_str()) != 0) message = lua_tostring(L, -1);
    // Clears the error message, or the values a successful chunk returned, so that repeated calls
    // do not pile up on the stack. The message has been copied by then.
    lua_settop(L, 0);
    return message;
  }

  bool isTrue(const std::string& expression) {
    run("result = " + expression);
    lua_getglobal(L, "result");
    const bool yes = lua_toboolean(L, -1);
    lua_pop(L, 1);
    return yes;
  }

  // What the store itself holds under `key`, committed.
  std::string kept(const std::string& key) {
    // Asks the backend directly and not through StoreGet, which also sees writes that are not yet
    // committed. The difference between the two is what several tests measure.
    std::optional<std::string> json;
    std::string error;
    EXPECT_TRUE(theStore()->get(key, json, error)) << error;
    return json ? *json : "(none)";
  }

  // Releasing the gate commits the pending writes and then lets the held stanzas go.
  void commit() { gate_->release(); }

  static RedisServer* redis_;
  static bool redisUp_;
  std::unique_ptr<StoreGate> gate_;
  std::string dir_;
};

RedisServer* StoreTest::redis_ = nullptr;
bool StoreTest::redisUp_ = false;

TEST_P(StoreTest, ValuesComeBackEqualAndAreKeptAsJson) {
  // A null json means that only the round trip is checked. 2^53 is kept as a plain integer, while
  // 2^53 + 2 takes the exponent form and still comes back equal. The longest string has 1048574
  // characters, which with two quotes is exactly 1048576 bytes, or 1 MiB.
  const struct {
    const char *value, *json;
  } cases[] = {
      {"'text'", "\"text\""},
      {"''", "\"\""},
      {"'a\\0b\\n\"q\"'", "\"a\\u0000b\\n\\\"q\\\"\""},
      {"'\\195\\169t\\195\\169'", "\"\xc3\xa9t\xc3\xa9\""},
      {"5", "5"},
      {"-7", "-7"},
      {"1.5", "1.5"},
      {"0.1", "0.1"},
      {"1e300", "1e+300"},
      {"2^53", "9007199254740992"},
      {"2^53 + 2", "9.007199254740994e+15"},
      {"true", "true"},
      {"false", "false"},
      {"{}", "{}"},
      {"{1, 'two', false}", "[1,\"two\",false]"},
      {"{a = 1, b = {c = 'd'}}", "{\"a\":1,\"b\":{\"c\":\"d\"}}"},
      {"{['1'] = 'string key'}", "{\"1\":\"string key\"}"},
      {"{{}, {{}}}", "[{},[{}]]"},
      {"deep(32)", nullptr},  // 32 tables, the outermost with them
      {"string.rep('x', 1048574)", nullptr},  // 1 MiB with its quotes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    run(std::string("v = ") + c.value + "; assert(StoreSet('k', v) == true)");
    // The value must be readable at once, from the pending writes, and again after the commit,
    // when it has been through the backend as JSON.
    EXPECT_TRUE(isTrue("same(StoreGet('k'), v)")) << "before the commit";
    commit();
    if (c.json) {
      EXPECT_EQ(c.json, kept("k"));
    }
    EXPECT_TRUE(isTrue("same(StoreGet('k'), v)")) << "after the commit";
  }
  // Setting nil deletes: the key reads as nil before the commit and is gone from the backend after
  // it.
  run("StoreSet('k', nil)");
  EXPECT_TRUE(isTrue("StoreGet('k') == nil")) << "deleted, before the commit";
  commit();
  EXPECT_EQ("(none)", kept("k"));
}

TEST_P(StoreTest, ValuesThatCannotBeKeptRaiseAndLeaveTheOldValue) {
  // These cases sit just past the limits accepted above: 33 tables instead of 32, and 1048575
  // characters, which make 1048577 bytes with their quotes. The last one fails because the value
  // under k is the string old, which cannot be added to.
  const struct {
    const char *call, *error;
  } cases[] = {
      {"StoreSet('k', print)", "a function cannot be stored"},
      {"StoreSet('k', io.stdout)", "a userdata cannot be stored"},
      {"StoreSet('k', coroutine.create(function() end))", "a thread cannot be stored"},
      {"StoreSet('k', {print})", "a function cannot be stored"},
      {"local t = {}; t.self = t; StoreSet('k', t)", "a table that contains itself cannot be stored"},
      {"local t = {}; t[1] = {t}; StoreSet('k', t)", "a table that contains itself cannot be stored"},
      {"StoreSet('k', deep(33))", "tables nested more than 32 deep cannot be stored"},
      {"StoreSet('k', {1, a = 2})", "keys 1..n or only string keys"},
      {"StoreSet('k', {[1] = 1, [3] = 3})", "keys 1..n or only string keys"},
      {"StoreSet('k', {[1.5] = 1})", "keys 1..n or only string keys"},
      {"StoreSet('k', {[true] = 1})", "keys 1..n or only string keys"},
      {"StoreSet('k', 0/0)", "nan or inf"},
      {"StoreSet('k', {x = 1/0})", "nan or inf"},
      {"StoreSet('k', '\\255')", "not valid UTF-8"},
      {"StoreSet('k', {['\\255'] = 1})", "not valid UTF-8"},
      {"StoreSet('k', string.rep('x', 1048575))", "over 1 MiB once encoded"},
      {"StoreSet('', 1)", "bad argument #1 to 'StoreSet' (a non-empty string of at most 1024 bytes expected)"},
      {"StoreSet(string.rep('k', 1025), 1)", "a non-empty string of at most 1024 bytes expected"},
      {"StoreSet(7, 1)", "a non-empty string of at most 1024 bytes expected"},
      {"StoreGet(nil)", "bad argument #1 to 'StoreGet'"},
      {"StoreKeys(nil)", "bad argument #1 to 'StoreKeys' (a string of at most 1024 bytes expected)"},
      {"StoreIncr('k', 1.5)", "bad argument #2 to 'StoreIncr' (a whole number expected)"},
      {"StoreIncr('k', 'x')", "bad argument #2 to 'StoreIncr'"},
      {"StoreIncr('k')", "the value under \"k\" is not"},
  };
  // The old value is committed first, so each failed call can be shown to leave it alone, both for
  // the script and, at the end, in the backend.
  run("StoreSet('k', 'old')");
  commit();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // Only part of the message is compared, because Lua puts the chunk's name and line in front of
    // it.
    EXPECT_NE(std::string::npos, errorOf(c.call).find(c.error)) << errorOf(c.call);
    EXPECT_TRUE(isTrue("StoreGet('k') == 'old'"));
  }
  EXPECT_EQ("\"old\"", kept("k"));
}

TEST_P(StoreTest, KeysAreSortedByPrefixWithTheHandlingsOwnWrites) {
  run("for _, k in ipairs({'b', 'a:2', 'a:1', 'a', 'ab', 'a*', 'a?', 'a[x]', 'z'}) do StoreSet(k, true) end");
  commit();
  // These two writes stay pending, so StoreKeys has to merge them with the committed keys: a:3
  // must appear and a:1 must be missing.
  run("StoreSet('a:3', 1); StoreSet('a:1', nil)");  // not yet committed
  // The order is by byte value, which puts * before :, then ?, then [ and then the letters.
  const struct {
    const char *prefix, *keys;
  } cases[] = {
      {"", "a a* a:2 a:3 a? a[x] ab b z"},
      {"a", "a a* a:2 a:3 a? a[x] ab"},
      {"a:", "a:2 a:3"},
      {"a*", "a*"},  // the glob characters are plain text
      {"a?", "a?"},
      {"a[", "a[x]"},
      {"zz", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    run(std::string("result = table.concat(StoreKeys('") + c.prefix + "'), ' ')");
    lua_getglobal(L, "result");
    EXPECT_STREQ(c.keys, lua_tostring(L, -1));
    lua_pop(L, 1);
  }
}

TEST_P(StoreTest, ValuesWrittenByOtherToolsAreReadAsJson) {
  // What another tool put there, as sqlite3 or redis-cli would.
  std::string error;
  // Writes straight to the backend, past the encoder, so the text can have spaces, a null or no
  // JSON at all. The null leaves a gap in the Lua table, and the element after it keeps its index
  // 3.
  ASSERT_TRUE(theStore()->commit({{"list", "[1, null, {\"a\": [true]}]"}, {"text", "oops, not JSON"}}, error)) << error;
  EXPECT_TRUE(isTrue("(function(t) return t[1] == 1 and t[2] == nil and t[3].a[1] == true end)(StoreGet('list'))"));
  // The chunk has no name of its own, so Lua uses its source text in the position prefix.
  EXPECT_EQ("[string \"StoreGet('text')\"]:1: the value under \"text\" is not JSON", errorOf("StoreGet('text')"));
}

TEST_P(StoreTest, KeysRaisesPastTenThousand) {
  run("for i = 1, 10000 do StoreSet('n' .. i, i) end");
  commit();
  EXPECT_TRUE(isTrue("#StoreKeys('n') == 10000"));
  // The limit applies to the merged result: 10000 committed keys and one pending make 10001 and
  // raise. The pending deletion below brings the number back to 10000.
  run("StoreSet('n0', 0)");
  EXPECT_EQ("[string \"StoreKeys('n')\"]:1: more than 10000 keys begin with \"n\"", errorOf("StoreKeys('n')"));
  run("StoreSet('n1', nil)");  // one deleted again: 10000 once more
  EXPECT_TRUE(isTrue("#StoreKeys('n') == 10000"));
}

TEST_P(StoreTest, IncrAddsToWholeNumbers) {
  // A missing key counts as 0 and the step defaults to 1, so the results are 1, then 1 + 5 = 6,
  // then 6 - 10 = -4.
  run("a = StoreIncr('c'); b = StoreIncr('c', 5); c = StoreIncr('c', -10)");
  EXPECT_TRUE(isTrue("a == 1 and b == 6 and c == -4"));
  // On Redis the sum is on the server at once; in SQLite it waits for the commit.
  EXPECT_EQ(redis() ? "-4" : "(none)", kept("c"));
  commit();
  EXPECT_EQ("-4", kept("c"));
  // The 10 is still pending when StoreIncr runs, so the sum must start from the pending value and
  // not from the -4 in the backend.
  run("StoreSet('c', 10); d = StoreIncr('c', 2)");  // its own write of this handling
  EXPECT_TRUE(isTrue("d == 12 and StoreGet('c') == 12"));
  commit();
  EXPECT_EQ("12", kept("c"));
  run("StoreSet('f', 2.5)");
  commit();
  EXPECT_NE(std::string::npos, errorOf("StoreIncr('f')").find("the value under \"f\" is not a whole number"));
}

TEST_P(StoreTest, WhatIsSentAfterAWriteWaitsForTheCommitInOrder) {
  // No write is pending yet, so the gate passes the stanza on at once.
  run("SendMessage('u@x', nil, 'one')");
  ASSERT_EQ(1u, out_.sent.size()) << "nothing written: sent at once";
  run("StoreIncr('count'); SendMessage('u@x', nil, 'two'); SendMessage('u@x', nil, 'three')");
  if (redis()) {
    // StoreIncr on Redis is kept already: nothing waits.
    EXPECT_EQ(3u, out_.sent.size());
    // StoreSet is held back on Redis as well, so from here on the gate keeps what is sent: four
    // has to wait and the number stays at 3.
    run("StoreSet('x', 1); SendMessage('u@x', nil, 'four')");
    EXPECT_EQ(3u, out_.sent.size());
  } else {
    EXPECT_EQ(1u, out_.sent.size());
    // This chunk writes nothing itself, yet its stanza must queue behind two and three, or it
    // would overtake them.
    run("SendMessage('u@x', nil, 'four')");  // another handling in the same read: behind them
  }
  commit();
  // By different routes both backends reach the same end: four stanzas, in the order the script
  // sent them.
  ASSERT_EQ(4u, out_.sent.size());
  const char* bodies[] = {"one", "two", "three", "four"};
  for (size_t i = 0; i < 4; ++i) EXPECT_NE(std::string::npos, out_.sent[i].find(bodies[i])) << out_.sent[i];
  run("SendMessage('u@x', nil, 'five')");
  EXPECT_EQ(5u, out_.sent.size()) << "after the commit: at once again";
}

TEST_P(StoreTest, SleepCommitsAndSendsWhatCameBefore) {
  run("StoreSet('k', 1); SendMessage('u@x', nil, 'before')");
  EXPECT_TRUE(out_.sent.empty());
  // Sleep has to do what commit() does elsewhere: there is no explicit release here, and still the
  // stanza is out and the value is in the backend.
  run("Sleep(1)");
  ASSERT_EQ(1u, out_.sent.size());
  EXPECT_EQ("1", kept("k"));
}

// Runs every StoreTest case once for each backend. The second argument puts the backend's name
// into the test's name in place of an index.
INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values("sqlite", "redis"),
                         [](const auto& info) { return std::string(info.param); });

// Uses no fixture, so it works on the process's shared script state and has to put back what it
// changes.
TEST(StoreGate, AFailedCommitDropsWhatWasHeld) {
  KeptOutput out;
  StoreGate gate(out, [] { return true; });
  Settings settings = builtInSettings();
  settings.store = "/nonexistent-dir/store.sqlite";
  ASSERT_FALSE(openStore(settings));  // the directory is checked when a path is given
  settings.store = "";
  char pattern[] = "/tmp/componentbot-store-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(pattern));
  // With no store path set, the default place lies under the working directory. Moving into a
  // fresh directory and then removing it makes the later commit fail although openStore succeeded.
  ASSERT_EQ(0, chdir(pattern));
  ASSERT_TRUE(openStore(settings));  // the default place is checked at the first write
  ASSERT_EQ(0, rmdir(pattern));      // gone: the commit cannot make the file
  // Puts a write directly among the pending ones, so the gate has something to wait for without
  // running a script.
  stateData(L).storeWrites["k"] = "1";
  Output* before = stateData(L).output;
  stateData(L).output = &gate;
  gate.sendStanza("<message/>");
  // The commit fails here. The held stanza is dropped, since it may speak of a write that was
  // never kept, and the pending write goes too, so the next stanza passes at once.
  gate.release();
  EXPECT_TRUE(out.sent.empty());
  EXPECT_TRUE(stateData(L).storeWrites.empty());
  gate.sendStanza("<message/>");
  EXPECT_EQ(1u, out.sent.size());
  // The gate is local to this test, so the shared state must not go on pointing to it after the
  // return.
  stateData(L).output = before;
  closeStore();
  // The working directory no longer exists, so the process moves to one that does before other
  // tests run.
  ASSERT_EQ(0, chdir("/"));
}

}  // namespace
