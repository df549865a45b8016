#include "connection/input_guard.h"

namespace {
const char kCdataStart[] = "[CDATA[";  // after "<!"
constexpr size_t kLongestReference = 10;  // "#x10FFFF" and the five names fit

bool isReferenceChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#';
}
}  // namespace

size_t InputGuard::scan(const char* data, size_t n) {
  size_t i = 0;
  while (i < n) {
    // Most bytes are character data or attribute values: take a run of
    // them at once, up to the next byte that can change the state.
    if (state_ == State::Text || state_ == State::Quoted) {
      size_t j = i;
      if (state_ == State::Text) {
        while (j < n && data[j] != '<' && data[j] != '&') ++j;
      } else {
        while (j < n && data[j] != quote_ && data[j] != '&') ++j;
      }
      if (state_ == State::Text && depth_ < 2) {
        if (j > i) elementBytes_ = 0;
      } else if (elementBytes_ + (j - i) > kMaxElementBytes) {
        violation_ = "an element larger than 1 MiB";
        return i + (kMaxElementBytes - elementBytes_);
      } else {
        elementBytes_ += j - i;
      }
      i = j;
      if (i == n) break;
    }
    if (!step(data[i])) return i;
    ++i;
  }
  return n;
}

bool InputGuard::step(char c) {
  // Count the bytes of everything inside a top-level element, tags included,
  // from its '<' on; what stands between elements (white space) is not counted.
  if (state_ == State::Text && depth_ < 2) {
    elementBytes_ = c == '<';
  } else if (++elementBytes_ > kMaxElementBytes) {
    return fail("an element larger than 1 MiB");
  }

  switch (state_) {
    case State::Text:
      if (c == '<') {
        state_ = State::Open;
      } else if (c == '&') {
        beginReference();
      }
      break;
    case State::Reference:
      if (c == ';' && matched_ > 0) state_ = referenceIn_;
      else if (!isReferenceChar(c) || ++matched_ > kLongestReference) return fail("a malformed reference");
      break;
    case State::Open:
      if (c == '!') {
        state_ = State::Bang;
        matched_ = 0;
      } else if (c == '?') {
        state_ = State::Pi;
        matched_ = 0;
      } else {
        endTag_ = c == '/';
        last_ = c;
        state_ = State::Tag;
      }
      break;
    case State::Tag:
      if (c == '\'' || c == '"') {
        quote_ = c;
        state_ = State::Quoted;
      } else if (c == '>') {
        state_ = State::Text;
        if (endTag_) {
          if (depth_ > 0) --depth_;
        } else if (last_ != '/') {
          if (++depth_ > kMaxDepth + 1) return fail("elements nested deeper than 256 levels");
        }
      } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
        last_ = c;
      }
      break;
    case State::Quoted:
      if (c == quote_) {
        state_ = State::Tag;
        last_ = c;
      } else if (c == '&') {
        beginReference();
      }
      break;
    case State::Bang:
      // "<!--" starts a comment, "<![CDATA[" a CDATA section; anything else
      // is a declaration that runs to the next '>'.
      if (matched_ == 0 && c == '-') {
        matched_ = 1;
      } else if (matched_ == 1 && c == '-') {
        state_ = State::Comment;
        matched_ = 0;
      } else if (matched_ < sizeof kCdataStart - 1 && c == kCdataStart[matched_] &&
                 (matched_ > 0 || c == '[')) {
        if (++matched_ == sizeof kCdataStart - 1) {
          state_ = State::Cdata;
          matched_ = 0;
        }
      } else {
        state_ = c == '>' ? State::Text : State::Declaration;
      }
      break;
    case State::Comment:  // ends at "-->"
      if (c == '-') ++matched_;
      else if (c == '>' && matched_ >= 2) state_ = State::Text;
      else matched_ = 0;
      break;
    case State::Cdata:  // ends at "]]>"
      if (c == ']') ++matched_;
      else if (c == '>' && matched_ >= 2) state_ = State::Text;
      else matched_ = 0;
      break;
    case State::Declaration:
      if (c == '>') state_ = State::Text;
      break;
    case State::Pi:  // ends at "?>"
      if (c == '>' && matched_ == 1) state_ = State::Text;
      else matched_ = c == '?';
      break;
  }
  return true;
}
