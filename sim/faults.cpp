/*
 * Turns an operator's fault text into a Fault, counts armed faults down as requests match them,
 * and bends a finished answer frame the way the faults ask. ParseFault cuts the text with
 * SplitFields, looks the first field up in kKinds and sorts the rest into code, repeat count and
 * values, which the kind then reads. FaultSet::Take picks the faults that hit one request;
 * ShapeAnswer takes such a list and returns the pieces to send with their pauses. Its steps run in
 * a fixed order, because a later one works on the bytes an earlier one left.
 */
#include "faults.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

namespace deze::sim {

namespace {

constexpr uint8_t kBadSyncByte = 0x55;
constexpr std::size_t kDefaultGarbageBytes = 5;
// Repeated from the start when more bytes are asked for than it holds. 0xAA must stay out, since
// the help text promises noise without it.
constexpr uint8_t kNoise[] = {0x00, 0xFF, 0x55, 0x13, 0x80, 0x7E, 0x0D, 0x0A, 0xA5, 0x3C};

enum class TimeUnit { Ms, Seconds };

// The limits count only fields that are not a code, a repeat count or "always":
// status:LSPW:3:always has one value.
struct KindInfo {
  std::string_view name;
  FaultKind kind;
  std::size_t minValues;
  std::size_t maxValues;
};

// A kind may have two names. Describe takes the first row of a kind, so a NoAnswer fault is logged
// as timeout whichever name was typed.
constexpr KindInfo kKinds[] = {
    {"timeout", FaultKind::NoAnswer, 0, 0},   {"noanswer", FaultKind::NoAnswer, 0, 0},
    {"late", FaultKind::Late, 1, 1},          {"badsync", FaultKind::BadSync, 0, 0},
    {"badsum", FaultKind::BadChecksum, 0, 0}, {"status", FaultKind::Status, 1, 1},
    {"truncate", FaultKind::Truncate, 0, 1},  {"split", FaultKind::Split, 1, 2},
    {"garbage", FaultKind::Garbage, 0, 1},    {"duplicate", FaultKind::Duplicate, 0, 0},
    {"short", FaultKind::ShortAnswer, 0, 0},  {"wrongpage", FaultKind::WrongPageIndex, 0, 1},
    {"flood", FaultKind::Flood, 2, 2},        {"hangup", FaultKind::HangUp, 1, 1},
};

bool IsCode(std::string_view f) {
  return f.size() == 4 &&
         std::all_of(f.begin(), f.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The whole field must be one decimal number that fits T: for uint16_t 65535 passes, while 65536,
// -1, 12ab and empty text fail. *out may be changed even on failure.
template <class T>
bool ParseInt(std::string_view f, T* out) {
  const char* end = f.data() + f.size();
  const auto [p, ec] = std::from_chars(f.data(), end, *out);
  return ec == std::errc() && p == end;
}

// "250", "250ms", "1.5s": a duration; a bare number is in the given unit.
bool ParseDuration(std::string_view f, TimeUnit bareUnit, Duration* out) {
  double scaleMs = bareUnit == TimeUnit::Ms ? 1.0 : 1000.0;
  // Tested before the plain s, because 250ms also ends in s and would be left as 250m, which is no
  // number.
  if (f.size() > 2 && f.substr(f.size() - 2) == "ms") {
    f.remove_suffix(2);
    scaleMs = 1.0;
  } else if (f.size() > 1 && f.back() == 's') {
    f.remove_suffix(1);
    scaleMs = 1000.0;
  }
  double v = 0;
  const auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
  // Written as !(v >= 0) to catch NaN too, which from_chars can return. The upper limit applies
  // before scaling: 1.5s is checked as 1.5 and then becomes 1500 ms.
  if (ec != std::errc() || p != f.data() + f.size() || !(v >= 0) || v > 1e9) return false;
  *out =
      std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(v * scaleMs));
  return true;
}

bool Fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

// Needed after a change to the frame's contents; the frame must already end in its two checksum
// bytes, high byte first.
void PutChecksum(Bytes& frame) {
  const std::size_t n = frame.size();
  const uint16_t sum = ComputedChecksum(frame.data(), n);
  frame[n - 2] = static_cast<uint8_t>(sum >> 8);
  frame[n - 1] = static_cast<uint8_t>(sum & 0xFF);
}

}  // namespace

// Gives at least one field, so fields[0] exists even for empty text, and a trailing colon gives an
// empty last field. The fields are views into s and must not outlive its characters.
std::vector<std::string_view> SplitFields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = s.find(':', start);
    out.push_back(s.substr(start, colon == std::string_view::npos ? s.npos : colon - start));
    if (colon == std::string_view::npos) return out;
    start = colon + 1;
  }
}

