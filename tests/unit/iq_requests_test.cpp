// SendIq and the program's own IQ requests: what is sent and refused, which
// answers match, and how a request ends (answer, timeout, lost connection,
// stop), on the virtual clock.
#include "script/iq_requests.h"

#include <set>
#include <string>
#include <vector>

#include "connection/dispatch.h"
#include "script/clock.h"
#include "script/script_interface.h"
#include "script/timers.h"
#include "unit/script_fixture.h"

namespace {

const char kPing[] = "<iq type='get' to='a@b/c'><ping xmlns='urn:xmpp:ping'/></iq>";

// Requests go out through the fixture's sink `out_`, answers come in through receive(), and time
// passes just when advance() moves it. The Lua function keep() collects the events in `ended`, so
// a test can tell an answer given to a request from a stanza that reached onIq.
class IqRequest : public ScriptTest {
 protected:
  void SetUp() override {
    ScriptTest::SetUp();
    // The virtual clock outlasts a test, so a later one finds it already on. Tests therefore count
    // time from where the clock stands, not from zero.
    if (!clockIsVirtual()) useVirtualClock();
    installScriptInterface(L);
    run("ended = {} onIqCalls = 0 "
        "function keep(e) ended[#ended + 1] = e end "
        "function onIq(e) onIqCalls = onIqCalls + 1 lastIq = e end");
  }

  // Dispatches `xml` as received; returns what was printed.
  std::string receive(const std::string& xml) {
    const auto iq = parse(xml);
    testing::internal::CaptureStdout();
    // A stanza that goes on to onIq prints "IQ." first, while one taken by a pending request
    // prints nothing, so the returned text shows which way it went.
    dispatchStanza(L, StanzaKind::Iq, *iq, iq->xml(), out_);
    return testing::internal::GetCapturedStdout();
  }

  // Moves the clock and runs the timers due; returns what was printed.
  std::string advance(double seconds) {
    testing::internal::CaptureStdout();
    advanceClockTo(clockMicros() + static_cast<long long>(seconds * 1e6));
    // Moving the clock calls nothing by itself; timeouts end their requests here.
    runDueTimers(L);
    return testing::internal::GetCapturedStdout();
  }

