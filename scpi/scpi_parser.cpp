/*
 * Turns SCPI text into typed values and keeps the error queue and status bits that report how it
 * went. SplitMessages cuts a line into messages, and one MessageParser must take them in order,
 * because it carries the header path from each message to the next. The upper-cased nodes it
 * produces can then be compared with a HeaderPattern by plain equality, and ScaledValue or
 * BooleanValue turns a Parameter into the number or flag a command needs. Parse failures come back
 * as an Error beside a false or empty result; StatusModel queues such errors and derives the
 * status byte, and FormatError writes one out as a reply.
 */
#include "scpi_parser.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace deze::scpi {

namespace {

constexpr std::size_t kMaxErrorText = 255;  // the longest error text a query answers with
constexpr std::size_t kMaxCharData = 12;    // character program data: at most 12 characters

bool IsBlank(char ch) { return ch == ' ' || ch == '\t'; }
bool IsAlpha(char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); }
bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }
// Bytes a program message may hold at all: printable ASCII and tabs.
bool IsAllowed(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return ch == '\t' || (c >= 0x20 && c < 0x7F);
}

// The cast to unsigned char matters: std::toupper is undefined for a negative value, which a plain
// char can hold.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

// The result is a view into the caller's characters, so it must not outlive them.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The pieces of s cut at `sep` outside quoted strings; false when a quote is left open.
bool SplitOutsideQuotes(std::string_view s, char sep, std::vector<std::string_view>* out) {
  char quote = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    if (quote) {
      if (ch == quote) quote = 0;  // a doubled quote closes and reopens: same effect
    } else if (ch == '"' || ch == '\'') {
      quote = ch;
    } else if (ch == sep) {
      out->push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  // The pieces cut before the open quote are already in `out` and stay there; SplitMessages relies
  // on that to return them along with its error.
  if (quote) return false;
  // The last piece is added even when it is empty, so "1," gives "1" and "". Parse then refuses
  // the empty one as an empty parameter, while SplitMessages drops it.
  out->push_back(s.substr(start));
  return true;
}

// Returns false so that a parser can record the error and leave in one return statement. `error`
// is written unconditionally and must not be null.
bool Fail(Error* error, int code, std::string info) {
  *error = Error{code, std::move(info)};
  return false;
}

// Expects s to start with its quote character, which ParseParameter has checked. Either quote may
// delimit the string, and the other kind is then ordinary text inside it.
bool ParseString(std::string_view s, Parameter* p, Error* error) {
  const char quote = s.front();
  std::string text;
  std::size_t i = 1;
  for (; i < s.size(); ++i) {
    if (s[i] != quote) {
      // Content is copied as typed; unlike character data, a string keeps its case.
      text += s[i];
    } else if (i + 1 < s.size() && s[i + 1] == quote) {
      // A doubled quote stands for one quote character: 'it''s' gives it's. The extra increment
      // skips the second of the pair, which would otherwise be taken as the closing quote.
      text += quote;
      ++i;
    } else {
      break;
    }
  }
  // The loop leaves i on the closing quote, so reaching the end means there was none.
  if (i >= s.size()) return Fail(error, kSyntaxError, "unterminated quoted string");
  if (i + 1 != s.size()) return Fail(error, kSyntaxError, "text after a quoted string");
  p->kind = Parameter::Kind::String;
  p->text = text;
  return true;
}

// A mantissa, an optional exponent (blanks may stand before and inside it: "1.3 E-6",
// "1.3E - 6") and an optional unit suffix. A number too large for a double is kept as an
// infinity: whether it is out of range is the command's call (-222), not a syntax error.
bool ParseNumber(std::string_view s, Parameter* p, Error* error) {
  std::size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  // Counts digits on both sides of the point, so ".5" and "5." are numbers while "." and "+" alone
  // are not.
  std::size_t digits = 0;
  bool integral = true;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    integral = false;
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return Fail(error, kSyntaxError, "malformed number");
  // Looks ahead with e and leaves i at the end of the mantissa. If no exponent follows, the blanks
  // and letters after i are still there to be read as a suffix.
  std::size_t e = i;
  while (e < s.size() && IsBlank(s[e])) ++e;
  if (e < s.size() && (s[e] == 'E' || s[e] == 'e')) {
    // An exponent when digits follow. Else "1E" is a malformed exponent, and after a blank
    // ("1 EX") the letters are a suffix (refused by the command as one it does not take).
    std::size_t j = e + 1;
    while (j < s.size() && IsBlank(s[j])) ++j;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    while (j < s.size() && IsBlank(s[j])) ++j;
    const std::size_t expStart = j;
    while (j < s.size() && IsDigit(s[j])) ++j;
    if (j != expStart) {
      integral = false;
      // Only here does the number grow to take in the exponent, including any blanks inside it.
      i = j;
    } else if (e == i) {
      return Fail(error, kSyntaxError, "malformed exponent");
    }
  }
  const std::string number(s.substr(0, i));
  // strtod stops at a blank inside a number, so the blanks are removed first: "1.3E - 6" is
  // converted as "1.3E-6".
  std::string compact;
  for (char ch : number)
    if (!IsBlank(ch)) compact += ch;
  char* end = nullptr;
  const double v = std::strtod(compact.c_str(), &end);  // an overflow gives an infinity
  // The suffix may follow directly or after blanks. In "1300 NM" the number ends at i = 4, the
  // suffix starts at 5 and is kept as "NM". Whether the suffix is acceptable is decided later by
  // ScaledValue, which knows the dimension.
  std::size_t k = i;
  while (k < s.size() && IsBlank(s[k])) ++k;
  const std::size_t suffixStart = k;
  while (k < s.size() && IsAlpha(s[k])) ++k;
  // A suffix is letters only, so a digit or sign after it, as in "5 M2", is refused here.
  if (k != s.size()) return Fail(error, kSyntaxError, "unexpected text in a number");
  p->kind = Parameter::Kind::Numeric;
  p->value = v;
  p->integral = integral;
  p->suffix = Upper(s.substr(suffixStart));
  return true;
}

// Non-decimal numeric data: #H (hexadecimal), #Q (octal) or #B (binary) and its digits.
bool ParseNonDecimal(std::string_view s, Parameter* p, Error* error) {
  int base = 0;
  // A lone "#" has no second character; the 0 sends it to the default case instead of reading past
  // the end.
  switch (s.size() > 1 ? std::toupper(static_cast<unsigned char>(s[1])) : 0) {
    case 'H':
      base = 16;
      break;
    case 'Q':
      base = 8;
      break;
    case 'B':
      base = 2;
      break;
    default:
      return Fail(error, kDataTypeError, "block data is not taken");
  }
  if (s.size() == 2) return Fail(error, kSyntaxError, "no digits after " + std::string(s));
  double v = 0.0;
  for (char ch : s.substr(2)) {
    const int c = std::toupper(static_cast<unsigned char>(ch));
    // A character that is no digit at all is given the value `base`, so the single test below
    // refuses it together with digits too large for the base, such as 8 in an octal number.
    const int digit = IsDigit(ch) ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : base;
    if (digit >= base)
      return Fail(error, kInvalidCharacterInNumber,
                  std::string("'") + ch + "' in a base-" + std::to_string(base) + " number");
    // Accumulates in a double, so a long number cannot overflow an integer: "#HFF" gives 15, then
    // 15 * 16 + 15 = 255.
    v = v * base + digit;  // beyond a double's range: an infinity, refused as out of range
  }
  p->kind = Parameter::Kind::Numeric;
  p->value = v;
  p->integral = true;
  return true;
}

// SCPI's names for the special values of a number: +infinity, -infinity and not-a-number.
std::optional<double> SpecialNumber(std::string_view upper) {
  if (upper == "INF") return INFINITY;
  if (upper == "NINF") return -INFINITY;
  if (upper == "NAN") return NAN;
  return std::nullopt;
}

// The first character alone chooses the form, and each parser called from here relies on s being
// non-empty. The caller trims s beforehand, so a leading blank never reaches this choice.
bool ParseParameter(std::string_view s, Parameter* p, Error* error) {
  if (s.empty()) return Fail(error, kSyntaxError, "empty parameter");
  const char first = s.front();
  if (first == '"' || first == '\'') return ParseString(s, p, error);
  if (IsDigit(first) || first == '+' || first == '-' || first == '.')
    return ParseNumber(s, p, error);
  if (IsAlpha(first)) {
    for (char ch : s)
      if (!IsAlpha(ch) && !IsDigit(ch) && ch != '_')
        return Fail(error, kSyntaxError, "unexpected text in a parameter");
    if (s.size() > kMaxCharData) return Fail(error, kSyntaxError, "parameter too long");
    const std::string upper = Upper(s);
    // Checked before the text is taken as a keyword, so INF, NINF and NAN become numbers.
    // ScaledValue and BooleanValue later refuse them as out of range, not as a wrong data type.
    if (const auto special = SpecialNumber(upper)) {
      p->kind = Parameter::Kind::Numeric;
      p->value = *special;
      return true;
    }
    p->kind = Parameter::Kind::Chars;
    p->text = upper;
    return true;
  }
  if (first == '#') return ParseNonDecimal(s, p, error);
  return Fail(error, kSyntaxError, "unexpected character in a parameter");
}

}  // namespace