// *fault is written only on success. Example: status:LSPW:3:always gives code LSPW, status 3 and
// remaining kUntilCleared.
bool ParseFault(std::string_view text, Fault* fault, std::string* error) {
  const std::vector<std::string_view> fields = SplitFields(text);
  const KindInfo* info = nullptr;
  for (const KindInfo& k : kKinds) {
    if (k.name == fields[0]) info = &k;
  }
  if (!info) return Fail(error, "unknown fault kind '" + std::string(fields[0]) + "'");

  Fault f;
  f.kind = info->kind;
  std::vector<std::string_view> values;
  // Fields are told apart by their form, not their place; only the values keep an order among
  // themselves. A second code or count replaces the first.
  for (std::size_t i = 1; i < fields.size(); ++i) {
    const std::string_view field = fields[i];
    int count = 0;
    if (IsCode(field)) {
      f.code = std::string(field);
    } else if (field == "always") {
      f.remaining = kUntilCleared;
    } else if (field.size() > 1 && field[0] == 'x' && ParseInt(field.substr(1), &count)) {
      // x0 and x-2 are refused here; x3y is not a whole number after the x and lands among the
      // values instead.
      if (count < 1) return Fail(error, "count must be at least 1 in '" + std::string(text) + "'");
      f.remaining = count;
    } else {
      values.push_back(field);
    }
  }
  // This check lets the switch below index values up to minValues without looking at the size. An
  // empty field counts as a value, so "timeout:" is refused.
  if (values.size() < info->minValues || values.size() > info->maxValues) {
    return Fail(
        error,
        "'" + std::string(fields[0]) + "' takes " + std::to_string(info->minValues) +
            (info->maxValues != info->minValues ? " to " + std::to_string(info->maxValues) : "") +
            " value(s), got " + std::to_string(values.size()) + " in '" + std::string(text) + "'");
  }

  const auto bad = [&](std::string_view v) {
    return Fail(error, "bad value '" + std::string(v) + "' in '" + std::string(text) + "'");
  };
  switch (f.kind) {
    case FaultKind::Late:
    case FaultKind::HangUp:
      if (!ParseDuration(values[0], TimeUnit::Ms, &f.delay)) return bad(values[0]);
      break;
    case FaultKind::Status:
      if (!ParseInt(values[0], &f.status)) return bad(values[0]);
      break;
    case FaultKind::Truncate:
    case FaultKind::Garbage:
      // A written 0 is refused because bytes == 0 already stands for the kind's default.
      if (!values.empty() && (!ParseInt(values[0], &f.bytes) || f.bytes == 0))
        return bad(values[0]);
      break;
    case FaultKind::Split:
      if (!ParseDuration(values[0], TimeUnit::Ms, &f.delay)) return bad(values[0]);
      if (values.size() > 1 && (!ParseInt(values[1], &f.bytes) || f.bytes == 0))
        return bad(values[1]);
      break;
    case FaultKind::WrongPageIndex:
      if (!values.empty() && (!ParseInt(values[0], &f.pageDelta) || f.pageDelta == 0))
        return bad(values[0]);
      // With no code, Take would spend the fault on whatever request came next, while ShapeAnswer
      // changes the index in DLFW answers alone.
      if (f.code.empty()) f.code = "DLFW";  // only page answers carry an index
      break;
    case FaultKind::Flood:
      if (!ParseInt(values[0], &f.ratePerSecond) || f.ratePerSecond < 1) return bad(values[0]);
      if (!ParseDuration(values[1], TimeUnit::Seconds, &f.delay)) return bad(values[1]);
      break;
    default:
      break;
  }
  *fault = f;
  return true;
}

