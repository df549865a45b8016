// The console's lines by level and, in the journal, with their priorities.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "script/console_lines.h"

namespace {

// One call of printLine() and the settings it runs under. The array behind `parts` lives as long
// as the Case it was written in, and copying a Case copies just the view of it, so hand a Case on
// by reference.
struct Case {
  const char* name;
  LogLevel level;
  bool journal;
  LineKind kind;
  std::initializer_list<std::string_view> parts;
  const char* end;
  const char* expected;
};

// The level and the journal switch outlast a call, so both go back to Stanzas and off for whatever
// prints next. The flush before the capture keeps text that is still buffered out of the result.
std::string printed(const Case& c) {
  setLogLevel(c.level);
  setJournalPriorities(c.journal);
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  printLine(c.kind, c.parts, c.end);
  std::fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  setLogLevel(LogLevel::Stanzas);
  setJournalPriorities(false);
  return out;
}

// Priorities follow the lines of the joined text, not its parts: "a\n" and "b\nc" make three
// lines, so an error gets its prefix three times, and the last line gains the end it lacked. A
// warning that ends its own line gains no second end.
TEST(ConsoleLines, EachLevelAndTheJournalPrintWhatTheyShould) {
  const Case cases[] = {
      {"stanza shown by default", LogLevel::Stanzas, false, LineKind::Stanza, {"Log: ", "<message/>"}, "\n",
       "Log: <message/>\n"},
      {"stanza hidden at events", LogLevel::Events, false, LineKind::Stanza, {"Log: <iq/>"}, "\n", ""},
      {"event kept at events", LogLevel::Events, false, LineKind::Event, {"Message."}, "\n", "Message.\n"},
      {"event hidden at errors", LogLevel::Errors, false, LineKind::Event, {"Message."}, "\n", ""},
      {"connection kept at errors", LogLevel::Errors, false, LineKind::Connection, {"Connecting..."}, "",
       "Connecting..."},
      {"warning kept at errors", LogLevel::Errors, false, LineKind::Warning, {"Ooops"}, "\n", "Ooops\n"},
      {"error without line end on a terminal", LogLevel::Stanzas, false, LineKind::Error, {"Error: ", "x"}, "",
       "Error: x"},
      {"error gets its prefix and line end", LogLevel::Stanzas, true, LineKind::Error, {"Error: ", "x"}, "",
       "<3>Error: x\n"},
      {"every line of an error is marked", LogLevel::Errors, true, LineKind::Error, {"a\n", "b\nc"}, "",
       "<3>a\n<3>b\n<3>c\n"},
      {"a line end inside a part", LogLevel::Stanzas, true, LineKind::Error, {"Unable\n\t", "why"}, "\n",
       "<3>Unable\n<3>\twhy\n"},
      {"a text that ends its own line", LogLevel::Stanzas, true, LineKind::Warning, {"w\n"}, "", "<4>w\n"},
      {"other kinds unmarked in the journal", LogLevel::Stanzas, true, LineKind::Connection, {"Connecting..."}, "",
       "Connecting..."},
      {"hidden in the journal too", LogLevel::Events, true, LineKind::Stanza, {"Log: <iq/>"}, "\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(printed(c), c.expected) << c.name;
}

}  // namespace