std::string StandardText(int code) {
  switch (code) {
    case 0:
      return "No error";
    case kInvalidCharacter:
      return "Invalid character";
    case kSyntaxError:
      return "Syntax error";
    case kInvalidCharacterInNumber:
      return "Invalid character in number";
    case kDataTypeError:
      return "Data type error";
    case kParameterNotAllowed:
      return "Parameter not allowed";
    case kMissingParameter:
      return "Missing parameter";
    case kUndefinedHeader:
      return "Undefined header";
    case kHeaderSuffixOutOfRange:
      return "Header suffix out of range";
    case kInvalidSuffix:
      return "Invalid suffix";
    case kSettingsConflict:
      return "Settings conflict";
    case kDataOutOfRange:
      return "Data out of range";
    case kTooMuchData:
      return "Too much data";
    case kHardwareError:
      return "Hardware error";
    case kHardwareMissing:
      return "Hardware missing";
    case kSystemError:
      return "System error";
    case kQueueOverflow:
      return "Queue overflow";
    case kQueryInterrupted:
      return "Query INTERRUPTED";
    case kQueryUnterminated:
      return "Query UNTERMINATED";
    default:
      return "";
  }
}

std::string FormatError(const Error& e) {
  std::string text;
  // Positive numbers have no standard text here, so the info stands alone; for the others it is
  // appended after "; ".
  if (e.code > 0) {
    text = e.info;
  } else {
    text = StandardText(e.code);
    if (!e.info.empty()) text += (text.empty() ? "" : "; ") + e.info;
  }
  // Cut before quotes are doubled, so the cut cannot split a doubled pair and leave a lone quote
  // that ends the string early. The limit therefore counts characters before doubling.
  if (text.size() > kMaxErrorText) text.resize(kMaxErrorText);
  std::string quoted;
  for (char ch : text) {
    if (ch == '"')
      quoted += "\"\"";
    else
      quoted += IsAllowed(ch) && ch != '\t' ? ch : ' ';
  }
  return std::to_string(e.code) + ",\"" + quoted + "\"";
}

