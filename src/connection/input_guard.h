// Limits on what the server may send, checked before the XML parser sees the
// bytes. The parser keeps an unfinished element in memory however long it
// grows, and builds and later walks its tree recursively, so an endless or
// very deeply nested element would exhaust memory or the stack. A '&' that
// starts no proper reference makes the parser swallow all that follows, so
// that is stopped here too.
#pragma once

#include <cstddef>

class InputGuard {
 public:
  static constexpr size_t kMaxElementBytes = 1 << 20;  // one top-level element
  static constexpr int kMaxDepth = 256;                // levels below the stream

  // Scans the next piece of the stream. Returns the offset of the first byte
  // that breaks a limit, or `n` when the whole piece is within them.
  size_t scan(const char* data, size_t n);

  // What was broken, once scan() has returned less than its `n`.
  const char* violation() const { return violation_; }

 private:
  enum class State {
    Text,        // character data, or between elements
    Open,        // just after '<'
    Tag,         // inside a start or end tag
    Quoted,      // inside an attribute value of a tag
    Bang,        // after "<!": a comment, CDATA or declaration
    Comment,     // inside <!-- -->
    Cdata,       // inside <![CDATA[ ]]>
    Declaration, // inside <!...>
    Pi,          // inside <? ?>
    Reference,   // after '&' in text or in an attribute value
  };

  bool fail(const char* why) {
    violation_ = why;
    return false;
  }
  bool step(char c);
  void beginReference() {  // after '&', in text or in an attribute value
    referenceIn_ = state_;
    state_ = State::Reference;
    matched_ = 0;
  }

  State state_ = State::Text;
  int depth_ = 0;            // open elements, the stream's own included
  bool endTag_ = false;      // the tag being read is an end tag
  char quote_ = 0;           // the quote that opened the attribute value
  char last_ = 0;            // the last byte of the tag outside quotes
  size_t elementBytes_ = 0;  // bytes of the current top-level element
  size_t matched_ = 0;       // progress through a terminator or "[CDATA["
  State referenceIn_ = State::Text;  // where the reference stands
  const char* violation_ = nullptr;
};
