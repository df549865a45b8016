#include "xml/xml_text.h"

#include <cstdint>
#include <cstring>

namespace {

const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

constexpr bool isPlainAscii(unsigned char c) { return c >= 0x20 ? c < 0x80 : c == '\t' || c == '\n' || c == '\r'; }

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Bytes that stand for themselves in element text and attribute values: plain
// ASCII other than the five reserved characters. A table, since the text of
// every stanza passes through here.
struct PlainTable {
  bool plain[256] = {};
  constexpr PlainTable() {
    for (int c = 0; c < 256; ++c) plain[c] = isPlainAscii(static_cast<unsigned char>(c));
    for (unsigned char c : {'&', '<', '>', '\'', '"'}) plain[c] = false;
  }
};
constexpr PlainTable kPlain;

// True when one of the eight bytes in `w` is not plain: below 0x20 (tab, line
// feed and carriage return included, which the table then decides), from 0x80
// up, or one of the five reserved characters.
inline bool anyNotPlain(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const uint64_t low = (w - kOnes * 0x20) & ~w & kHigh;  // a byte below 0x20
  return ((w & kHigh) | low | hasZero(w ^ (kOnes * '&')) | hasZero(w ^ (kOnes * '<')) |
          hasZero(w ^ (kOnes * '>')) | hasZero(w ^ (kOnes * '\'')) | hasZero(w ^ (kOnes * '"'))) != 0;
}

size_t plainRun(const unsigned char* s, size_t i, size_t n) {
  // Eight bytes at a time through long runs of plain text, then byte by byte.
  while (i + 8 <= n) {
    uint64_t w;
    std::memcpy(&w, s + i, 8);
    if (anyNotPlain(w)) break;
    i += 8;
  }
  while (i < n && kPlain.plain[s[i]]) ++i;
  return i;
}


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
    if (escape) {
      const size_t run = plainRun(s, i, n);
      out.append(text.data() + i, run - i);
      if ((i = run) == n) break;
    }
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
  const size_t i = plainRun(s, 0, text.size());
  out.append(text.data(), i);
  if (i < text.size()) appendMended(out, text, i, true);
}

void appendEscaped(std::string& out, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const size_t run = plainRun(s, i, n);
    out.append(text.data() + i, run - i);
    if (run == n) break;
    switch (s[run]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default: out += static_cast<char>(s[run]); break;
    }
    i = run + 1;
  }
}