std::vector<std::string> SplitMessages(std::string_view line, std::optional<Error>* error) {
  std::vector<std::string_view> pieces;
  const bool closed = SplitOutsideQuotes(line, ';', &pieces);
  std::vector<std::string> out;
  // With a quote left open, the piece holding it is not among the pieces.
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view piece = Trim(pieces[i]);
    // Empty pieces are dropped without an error, so "A;;B" and a trailing ';' are accepted. The
    // copy frees the result from the lifetime of `line`.
    if (!piece.empty()) out.emplace_back(piece);
  }
  // `error` is set only on failure and is otherwise left as the caller passed it.
  if (!closed) *error = Error{kSyntaxError, "unterminated quoted string"};
  return out;
}

// Reads the pattern one character at a time, closing a node at each bracket or colon.
// "[SOURce]:WAVelength[:CW]" gives SOUR/SOURCE (optional), WAV/WAVELENGTH (required) and CW/CW
// (optional).
HeaderPattern::HeaderPattern(std::string_view pattern) {
  Node node;
  bool inBrackets = false;
  auto finish = [&] {
    // Two separators in a row, as in "]:" or "[:", leave nothing between them; this keeps them
    // from adding an empty node.
    if (node.longForm.empty()) return;
    std::string shortForm;
    for (char ch : node.longForm)
      if ((ch >= 'A' && ch <= 'Z') || ch == '*' || IsDigit(ch)) shortForm += ch;
    // Must be worked out before longForm is upper-cased, since the capitals are what mark the
    // short form. A node without capitals, digits or '*' has its whole name as the short form.
    node.shortForm = shortForm.empty() ? Upper(node.longForm) : shortForm;
    node.longForm = Upper(node.longForm);
    m_nodes.push_back(node);
    node = Node{};
    // A colon inside brackets starts another optional node, so several nodes in one pair of
    // brackets can each be left out on their own.
    node.optional = inBrackets;
  };
  for (char ch : pattern) {
    if (ch == '[') {
      finish();
      inBrackets = true;
      node.optional = true;
    } else if (ch == ']') {
      finish();
      inBrackets = false;
      // finish() ran while inBrackets was still true and may have marked the next node optional,
      // so the flag is reset here.
      node.optional = false;
    } else if (ch == ':') {
      finish();
    } else {
      node.longForm += ch;
    }
  }
  finish();
}

