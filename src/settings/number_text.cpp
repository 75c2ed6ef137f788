/*
 * Scans integers and reals from a cursor in a text, and turns numbers back into text. Both real
 * scanners share one template: the extent of the number is found first by scanf's rules, then
 * std::from_chars converts just that slice, and a range error is settled as infinity or zero from
 * the decimal exponent. The cursor moves even when a scan fails, so a caller can go on from where
 * matching stopped, but the value is written only on success.
 */
#include "settings/number_text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

namespace deze {

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// word must be in lower case, because only the text's side is folded. pos may equal text.size()
// but not exceed it, or the unsigned difference would wrap.
bool MatchWord(std::string_view text, std::size_t pos, std::string_view word) {
  if (text.size() - pos < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (Lower(text[pos + i]) != word[i]) return false;
  return true;
}

// Finds the extent of a real number after white space: [start, end) is the number without
// a leading '+'. False when there is none; *pos is then past what scanf would have consumed
// (a sign, a lone point).
bool ExtentOfReal(std::string_view text, std::size_t* pos, std::size_t* start, std::size_t* end) {
  SkipSpace(text, pos);
  std::size_t i = *pos;
  *start = i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    // std::from_chars takes a leading '-' but refuses a '+', so only the plus is cut off.
    if (text[i] == '+') *start = i + 1;
    ++i;
  }
  // The long name goes first: as "inf" it would match too, and "inity" would stay unread.
  if (MatchWord(text, i, "infinity")) {
    *end = *pos = i + 8;
    return true;
  }
  if (MatchWord(text, i, "inf") || MatchWord(text, i, "nan")) {
    *end = *pos = i + 3;
    return true;
  }
  // Counts digits on both sides of the point, so "5." and ".5" are numbers while "-." is not.
  std::size_t digits = 0;
  while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) {
    *pos = i;
    return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    // j looks ahead and i follows only when a digit is found: "1.5e+" ends after "1.5".
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && IsDigit(text[j])) {
      while (j < text.size() && IsDigit(text[j])) ++j;
      i = j;
    }
  }
  *end = *pos = i;
  return true;
}

// Decimal exponent of the first significant digit of a plain decimal number, used to tell
// overflow from underflow when the conversion reports a range error.
long LeadingExponent(std::string_view num) {
  std::size_t i = 0;
  if (i < num.size() && num[i] == '-') ++i;
  long intDigits = 0;
  long leadingZerosAfterPoint = 0;
  bool seenNonZero = false;
  bool afterPoint = false;
  long exp = 0;
  for (; i < num.size(); ++i) {
    const char c = num[i];
    if (c == '.') {
      afterPoint = true;
      continue;
    }
    if (c == 'e' || c == 'E') {
      // ExtentOfReal lets an 'e' in only with a digit after it or its sign, so num[i + 1] exists.
      std::from_chars(num.data() + i + 1 + (num[i + 1] == '+' ? 1 : 0), num.data() + num.size(),
                      exp);
      break;
    }
    // Zeros before the first significant digit add no magnitude: "007" counts one integer digit.
    if (!seenNonZero && c == '0') {
      if (afterPoint) ++leadingZerosAfterPoint;
      continue;
    }
    seenNonZero = true;
    if (!afterPoint) ++intDigits;
  }
  // "1e400" gives 1 + 400 = 401, an overflow; "0.001e-400" gives -2 - 400 = -402, an underflow.
  const long lead = intDigits > 0 ? intDigits : -leadingZerosAfterPoint;
  // Saturate: exponents that large only matter by their sign.
  if (exp > 100000) return 100000;
  if (exp < -100000) return -100000;
  return lead + exp;
}

template <typename T>
bool ScanReal(std::string_view text, std::size_t* pos, T* value) {
  std::size_t start = 0;
  std::size_t end = 0;
  if (!ExtentOfReal(text, pos, &start, &end)) return false;
  const std::string_view num = text.substr(start, end - start);
  T v{};
  const auto r = std::from_chars(num.data(), num.data() + num.size(), v);
  const bool negative = !num.empty() && num[0] == '-';
  // On a range error from_chars leaves v as it was, so the result is chosen here. Negating keeps
  // the sign even of a zero.
  if (r.ec == std::errc::result_out_of_range) {
    const T huge = std::numeric_limits<T>::infinity();
    v = LeadingExponent(num) > 0 ? huge : T(0);
    if (negative) v = -v;
  } else if (r.ec != std::errc()) {
    return false;
  }
  *value = v;
  return true;
}

}  // namespace

void SkipSpace(std::string_view text, std::size_t* pos) {
  while (*pos < text.size() && IsSpace(text[*pos])) ++*pos;
}

bool ScanInt(std::string_view text, std::size_t* pos, int32_t* value) {
  SkipSpace(text, pos);
  std::size_t i = *pos;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= text.size() || !IsDigit(text[i])) {
    *pos = i;
    return false;
  }
  // Accumulate with saturation: anything beyond 2^31 clamps.
  constexpr int64_t kLimit = int64_t{1} << 32;
  int64_t magnitude = 0;
  while (i < text.size() && IsDigit(text[i])) {
    magnitude = magnitude * 10 + (text[i] - '0');
    // Clamping at each digit keeps the next product within 64 bits however long the number is. The
    // limit lies outside the int32 range on both sides, so the final clamp still sees the excess.
    if (magnitude > kLimit) magnitude = kLimit;
    ++i;
  }
  int64_t v = negative ? -magnitude : magnitude;
  if (v > std::numeric_limits<int32_t>::max()) v = std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) v = std::numeric_limits<int32_t>::min();
  *value = static_cast<int32_t>(v);
  *pos = i;
  return true;
}

bool ScanDouble(std::string_view text, std::size_t* pos, double* value) {
  return ScanReal(text, pos, value);
}

// T is float here, so the float range applies: "1e39" becomes infinity, while ScanDouble keeps it.
bool ScanFloat(std::string_view text, std::size_t* pos, float* value) {
  return ScanReal(text, pos, value);
}

std::string FormatInt(int32_t v) { return std::to_string(v); }

std::string FormatGeneral(double v, int precision) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, precision);
  return std::string(buf, r.ptr);
}

std::string FormatFixed(double v, int decimals) {
  // A double can need over 300 integer digits in fixed notation.
  char buf[400];
  // The largest double takes 309 digits, a sign and a point, which leaves 89 characters for
  // decimals.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  return std::string(buf, r.ptr);
}

float NarrowToFloat(double v) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Halfway between FLT_MAX and the next power of two rounds to infinity.
  constexpr double kRoundsToInf = 0x1.ffffffp127;
  // NaN and infinities skip this branch, as the plain cast carries them over.
  if (std::isfinite(v) && std::fabs(v) > kMax) {
    const float big = std::fabs(v) >= kRoundsToInf ? std::numeric_limits<float>::infinity()
                                                   : std::numeric_limits<float>::max();
    return v < 0 ? -big : big;
  }
  return static_cast<float>(v);
}

}  // namespace deze