// Repeats the names, value counts and defaults held in kKinds, ParseFault and ShapeAnswer, so a
// change there needs one here.
const char* FaultSyntaxHelp() {
  return R"(Fault syntax: KIND[:FIELD]...  Fields, in any order:
  CODE     four capital letters: hit only requests with this code (default: any request;
           unrequested SWDN reports are hit only by faults naming SWDN)
  xN       hit the next N matching requests (default: the next one)
  always   hit every matching request until cleared
  VALUE    the kind's values, in the order below; times take an ms or s suffix
Kinds:
  timeout            no answer at all (alias: noanswer)
  late:TIME          answer TIME later (bare number: ms)
  badsync            answer begins with 0x55 instead of 0xAA
  badsum             answer checksum off by one
  status:N           answer with status word N only; the unit ignores the request
  truncate[:BYTES]   send only the first BYTES of the answer (default: half), then nothing
  split:TIME[:BYTES] send BYTES (default 7, the header), pause TIME (ms), send the rest
  garbage[:BYTES]    BYTES of noise, never 0xAA, before the answer (default 5)
  duplicate          send the answer twice
  short              well-formed answer holding only the status word (an answer of
                     nothing else comes without it)
  wrongpage[:DELTA]  DLFW answer echoes page index + DELTA (default 1)
  flood:RATE:TIME    unrequested SWDN reports, RATE per second for TIME (bare number:
                     seconds); at once, or after answering the next request with CODE
  hangup:TIME        close the pty and come back on a new one after TIME (bare number: ms);
                     at once, or instead of answering the next request with CODE
  clear              disarm every fault (control input only)
Examples: timeout:GTWL  status:LSPW:3:always  late:GOWL:3000  split:SNFV:1500  flood:500:10)";
}

// Example: split:SNFV:1500 gives "split 1500 ms on SNFV, 1 time(s)"; a byte count of 0 is left
// out.
std::string Describe(const Fault& f) {
  std::string name;
  for (const KindInfo& k : kKinds) {
    if (k.kind == f.kind && name.empty()) name = std::string(k.name);
  }
  const auto ms = std::chrono::duration_cast<Ms>(f.delay).count();
  switch (f.kind) {
    case FaultKind::Late:
    case FaultKind::HangUp:
      name += " " + std::to_string(ms) + " ms";
      break;
    case FaultKind::Status:
      name += " " + std::to_string(f.status);
      break;
    case FaultKind::Split:
      name += " " + std::to_string(ms) + " ms";
      [[fallthrough]];
    case FaultKind::Truncate:
    case FaultKind::Garbage:
      if (f.bytes) name += " " + std::to_string(f.bytes) + " bytes";
      break;
    case FaultKind::WrongPageIndex:
      name += " " + std::to_string(f.pageDelta);
      break;
    case FaultKind::Flood:
      name += " " + std::to_string(f.ratePerSecond) + "/s for " + std::to_string(ms) + " ms";
      break;
    default:
      break;
  }
  name += " on " + (f.code.empty() ? std::string("any request") : f.code);
  name += f.remaining == kUntilCleared ? ", until cleared"
                                       : ", " + std::to_string(f.remaining) + " time(s)";
  return name;
}

