// What the console shows (BotLog) and how its lines are marked when standard
// output is the journal. The program's lines each have a kind; the script's
// own print lines have none and always go out as they are.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string_view>

enum class LogLevel { Stanzas, Events, Errors };  // BotLog: 'stanzas', 'events', 'errors'

enum class LineKind {
  Stanza,      // a stanza's XML: the library's Log: lines of stanzas, JoinMUC's printed join
  Event,       // what the bot does: "Message.", "Joining MUC...", ...
  Connection,  // start-up, connection, disconnection, stream headers, reloads
  Warning,     // the script asked for something that cannot be done; the library's warnings
  Error,       // callback errors, bad settings, failed connections, the library's errors
};

// The level in force; 'stanzas' until the settings have been read.
void setLogLevel(LogLevel level);

// Whether standard output is the journal: error and warning lines then
// begin with sd-daemon's priority prefix and end with a line end of their
// own.
void setJournalPriorities(bool on);

// Whether a line of `kind` is shown at the level in force.
bool shows(LineKind kind);

// Prints `parts` one after the other as a line of `kind`, followed by `end`
// ("\n", or "" for the callback error lines, which have no line end on a
// terminal). Left out when the level hides it. In the journal an error or a
// warning carries its prefix on every line of its text and always ends with
// a line end.
void printLine(LineKind kind, std::initializer_list<std::string_view> parts, std::string_view end = "\n");

// printf() into a line of `kind`.
void printLineF(LineKind kind, std::string_view end, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
