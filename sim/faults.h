// Fault switches of the simulated unit: what they are, how an operator spells them, which
// requests they hit, and how they bend an answer on its way to the wire. No I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "unit_model.h"
#include "wire/frame.h"

namespace deze::sim {

enum class FaultKind {
  NoAnswer,        // the request is swallowed: no answer, no effect on the unit
  Late,            // the answer starts `delay` later
  BadSync,         // the answer's first byte is not the sync byte
  BadChecksum,     // the answer's checksum is off by one
  Status,          // the answer carries only `status`; the unit does not act on the request
  Truncate,        // only the first `bytes` of the answer are sent, then nothing
  Split,           // the first `bytes` of the answer, a pause of `delay`, then the rest
  Garbage,         // `bytes` of noise (never the sync byte) before the answer
  Duplicate,       // the answer is sent twice
  ShortAnswer,     // a well-formed answer holding only the status word
  WrongPageIndex,  // a DLFW answer echoes the page index plus `pageDelta`
  Flood,           // unrequested SWDN reports at `ratePerSecond` for `delay`
  HangUp,          // the pty closes and a new one comes back after `delay`
};

constexpr int kUntilCleared = -1;

struct Fault {
  FaultKind kind = FaultKind::NoAnswer;
  // Four-letter code of the requests it hits; empty: any request. Unrequested SWDN reports
  // are hit only by faults that name SWDN.
  std::string code;
  int remaining = 1;  // matching requests still to hit; kUntilCleared: no end
  Duration delay{0};
  uint16_t status = 0;
  std::size_t bytes = 0;  // 0: the kind's default
  int pageDelta = 1;
  int ratePerSecond = 0;
};

// A switch's text cut at its colons ("late:200:GTWL" -> late, 200, GTWL).
std::vector<std::string_view> SplitFields(std::string_view s);

// Parses one fault as an operator writes it (FaultSyntaxHelp()). False with *error set
// when the text is not understood.
bool ParseFault(std::string_view text, Fault* fault, std::string* error);

// The syntax, for --help.
const char* FaultSyntaxHelp();

// One-line description, for logs.
std::string Describe(const Fault& fault);

// A piece of output: bytes to put on the wire after a pause following the previous piece.
struct Piece {
  Bytes bytes;
  Duration pauseBefore{0};
};

// Faults that change the answer's bytes (the per-request kinds that are not handled before
// the unit acts: NoAnswer, Status, Flood, HangUp and Late are the caller's) applied to one
// answer frame.
std::vector<Piece> ShapeAnswer(const Bytes& answer, const std::vector<Fault>& faults);

// The armed faults. Not thread-safe; the simulator guards it.
class FaultSet {
 public:
  void Arm(const Fault& fault) { m_armed.push_back(fault); }
  void Clear() { m_armed.clear(); }
  const std::vector<Fault>& Armed() const { return m_armed; }

  // The faults that hit a request with this code (or an unrequested report, which only
  // faults naming its code hit); each one used counts down and drops out at zero.
  std::vector<Fault> Take(std::string_view code, bool unrequested);

 private:
  std::vector<Fault> m_armed;
};

}  // namespace deze::sim