bool HeaderPattern::Matches(const std::vector<std::string>& nodes) const {
  return MatchFrom(0, nodes, 0);
}

// SOURce and OUTPut are numbered nodes: "SOUR1" is SOURce 1, the only one this instrument
// has, as is "SOUR". False for another number. Other nodes keep their digits (and are then
// an undefined header).
static bool StripNodeSuffix(std::string* node) {
  std::size_t digits = node->size();
  while (digits > 0 && IsDigit((*node)[digits - 1])) --digits;
  if (digits == node->size()) return true;
  const std::string name = node->substr(0, digits);
  if (name != "SOUR" && name != "SOURCE" && name != "OUTP" && name != "OUTPUT") return true;
  // Leading zeros are ignored, so "SOUR01" is source 1. "SOUR0" is reduced to an empty number and
  // refused.
  std::string_view number = std::string_view(*node).substr(digits);
  while (!number.empty() && number.front() == '0') number.remove_prefix(1);
  if (number != "1") return false;
  node->resize(digits);
  return true;
}

// Matches pattern nodes from pi against typed nodes from ni, and succeeds only when both run out
// together. For "WAV" against [SOURce]:WAVelength[:CW], SOURce is skipped, WAVelength takes the
// typed node and CW is skipped at the end.
bool HeaderPattern::MatchFrom(std::size_t pi, const std::vector<std::string>& nodes,
                              std::size_t ni) const {
  if (pi == m_nodes.size()) return ni == nodes.size();
  const Node& n = m_nodes[pi];
  if (ni < nodes.size() && (nodes[ni] == n.longForm || nodes[ni] == n.shortForm) &&
      MatchFrom(pi + 1, nodes, ni + 1))
    return true;
  // Also reached when the node matched but the rest did not, so leaving an optional node out is
  // still tried. A required node ends the attempt here.
  return n.optional && MatchFrom(pi + 1, nodes, ni);
}

