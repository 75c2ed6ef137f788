#include "wire/text_escape.h"

#include <cstdint>

namespace deze {

namespace {

// One step of reading UTF-8 at text[i]: the length of the valid sequence there and its
// code point, or for an ill-formed part, valid = false and the number of bytes it spans
// (at least 1; a lead byte and the continuation bytes that could still belong to it).
struct Utf8Step {
  bool valid = false;
  std::size_t length = 1;
  uint32_t codePoint = 0;
};

Utf8Step ReadUtf8(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t lead = byte(i);
  if (lead < 0x80) return {true, 1, lead};
  std::size_t need;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
  uint32_t cp;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0Fu;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07u;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return {};  // a continuation byte without a lead, C0, C1, F5 to FF
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= text.size()) return {false, k, 0};
    const uint8_t b = byte(i + k);
    const uint8_t min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return {false, k, 0};
    cp = (cp << 6) | (b & 0x3Fu);
  }
  return {true, need + 1, cp};
}

bool IsControl(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

void AppendHex(std::string& out, std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  for (char ch : bytes) {
    const auto b = static_cast<uint8_t>(ch);
    out += "\\x";
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
}

}  // namespace

std::string EscapeControls(std::string_view text, TextBytes how) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (how == TextBytes::Latin1) {
      const auto b = static_cast<uint8_t>(text[i]);
      if (IsControl(b)) {
        AppendHex(out, text.substr(i, 1));
      } else {
        out += text[i];
      }
      ++i;
      continue;
    }
    const Utf8Step s = ReadUtf8(text, i);
    if (s.valid && !IsControl(s.codePoint)) {
      out.append(text.substr(i, s.length));
    } else {
      AppendHex(out, text.substr(i, s.length));
    }
    i += s.length;
  }
  return out;
}

std::string ValidUtf8(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step s = ReadUtf8(text, i);
    if (s.valid) {
      out.append(text.substr(i, s.length));
    } else {
      out.append(kReplacement);
    }
    i += s.length;
  }
  return out;
}

}  // namespace deze
