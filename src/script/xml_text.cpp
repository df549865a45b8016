#include "script/xml_text.h"

namespace {

const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

bool isPlainAscii(unsigned char c) { return c >= 0x20 ? c < 0x80 : c == '\t' || c == '\n' || c == '\r'; }

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at s[0..n), or 0 if there is none.
// `bad` receives how many bytes make up the ill-formed part, so that a broken
// sequence becomes one replacement character, as Unicode recommends.
size_t sequenceLength(const unsigned char* s, size_t n, size_t* bad) {
  const unsigned char c = s[0];
  size_t len;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) low = 0xA0;       // no overlong forms
    else if (c == 0xED) high = 0x9F; // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) low = 0x90;
    else if (c == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    *bad = 1;
    return 0;
  }
  if (n < 2 || s[1] < low || s[1] > high) {
    *bad = 1;
    return 0;
  }
  for (size_t i = 2; i < len; ++i) {
    if (i >= n || !isContinuation(s[i])) {
      *bad = i;
      return 0;
    }
  }
  // U+FFFE and U+FFFF are not XML characters.
  if (len == 3 && c == 0xEF && s[1] == 0xBF && (s[2] == 0xBE || s[2] == 0xBF)) {
    *bad = 3;
    return 0;
  }
  return len;
}

// Appends text[i..] mended; `escape` also writes the five reserved characters
// as entities.
void appendMended(std::string& out, std::string_view text, size_t i, bool escape) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      if (!isPlainAscii(c)) out += kReplacement;
      else if (!escape) out += static_cast<char>(c);
      else if (c == '&') out += "&amp;";
      else if (c == '<') out += "&lt;";
      else if (c == '>') out += "&gt;";
      else if (c == '\'') out += "&apos;";
      else if (c == '"') out += "&quot;";
      else out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t bad = 0;
    const size_t len = sequenceLength(s + i, n - i, &bad);
    if (len == 0) {
      out += kReplacement;
      i += bad;
    } else {
      out.append(text.data() + i, len);
      i += len;
    }
  }
}

bool isPlainText(unsigned char c) { return isPlainAscii(c) && c != '&' && c != '<' && c != '>' && c != '\'' && c != '"'; }

}  // namespace

std::string xmlText(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  while (i < text.size() && isPlainAscii(s[i])) ++i;
  if (i == text.size()) return std::string(text);  // the common case: nothing to mend
  std::string out(text.substr(0, i));
  out.reserve(text.size() + 8);
  appendMended(out, text, i, false);
  return out;
}

void appendEscapedXmlText(std::string& out, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  while (i < text.size() && isPlainText(s[i])) ++i;
  out.append(text.data(), i);
  if (i < text.size()) appendMended(out, text, i, true);
}