bool MessageParser::Parse(std::string_view text, ProgramMessage* out, Error* error) {
  *out = ProgramMessage{};
  // Runs over the whole message, quoted strings included, before anything is cut, so the later
  // steps meet only printable ASCII and tabs.
  for (char ch : text)
    if (!IsAllowed(ch)) return Fail(error, kInvalidCharacter, "");
  text = Trim(text);
  std::size_t end = 0;
  while (end < text.size() && !IsBlank(text[end])) ++end;
  std::string_view header = text.substr(0, end);
  const std::string_view rest = Trim(text.substr(end));
  if (header.empty()) return Fail(error, kSyntaxError, "missing header");

  // The mark is taken off before the header is split, so a '?' still found in a node is misplaced
  // and refused as a syntax error.
  if (header.back() == '?') {
    out->query = true;
    header.remove_suffix(1);
  }
  // A common command neither uses nor changes m_path, so it can stand between two messages without
  // disturbing the relative header that follows.
  if (!header.empty() && header.front() == '*') {
    const std::string_view name = header.substr(1);
    if (name.empty()) return Fail(error, kSyntaxError, "missing header");
    for (char ch : name)
      if (!IsAlpha(ch)) return Fail(error, kSyntaxError, "malformed header");
    out->common = true;
    out->nodes = {"*" + Upper(name)};
  } else {
    std::vector<std::string> full;
    if (!header.empty() && header.front() == ':') {
      header.remove_prefix(1);
    } else {
      // Without a leading colon the header continues from the previous message's path: after
      // "A:B:C", a plain "D" is read as A:B:D, while ":D" starts again from the root.
      full = m_path;
    }
    // Quotes have no place in a header: split on every colon, and let the node check
    // refuse them.
    std::vector<std::string_view> typed;
    std::size_t from = 0;
    for (std::size_t colon; (colon = header.find(':', from)) != std::string_view::npos;
         from = colon + 1)
      typed.push_back(header.substr(from, colon - from));
    typed.push_back(header.substr(from));
    for (std::string_view node : typed) {
      // Splitting on each colon turns "A::B" or a trailing colon into an empty node, caught here
      // before front() is called on it.
      if (node.empty()) return Fail(error, kSyntaxError, "malformed header");
      if (!IsAlpha(node.front())) return Fail(error, kSyntaxError, "malformed header");
      for (char ch : node) {
        if (IsAlpha(ch) || IsDigit(ch) || ch == '_') continue;
        return Fail(error, ch == '?' || ch == '*' || ch == ':' ? kSyntaxError : kInvalidCharacter,
                    "in the header");
      }
      std::string upper = Upper(node);
      if (!StripNodeSuffix(&upper))
        return Fail(error, kHeaderSuffixOutOfRange,
                    "this instrument has one source and one output");
      full.push_back(std::move(upper));
    }
    if (full.empty()) return Fail(error, kSyntaxError, "missing header");
    out->nodes = full;
    // Keeps all nodes but the last, with numeric suffixes already stripped, as the start for the
    // next relative header. This happens before the parameters are parsed, so the path has moved
    // on even if one of them fails.
    m_path.assign(full.begin(), full.end() - 1);
  }

  if (rest.empty()) return true;
  std::vector<std::string_view> params;
  // Commas inside quoted strings do not separate parameters.
  if (!SplitOutsideQuotes(rest, ',', &params))
    return Fail(error, kSyntaxError, "unterminated quoted string");
  for (std::string_view raw : params) {
    Parameter p;
    if (!ParseParameter(Trim(raw), &p, error)) return false;
    // Parameters are added as they are parsed, so after a failure `out` is only partly filled and
    // should not be used.
    out->params.push_back(p);
  }
  return true;
}

std::optional<double> ScaledValue(const Parameter& p, Dimension d, Error* error) {
  if (p.kind != Parameter::Kind::Numeric) {
    *error = Error{kDataTypeError, "a number is expected"};
    return std::nullopt;
  }
  // INF, NINF, NAN and numbers beyond a double: a number, but never one in range.
  if (!std::isfinite(p.value)) {
    *error = Error{kDataOutOfRange, std::isnan(p.value) ? "not a number" : "infinite"};
    return std::nullopt;
  }
  // A number without a suffix is already in the base unit: for a length, 1300 means 1300 metres,
  // not nanometres.
  if (p.suffix.empty()) return p.value;
  struct Suffix {
    Dimension d;
    const char* name;
    double factor;
  };
  static constexpr Suffix kSuffixes[] = {
      {Dimension::Length, "M", 1.0},   {Dimension::Length, "UM", 1e-6},
      {Dimension::Length, "NM", 1e-9}, {Dimension::Length, "PM", 1e-12},
      {Dimension::Time, "S", 1.0},     {Dimension::Time, "MS", 1e-3},
  };
  // The dimension must match as well as the name, so "NM" is refused for a time, and
  // Dimension::None, with no rows, takes no suffix at all. "1300 NM" as a length gives 1300 * 1e-9
  // = 1.3e-6.
  for (const Suffix& s : kSuffixes)
    if (s.d == d && p.suffix == s.name) return p.value * s.factor;
  *error = Error{kInvalidSuffix, p.suffix};
  return std::nullopt;
}