std::vector<Piece> ShapeAnswer(const Bytes& answer, const std::vector<Fault>& faults) {
  // Finds the first fault of a kind; when two of one kind are in the list, the first one's values
  // are used.
  const auto has = [&](FaultKind k) {
    return std::find_if(faults.begin(), faults.end(), [k](const Fault& f) { return f.kind == k; });
  };
  const std::size_t n = answer.size();
  const std::string code = CodeOf(answer.data(), n);
  Bytes frame = answer;

  // BuildFrame makes a new frame around the shortened payload, so the steps below must work on
  // frame and its size, not on answer and n.
  if (has(FaultKind::ShortAnswer) != faults.end() && n >= kHeaderSize + 2 + kChecksumSize) {
    // The status word alone; an answer that holds nothing else loses that too.
    const std::size_t keep = n == kHeaderSize + 2 + kChecksumSize ? 0 : 2;
    frame =
        BuildFrame(code, Bytes(answer.begin() + kHeaderSize, answer.begin() + kHeaderSize + keep));
  }
  constexpr std::size_t kEchoAt = kHeaderSize + 4;  // page index in a DLFW answer
  // An answer cut down by ShortAnswer fails the size test and keeps its bytes. The cast wraps the
  // index at 16 bits: 0 with a delta of -1 becomes 65535. The checksum is then renewed, so that
  // the index alone is wrong.
  if (auto w = has(FaultKind::WrongPageIndex);
      w != faults.end() && code == "DLFW" && frame.size() >= kEchoAt + 2 + kChecksumSize) {
    const auto index = static_cast<uint16_t>(GetU16(frame.data() + kEchoAt) + w->pageDelta);
    frame[kEchoAt] = static_cast<uint8_t>(index >> 8);
    frame[kEchoAt + 1] = static_cast<uint8_t>(index & 0xFF);
    PutChecksum(frame);
  }
  // Must follow the page index step, whose PutChecksum would put the sum right again.
  if (has(FaultKind::BadChecksum) != faults.end() && frame.size() >= kHeaderSize + kChecksumSize) {
    const auto wrong = static_cast<uint16_t>(GetU16(frame.data() + frame.size() - 2) + 1);
    frame[frame.size() - 2] = static_cast<uint8_t>(wrong >> 8);
    frame[frame.size() - 1] = static_cast<uint8_t>(wrong & 0xFF);
  }
  if (has(FaultKind::BadSync) != faults.end() && !frame.empty()) frame[0] = kBadSyncByte;
  if (auto t = has(FaultKind::Truncate); t != faults.end() && frame.size() > 1) {
    // The clamp sends at least one byte and holds back at least one: of a 12-byte frame the
    // default sends 6, and a request for 50 sends 11. The size test above keeps the clamp's upper
    // bound from falling below its lower one.
    const std::size_t keep =
        std::clamp<std::size_t>(t->bytes ? t->bytes : frame.size() / 2, 1, frame.size() - 1);
    frame.resize(keep);
  }

  std::vector<Piece> pieces;
  if (auto s = has(FaultKind::Split); s != faults.end() && frame.size() > 1) {
    // Works on what truncation left: a frame cut to 5 bytes is split after 4 at the latest, so
    // neither piece is empty.
    const std::size_t at =
        std::clamp<std::size_t>(s->bytes ? s->bytes : kHeaderSize, 1, frame.size() - 1);
    pieces.push_back(
        Piece{Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(at)), {}});
    pieces.push_back(
        Piece{Bytes(frame.begin() + static_cast<std::ptrdiff_t>(at), frame.end()), s->delay});
  } else {
    pieces.push_back(Piece{frame, {}});
  }
  // The noise is a piece of its own in front, with no pause, so a split answer keeps its pause
  // between its own two parts.
  if (auto g = has(FaultKind::Garbage); g != faults.end()) {
    Bytes noise;
    const std::size_t count = g->bytes ? g->bytes : kDefaultGarbageBytes;
    for (std::size_t i = 0; i < count; ++i) noise.push_back(kNoise[i % std::size(kNoise)]);
    pieces.insert(pieces.begin(), Piece{noise, {}});
  }
  if (has(FaultKind::Duplicate) != faults.end()) {
    // Copied first, because a vector cannot insert a range of its own elements. Noise and split
    // pauses are sent twice too, since this step comes last.
    const std::vector<Piece> once = pieces;
    pieces.insert(pieces.end(), once.begin(), once.end());
  }
  return pieces;
}

// One request can be hit by several faults; they come back in the order they were armed. An
// unrequested report leaves faults without a code untouched, count included.
std::vector<Fault> FaultSet::Take(std::string_view code, bool unrequested) {
  std::vector<Fault> hits;
  for (auto it = m_armed.begin(); it != m_armed.end();) {
    const bool hit = unrequested ? it->code == code : (it->code.empty() || it->code == code);
    if (!hit) {
      ++it;
      continue;
    }
    hits.push_back(*it);
    // kUntilCleared is tested first, because counting down from -1 would drop the fault at its
    // first hit. With x2 the first hit leaves 1 and the second removes the fault; the copy in hits
    // holds the count from before the step.
    if (it->remaining != kUntilCleared && --it->remaining <= 0) {
      it = m_armed.erase(it);
    } else {
      ++it;
    }
  }
  return hits;
}

}  // namespace deze::sim
