/*
 * Filters the program's console lines by the level in force and writes them to standard output.
 * printLineF() formats its text and hands it to printLine(), which writes the parts as they are
 * or, for errors and warnings in the journal, puts a priority before each line of them. The level
 * and the journal flag are shared by the whole process.
 */
#include "script/console_lines.h"

#include <cstdarg>
#include <string>

namespace {

LogLevel level = LogLevel::Stanzas;
bool journal = false;

const char* prefixOf(LineKind kind) {
  if (!journal) return nullptr;
  switch (kind) {
    case LineKind::Error: return "<3>";
    case LineKind::Warning: return "<4>";
    default: return nullptr;
  }
}

void write(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace

void setLogLevel(LogLevel newLevel) { level = newLevel; }

void setJournalPriorities(bool on) { journal = on; }

bool shows(LineKind kind) {
  switch (level) {
    case LogLevel::Stanzas: return true;
    case LogLevel::Events: return kind != LineKind::Stanza;
    case LogLevel::Errors: return kind != LineKind::Stanza && kind != LineKind::Event;
  }
  return true;
}

void printLine(LineKind kind, std::initializer_list<std::string_view> parts, std::string_view end) {
  if (!shows(kind)) return;
  const char* prefix = prefixOf(kind);
  if (!prefix) {
    for (std::string_view part : parts) write(part);
    write(end);
    return;
  }
  // One journal entry a line, each with its priority.
  bool lineStart = true;
  // lineStart outlives a part, so a line split over parts gets one prefix: an Error of "a\nb" and
  // "c" prints <3>a and then <3>bc.
  for (std::string_view part : parts) {
    while (!part.empty()) {
      if (lineStart) std::fputs(prefix, stdout);
      const size_t lineEnd = part.find('\n');
      const size_t take = lineEnd == std::string_view::npos ? part.size() : lineEnd + 1;
      write(part.substr(0, take));
      lineStart = lineEnd != std::string_view::npos;
      part.remove_prefix(take);
    }
  }
  // This path ignores end and adds a line end only where the text has none.
  if (!lineStart) std::putchar('\n');
}

void printLineF(LineKind kind, std::string_view end, const char* format, ...) {
  if (!shows(kind)) return;
  char small[512];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (length < 0) return;
  if (static_cast<size_t>(length) < sizeof small) {
    printLine(kind, {std::string_view(small, static_cast<size_t>(length))}, end);
    return;
  }
  std::string text(static_cast<size_t>(length), '\0');
  // The first vsnprintf used the arguments up, so the list is started again.
  va_start(args, format);
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  printLine(kind, {text}, end);
}