// std::round takes halves away from zero, so 0.4 is OFF, while 0.5 and -1 are ON. Other keywords,
// strings and numbers with a suffix fall through to the data type error at the end.
std::optional<bool> BooleanValue(const Parameter& p, Error* error) {
  if (p.kind == Parameter::Kind::Chars) {
    if (p.text == "ON") return true;
    if (p.text == "OFF") return false;
  } else if (p.kind == Parameter::Kind::Numeric && p.suffix.empty()) {
    // A number is rounded to a whole one: any but 0 is ON.
    if (std::isfinite(p.value)) return std::round(p.value) != 0.0;
    *error = Error{kDataOutOfRange, "ON, OFF or a finite number"};
    return std::nullopt;
  }
  *error = Error{kDataTypeError, "ON, OFF, 1 or 0"};
  return std::nullopt;
}

std::string FormatNr3(double v) {
  // Wide enough for any double: a sign, ten digits, a point and an exponent of up to three digits
  // take 17 characters and the terminator.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%+.9E", v);
  return buf;
}

// The event bit follows from the hundreds of the code: -222 sets the execution error bit, -102 the
// command error bit, and a positive unit status word counts as a device error. It is set before
// the queue is checked, so an error that finds the queue full still shows in the event register.
void StatusModel::Push(const Error& e) {
  if (e.code == 0) return;
  if (e.code > 0 || (e.code <= -300 && e.code > -400))
    m_esr |= kDeviceErrorBit;
  else if (e.code <= -100 && e.code > -200)
    m_esr |= kCommandErrorBit;
  else if (e.code <= -200 && e.code > -300)
    m_esr |= kExecutionErrorBit;
  else if (e.code <= -400 && e.code > -500)
    m_esr |= kQueryErrorBit;
  if (m_queue.size() >= kQueueSize) {
    // The newest entry gives way and the older ones stay, so the first errors, often the cause of
    // the rest, can still be read. Further errors replace this entry with the same one until Pop
    // makes room.
    m_queue.back() = Error{kQueueOverflow, ""};
    return;
  }
  m_queue.push_back(e);
}

Error StatusModel::Pop() {
  if (m_queue.empty()) return Error{0, ""};
  Error e = m_queue.front();
  m_queue.pop_front();
  return e;
}

// Conditions and enable masks are left alone: the conditions describe the instrument's present
// state, and the masks are the client's settings.
void StatusModel::Clear() {
  m_queue.clear();
  m_esr = 0;
  m_operation.event = 0;
  m_questionable.event = 0;
}

void StatusModel::Preset() {
  m_operation.enable = 0;
  m_questionable.enable = 0;
}

uint8_t StatusModel::ReadEsr() {
  const uint8_t v = m_esr;
  m_esr = 0;
  return v;
}

// Computed afresh from the queue and registers on each call; unlike ReadEsr, it clears nothing.
uint8_t StatusModel::Stb(bool messageAvailable) const {
  uint8_t stb = 0;
  if (!m_queue.empty()) stb |= kErrorAvailable;
  if (m_questionable.Summary()) stb |= kQuestionableSummary;
  if (messageAvailable) stb |= kMessageAvailable;
  if (m_esr & m_ese) stb |= kEventSummary;
  if (m_operation.Summary()) stb |= kOperationSummary;
  // Must come last, since it summarises the bits set above. With m_ese and m_esr both 0x01, stb
  // becomes 0x20; if m_sre also holds 0x20, the result is 0x60.
  if (stb & m_sre & ~kRequestService) stb |= kRequestService;
  return stb;
}

}  // namespace deze::scpi
