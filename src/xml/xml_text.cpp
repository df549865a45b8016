#include "xml/xml_text.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The five reserved characters, and nothing else.
struct ReservedTable {
  bool reserved[256] = {};
  constexpr ReservedTable() {
    for (unsigned char c : {'&', '<', '>', '\'', '"'}) reserved[c] = true;
  }
};
constexpr ReservedTable kReserved;

// The reserved characters are found sixteen bytes at a time with SSE2 (every
// x86-64 processor has it), else eight at a time in a 64-bit word: plain text
// then costs well under one instruction a byte.
#if defined(__SSE2__)
constexpr size_t kBlock = 16;

// A bit for each of the 16 bytes at `s` that is one of the five reserved
// characters; with `controls`, also for each byte below 0x20 or from 0x80 up.
inline unsigned blockMask(const unsigned char* s, bool controls) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  auto is = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  __m128i hit = _mm_or_si128(_mm_or_si128(is('&'), is('<')), _mm_or_si128(is('>'), _mm_or_si128(is('\''), is('"'))));
  // Compared as signed bytes, those from 0x80 up are negative: below 0x20 too.
  if (controls) hit = _mm_or_si128(hit, _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#else
constexpr size_t kBlock = 8;

// The same for 8 bytes: the high bit of each byte that is a hit is set in
// the result, which is turned into a bit for each byte.
inline unsigned blockMask(const unsigned char* s, bool controls) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  uint64_t w;
  std::memcpy(&w, s, 8);
  auto zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  uint64_t hit = zero(w ^ (kOnes * '&')) | zero(w ^ (kOnes * '<')) | zero(w ^ (kOnes * '>')) |
                 zero(w ^ (kOnes * '\'')) | zero(w ^ (kOnes * '"'));
  if (controls) hit |= (w & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh);
  if (hit == 0) return 0;
  // The word test has no misses, but a borrow may mark a byte after a real
  // hit: the bytes are looked at one by one, in their order in memory.
  unsigned mask = 0;
  for (unsigned b = 0; b < 8; ++b) {
    if (kReserved.reserved[s[b]] || (controls && (s[b] < 0x20 || s[b] >= 0x80))) mask |= 1u << b;
  }
  return mask;
}
#endif

// Where the run of bytes from i on that stand for themselves in element text
// ends: plain ASCII, tab, line feed and carriage return, but none of the five
// reserved characters.
size_t plainRun(const unsigned char* s, size_t i, size_t n) {
  while (i + kBlock <= n) {
    const unsigned mask = blockMask(s + i, true);
    if (mask == 0) {
      i += kBlock;
      continue;
    }
    i += static_cast<size_t>(__builtin_ctz(mask));
    if (!kPlain.plain[s[i]]) return i;
    ++i;  // a tab or a line break, which the block test stops at too
  }
  while (i < n && kPlain.plain[s[i]]) ++i;
  return i;
}

// The same for text already known to be good: only the five reserved
// characters end the run.
size_t unreservedRun(const unsigned char* s, size_t i, size_t n) {
  while (i + kBlock <= n) {
    const unsigned mask = blockMask(s + i, false);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
    i += kBlock;
  }
  while (i < n && !kReserved.reserved[s[i]]) ++i;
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
    const size_t run = unreservedRun(s, i, n);
    out.append(text.data() + i, run - i);
    if (run == n) break;
    switch (s[run]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      default: out += "&quot;"; break;
    }
    i = run + 1;
  }
}