  // Gives the first result of `expression` as text, nil as "nil"; further results are dropped, so
  // a reason has to be fetched with select(2, ...). The expression really runs: a SendIq in it
  // sends.
  std::string eval(const std::string& expression) {
    run("result = tostring(" + expression + ")");
    lua_getglobal(L, "result");
    std::string value = lua_tostring(L, -1);
    lua_pop(L, 1);
    return value;
  }
};

// What SendIq returns for each text, and what it sends. `returned` is the
// two results joined by '|'; a reason is compared up to its length.
struct SendCase {
  const char* xml;
  // With "nil|" any reason will do, as for the element left open, where the wording is the
  // parser's.
  const char* returned;
  const char* sent;  // nullptr: nothing
};
// A missing or empty id is filled in and a missing from is added, but what the script set is kept.
// An empty id is replaced where it stands, while new attributes go after the existing ones. A byte
// that is not UTF-8 goes out as U+FFFD.
const SendCase kSendCases[] = {
    {kPing, "iq1|nil", "<iq type='get' to='a@b/c' from='bot.localhost' id='iq1'><ping xmlns='urn:xmpp:ping'/></iq>"},
    {"<iq type='set' to='x.org' id='' from='me@bot.localhost'/>", "iq1|nil",
     "<iq type='set' to='x.org' id='iq1' from='me@bot.localhost'/>"},
    {"<iq type='get' to='x.org' id='mine'>\xff</iq>", "mine|nil",
     "<iq type='get' to='x.org' id='mine' from='bot.localhost'>\xEF\xBF\xBD</iq>"},
    {"<iq type='result' to='x.org'/>", "nil|an iq of type get or set expected, got 'result'", nullptr},
    {"<iq to='x.org'/>", "nil|an iq of type get or set expected, got none", nullptr},
    {"<iq type='get'/>", "nil|the iq has no to", nullptr},
    {"<iq type='get' to=''/>", "nil|the iq has no to", nullptr},
    {"<message to='x.org'/>", "nil|an iq element expected, got message", nullptr},
    {"<iq type='get' to='x.org'/><iq type='get' to='x.org'/>", "nil|exactly one element expected, got 2", nullptr},
    {"<iq type='get' to='x.org' xmlns='jabber:client'/>", "nil|the stanza may not declare a namespace of its own", nullptr},
    {"<iq type='get' to='x.org'>", "nil|", nullptr},
    {"", "nil|exactly one element expected, got 0", nullptr},
};

TEST_F(IqRequest, ReturnsTheIdOrRefusesWithWhy) {
  for (const SendCase& c : kSendCases) {
    // Each case on a fresh state.
    useState(newScriptState());
    // The sink belongs to the fixture, not to the state, so what the case before sent is still in
    // it.
    out_.sent.clear();
    installScriptInterface(L);
    // Handed over as a global rather than pasted into the Lua source, so its quotes and odd bytes
    // need no escaping.
    lua_pushstring(L, c.xml);
    lua_setglobal(L, "xml");
    // Uses print as the function because the fresh state no longer has the keep() that SetUp
    // defined; no case here gets as far as calling it.
    run("local a, b = SendIq(xml, print) first = tostring(a) .. '|' .. tostring(b)");
    const std::string first = eval("first");
    EXPECT_EQ(0u, first.rfind(c.returned, 0)) << c.xml << " gave " << first;
    if (c.sent) {
      ASSERT_EQ(1u, out_.sent.size()) << c.xml;
      EXPECT_EQ(c.sent, out_.sent[0]);
      // A request is pending exactly when something was sent: a refusal must leave no entry behind
      // that would later time out.
      EXPECT_EQ(1u, pendingIqCount(L));
    } else {
      EXPECT_TRUE(out_.sent.empty()) << c.xml;
      EXPECT_EQ(0u, pendingIqCount(L));
    }
  }
}

TEST_F(IqRequest, AnIdInUseIsRefusedAndNoConnectionGivesFalse) {
  EXPECT_EQ("x", eval("SendIq(\"<iq type='get' to='a@b' id='x'/>\", keep)"));
  // Both calls are refused, the first to count the results and the second to read the reason, and
  // neither disturbs the pending 'x'.
  EXPECT_EQ("nil|the id 'x' is in use by a pending request",
            eval("select('#', SendIq(\"<iq type='get' to='c@d' id='x'/>\", keep)) == 2 and "
                 "'nil|' .. select(2, SendIq(\"<iq type='get' to='c@d' id='x'/>\", keep))"));
  // The program's ids skip one the script chose.
  EXPECT_EQ("iq2", eval("(SendIq(\"<iq type='get' to='a@b' id='iq1'/>\", keep) and SendIq(\"<iq type='get' to='a@b'/>\", keep))"));
  // Without a connection the result is false, not the nil of a refused text, so a script can tell
  // the two apart.
  out_.up = false;
  EXPECT_EQ("false", eval("SendIq(\"<iq type='get' to='a@b' id='y'/>\", keep)"));
  // These are 'x', 'iq1' and 'iq2'; 'y' was not sent, so it is not kept, and its function gets no
  // call.
  EXPECT_EQ(3u, pendingIqCount(L));
  EXPECT_EQ("0", eval("#ended"));
}

// A wrong argument is a Lua error, unlike wrong XML, which comes back as nil and a reason. The
// timeout has to be a number above zero, which 0/0 is not, as NaN fails every comparison.
TEST_F(IqRequest, ArgumentsOfTheWrongKindRaise) {
  const char* calls[] = {
      "SendIq({}, keep)",          "SendIq(nil, keep)",       "SendIq(XML)",
      "SendIq(XML, 'keep')",       "SendIq(XML, keep, 'x')",  "SendIq(XML, keep, 0)",
      "SendIq(XML, keep, -1)",     "SendIq(XML, keep, 0/0)",  "SendIq(XML, keep, {})",
  };
  run(std::string("XML = \"") + kPing + "\"");
  for (const char* call : calls) {
    EXPECT_NE(0, luaL_dostring(L, call)) << call;
    // luaL_dostring leaves the error message on the stack; it is cleared before the next call.
    lua_settop(L, 0);
  }
  EXPECT_TRUE(out_.sent.empty());
  // The first id is still iq1, so the failed calls used up none. A nil timeout counts as none
  // given, and the number 12 is taken as text, as Lua does with numbers, then refused as XML.
  run("assert(SendIq(XML, keep, nil) == 'iq1' and SendIq(12, keep) == nil)");
}

// Also pins the fields of the event: `name` and `ns` describe the first child of the answer, and
// `condition` is empty for a result.
TEST_F(IqRequest, AResultOrAnErrorGoesToTheFunctionNotToOnIq) {
  run("SendIq(\"<iq type='get' to='a@b/c' id='r'/>\", keep) SendIq(\"<iq type='set' to='Srv.Example' id='e'/>\", keep)");
  const int top = lua_gettop(L);
  EXPECT_EQ("", receive("<iq type='result' id='r' from='A@B/c' to='bot.localhost/x'><query xmlns='q:ns'/></iq>"));
  // The text element comes before item-not-found on purpose: the condition has to be found by
  // skipping it, not by taking the first child of the error.
  EXPECT_EQ("", receive("<iq type='error' id='e' from='srv.example' to='bot.localhost'><error type='cancel'>"
                        "<text xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>no</text>"
                        "<item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"));
  EXPECT_EQ(top, lua_gettop(L));
  // Addresses keep the spelling of the answer, 'A@B/c' although 'a@b/c' was asked; case is ignored
  // for the match alone.
  run("local r, e = ended[1], ended[2] assert(#ended == 2 and onIqCalls == 0)"
      "assert(r.id == 'r' and r.type == 'result' and r.condition == '' and r.fromFull == 'A@B/c'"
      "  and r.fromBare == 'A@B' and r.to == 'bot.localhost/x' and r.name == 'query' and r.ns == 'q:ns')"
      "assert(e.id == 'e' and e.type == 'error' and e.condition == 'item-not-found' and e.name == 'error'"
      "  and e.fromFull == 'srv.example' and e.ns == '')");
  EXPECT_EQ(0u, pendingIqCount(L));
  // The xml field is there while the function runs.
  run("SendIq(\"<iq type='get' to='a@b/c' id='t'/>\", function(e) text = e.xml end)");
  receive("<iq type='result' id='t' from='a@b/c'/>");
  EXPECT_EQ("<iq type='result' id='t' from='a@b/c'/>", eval("text"));
}

// An id alone is no proof of an answer, since another sender could use the same one. The type must
// be result or error, the id equal to the letter, and the sender the address asked, with case
// ignored in node and domain but not in the resource.
TEST_F(IqRequest, OnlyAnAnswerFromTheAddressAskedMatches) {
  struct MatchCase {
    const char* answer;
    bool matches;
  };
  const MatchCase cases[] = {
      {"<iq type='result' id='m' from='a@b/Res'/>", true},
      {"<iq type='result' id='m' from='A@B/Res'/>", true},
      {"<iq type='error' id='m' from='a@B/Res'/>", true},
      {"<iq type='result' id='m' from='a@b/res'/>", false},
      {"<iq type='result' id='m' from='a@b'/>", false},
      {"<iq type='result' id='m' from='x@b/Res'/>", false},
      {"<iq type='result' id='m'/>", false},
      {"<iq type='result' id='M' from='a@b/Res'/>", false},
      {"<iq type='get' id='m' from='a@b/Res'/>", false},
      {"<iq type='set' id='m' from='a@b/Res'/>", false},
  };
  for (const MatchCase& c : cases) {
    // A case that does not match leaves its request pending, and its id 'm' would be refused to
    // the next case, so each starts with a new state.
    useState(newScriptState());
    installScriptInterface(L);
    run("ended = {} onIqCalls = 0 function onIq(e) onIqCalls = onIqCalls + 1 end "
        "SendIq(\"<iq type='get' to='a@b/Res' id='m'/>\", function(e) ended[#ended + 1] = e end)");
    receive(c.answer);
    EXPECT_EQ(c.matches ? "1" : "0", eval("#ended")) << c.answer;
    EXPECT_EQ(c.matches ? "0" : "1", eval("onIqCalls")) << c.answer;
    // A stray stanza must not use up the request: it goes to onIq, and the true answer can still
    // come.
    EXPECT_EQ(c.matches ? 0u : 1u, pendingIqCount(L)) << c.answer;
  }
}

TEST_F(IqRequest, WithoutAnAnswerInTimeItTimesOutAndALateAnswerGoesToOnIq) {
  // 'd' has the default timeout and 's' half a second, so the one sent later ends first.
  run("SendIq(\"<iq type='get' to='a@b/c' id='d'/>\", keep) SendIq(\"<iq type='get' to='e@f' id='s'/>\", keep, 0.5)");
  EXPECT_EQ("", advance(0.4));
  EXPECT_EQ("0", eval("#ended"));
  // Now at 0.6 s, past the 0.5 s of 's'.
  advance(0.2);
  // With no answer there is no sender, so the from fields, `name`, `ns` and `xml` are empty
  // strings rather than nil; `to` still says who was asked.
  run("local e = ended[1] assert(#ended == 1 and e.type == 'timeout' and e.condition == 'timeout' and e.id == 's'"
      "  and e.to == 'e@f' and e.fromFull == '' and e.fromBare == '' and e.name == '' and e.ns == '' and e.xml == '')");
  // 0.4 + 0.2 + 29.3 makes 29.9 s, just short of the default.
  advance(29.3);
  EXPECT_EQ("1", eval("#ended"));
  advance(0.1);  // 30 s: the default
  EXPECT_EQ("d", eval("ended[2].id"));
  // The request is gone once it has timed out, so its late answer is an ordinary stanza for onIq
  // and keep() is not called twice.
  EXPECT_EQ("IQ.\n", receive("<iq type='result' id='d' from='a@b/c'/>"));
  EXPECT_EQ("1", eval("onIqCalls"));
  EXPECT_EQ("2", eval("#ended"));
}

TEST_F(IqRequest, ALostConnectionEndsEveryRequestInTheOrderSent) {
  // The ids run from 5 down to 1 while the requests go out, so ending them in the order of their
  // ids would fail the check below.
  run("for i = 1, 5 do SendIq(\"<iq type='get' to='a@b' id='\" .. (6 - i) .. \"'/>\", keep) end");
  testing::internal::CaptureStdout();
  // The functions run inside this call, without waiting for a timer; the type is 'timeout' as
  // well, and `condition` tells the cause.
  endPendingIqs(L);
  testing::internal::GetCapturedStdout();
  run("assert(#ended == 5) for i = 1, 5 do local e = ended[i] "
      "assert(e.id == tostring(6 - i) and e.type == 'timeout' and e.condition == 'disconnected' and e.to == 'a@b') end");
  // Well past the default 30 s: the timeouts must have gone with the requests, or each function
  // would be called again.
  advance(60);
  EXPECT_EQ("5", eval("#ended"));
  EXPECT_EQ("IQ.\n", receive("<iq type='result' id='3' from='a@b'/>"));
}

TEST_F(IqRequest, AStopDropsThemWithoutACall) {
  run("for i = 1, 3 do SendIq(\"<iq type='get' to='a@b'/>\", keep) end");
  // Unlike endPendingIqs(), which calls each function, this forgets the requests silently.
  dropPendingIqs(L);
  EXPECT_EQ(0u, pendingIqCount(L));
  advance(60);
  // iq1 is no longer pending, so its answer is left to onIq.
  receive("<iq type='result' id='iq1' from='a@b'/>");
  EXPECT_EQ("0", eval("#ended"));
  EXPECT_EQ("1", eval("onIqCalls"));
  // Sending goes on afterwards as before.
  EXPECT_EQ("iq4", eval("SendIq(\"<iq type='get' to='a@b'/>\", keep)"));
}

// Request 1 raises from an answer and request 2 from its timeout: both ways in must catch the
// error, report it under the name SendIq and restore the stack.
TEST_F(IqRequest, AFunctionThatRaisesIsReportedAndTheBotCarriesOn) {
  run("SendIq(\"<iq type='get' to='a@b' id='1'/>\", function() error('boom') end)"
      "SendIq(\"<iq type='get' to='a@b' id='2'/>\", function() error('late') end, 1)");
  const int top = lua_gettop(L);
  const std::string printed = receive("<iq type='result' id='1' from='a@b'/>");
  EXPECT_EQ(0u, printed.rfind("Error running function `SendIq': ", 0)) << printed;
  EXPECT_NE(std::string::npos, printed.find("boom")) << printed;
  EXPECT_NE(std::string::npos, advance(1).find("Error running function `SendIq': ")) << "the timeout's error";
  EXPECT_EQ(top, lua_gettop(L));
  // A request counts as ended even when its function raises, so the second answer to '1' below
  // goes to onIq.
  EXPECT_EQ(0u, pendingIqCount(L));
  EXPECT_EQ("IQ.\n", receive("<iq type='result' id='1' from='a@b'/>"));
}

TEST_F(IqRequest, IdsStayUniqueUpToTheLimit) {
  // The ids are the keys of a table, so a repeated one would leave the count below 10000.
  run("ids = {} for i = 1, 10000 do local id = SendIq(\"<iq type='get' to='a@b'/>\", keep) ids[id] = true end "
      "count = 0 for _ in pairs(ids) do count = count + 1 end");
  EXPECT_EQ("10000", eval("count"));
  EXPECT_EQ("too many pending requests (10000)", eval("select(2, SendIq(\"<iq type='get' to='a@b'/>\", keep))"));
  EXPECT_EQ(10000u, out_.sent.size());
  // Any pending request will do; answering one from the middle shows that places are freed in no
  // set order.
  receive("<iq type='result' id='iq77' from='a@b'/>");
  EXPECT_EQ("1", eval("#ended"));
  // One place is free again, and the fresh id is none in use.
  const std::string id = eval("SendIq(\"<iq type='get' to='a@b'/>\", keep)");
  // The refused request used up no number, and the freed 77 is not handed out again: numbering
  // goes on from 10000.
  EXPECT_EQ("iq10001", id);
  EXPECT_EQ(10000u, pendingIqCount(L));
  advance(30);
  // One answer and 10000 timeouts. The clock has not moved since the first request, so all of them
  // fall due at 30 s together.
  EXPECT_EQ("10001", eval("#ended"));
  EXPECT_EQ(0u, pendingIqCount(L));
}

TEST_F(IqRequest, AnsweredRequestsLeaveNoTimersBehind) {
  // Each answer takes its timeout back; the queue of timers stays as small
  // as what is pending, however many requests came and went.
  testing::internal::CaptureStdout();
  for (int i = 1; i <= 20000; ++i) {
    run("SendIq(\"<iq type='get' to='a@b'/>\", keep)");
    // In a new state the program's ids count up from iq1, so the id of request `i` is known
    // without asking for it.
    const auto answer = parse("<iq type='result' id='iq" + std::to_string(i) + "' from='a@b'/>");
    dispatchStanza(L, StanzaKind::Iq, *answer, answer->xml(), out_);
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ("20000", eval("#ended"));
  // The queue need not be empty, as a few cancelled entries may remain, but it must not grow with
  // the 20000 requests.
  EXPECT_LE(stateData(L).timers->queue.size(), 1024u);
  EXPECT_TRUE(stateData(L).timers->programTimers.empty());
}

// The C++ side of the same table of requests: a std::function takes the place of the Lua one, and
// a refusal gives no id and puts its reason in `why`.
TEST_F(IqRequest, TheProgramsOwnRequestsEndInItsFunction) {
  std::vector<IqAnswer> answers;
  std::vector<std::string> elements;
  // Refers to the two vectors, so no request may call it once the test has returned. The element's
  // text is taken during the call, because the stanza that receive() parsed is gone afterwards; on
  // a timeout there is no element.
  const auto keep = [&](const IqAnswer& a) {
    answers.push_back(a);
    elements.push_back(a.element ? a.element->xml() : "");
  };
  std::string why;
  const auto id = sendIqRequest(L, "<iq type='get' to='Room@conf/Nick'><ping xmlns='urn:xmpp:ping'/></iq>", 10, keep, &why);
  ASSERT_TRUE(id.has_value()) << why;
  EXPECT_EQ("iq1", *id);
  // An id the program made itself is guarded like one that was given.
  EXPECT_FALSE(sendIqRequest(L, "<iq type='get' to='a@b' id='iq1'/>", 10, keep, &why));
  EXPECT_EQ("the id 'iq1' is in use by a pending request", why);
  EXPECT_FALSE(sendIqRequest(L, "<iq type='get' to='a@b'/>", 0, keep, &why));
  EXPECT_EQ("the timeout must be a number of seconds > 0", why);
  // `why` may be left out when the reason is not wanted.
  ASSERT_TRUE(sendIqRequest(L, "<iq type='get' to='a@b' id='t'/>", 2, keep));
  out_.up = false;
  // Here a lost connection is a refusal with a reason like the others, where SendIq returns false.
  EXPECT_FALSE(sendIqRequest(L, "<iq type='get' to='a@b'/>", 2, keep, &why));
  EXPECT_EQ("not connected", why);
  out_.up = true;
  EXPECT_TRUE(answers.empty());  // never from inside the call

  receive("<iq type='error' id='iq1' from='room@conf/Nick'><error type='cancel'>"
          "<not-acceptable xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>");
  ASSERT_EQ(1u, answers.size());
  EXPECT_EQ("error", answers[0].type);
  EXPECT_EQ("not-acceptable", answers[0].condition);
  EXPECT_EQ("room@conf/Nick", answers[0].from);
  // `from` is spelled as the answer has it and `to` as the request had it, which is why the two
  // differ in case.
  EXPECT_EQ("Room@conf/Nick", answers[0].to);
  EXPECT_NE(std::string::npos, elements[0].find("<not-acceptable")) << elements[0];
  // Just 't' falls due: iq1 had 10 s and is already answered.
  advance(2);
  ASSERT_EQ(2u, answers.size());
  EXPECT_EQ("timeout", answers[1].condition);
  EXPECT_EQ("t", answers[1].id);
  EXPECT_TRUE(elements[1].empty());

  // A new state has none of the old one's: they are dropped with it.
  ASSERT_TRUE(sendIqRequest(L, "<iq type='get' to='a@b'/>", 1, keep));
  useState(newScriptState());
  EXPECT_EQ(0u, pendingIqCount(L));
  // Past the 1 s of the dropped request; a timer left over from the old state would add a third
  // answer.
  advance(5);
  EXPECT_EQ(2u, answers.size());
}

TEST(SameAddress, ComparesNodeAndDomainWithoutCaseAndTheResourceExactly) {
  EXPECT_TRUE(sameAddress("a@b/R", "A@B/R"));
  EXPECT_TRUE(sameAddress("b", "B"));
  EXPECT_FALSE(sameAddress("a@b/R", "a@b/r"));
  // The resource starts at the first slash and may hold more of them: here 'x/y' is compared with
  // 'x'.
  EXPECT_FALSE(sameAddress("a@b/x/y", "a@b/x"));
  EXPECT_TRUE(sameAddress("a@b/x/Y", "A@b/x/Y"));
}

}  // namespace
