// SCPI text in, values out: a line split into program messages, each message's header
// resolved against a command table (long and short forms, optional nodes, the compound
// header rule), and its parameters as typed values. Pure: no I/O, no unit.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace deze::scpi {

// Standard error numbers.
constexpr int kInvalidCharacter = -101;
constexpr int kSyntaxError = -102;
constexpr int kDataTypeError = -104;
constexpr int kParameterNotAllowed = -108;
constexpr int kMissingParameter = -109;
constexpr int kUndefinedHeader = -113;
constexpr int kHeaderSuffixOutOfRange = -114;
constexpr int kInvalidCharacterInNumber = -121;
constexpr int kInvalidSuffix = -131;
constexpr int kSettingsConflict = -221;
constexpr int kDataOutOfRange = -222;
constexpr int kTooMuchData = -223;
constexpr int kHardwareError = -240;
constexpr int kHardwareMissing = -241;
constexpr int kSystemError = -310;
constexpr int kQueueOverflow = -350;
constexpr int kQueryInterrupted = -410;
constexpr int kQueryUnterminated = -420;

// One error: its number and, beyond the standard text, what went wrong. Positive numbers
// are the unit's own status words; their text is the whole of `info`.
struct Error {
  int code = 0;
  std::string info;
};

// The standard text for a negative number ("Syntax error"); empty for an unknown one.
std::string StandardText(int code);
// `-240,"Hardware error; no answer"`, `0,"No error"`, `3,"Requested data is NOT available !"`.
// Double quotes inside the text are doubled, control bytes become spaces.
std::string FormatError(const Error& e);

// The line cut at each `;` outside quoted strings, pieces trimmed of surrounding blanks.
// An unterminated quote is a syntax error; the pieces before it are still returned.
std::vector<std::string> SplitMessages(std::string_view line, std::optional<Error>* error);

struct Parameter {
  enum class Kind { Numeric, Chars, String };
  Kind kind = Kind::Numeric;
  double value = 0.0;     // Numeric
  std::string suffix;     // Numeric: the unit suffix, upper case ("NM"), empty when none
  std::string text;       // Chars: upper case ("CONT", "MAX"); String: the content
  bool integral = false;  // Numeric written without a point or exponent
};

// A header pattern of the command table: `[SOURce]:WAVelength[:CW]`, `*IDN`. Upper-case
// letters of each node are its short form; nodes in brackets may be left out.
class HeaderPattern {
 public:
  explicit HeaderPattern(std::string_view pattern);
  // Whether typed nodes (upper case) name this header.
  bool Matches(const std::vector<std::string>& nodes) const;

 private:
  struct Node {
    std::string longForm;   // upper case
    std::string shortForm;  // upper case
    bool optional = false;
  };
  bool MatchFrom(std::size_t pi, const std::vector<std::string>& nodes, std::size_t ni) const;
  std::vector<Node> m_nodes;
};

struct ProgramMessage {
  bool common = false;             // a `*XXX` command
  std::vector<std::string> nodes;  // the full header path, upper case (common: one node)
  bool query = false;
  std::vector<Parameter> params;
};

// Parses program messages one after the other, keeping the compound-header path between
// the messages of one line. Start each line with a new parser.
class MessageParser {
 public:
  // False with *error for a malformed message; the path is then undefined, and the rest
  // of the line should be dropped.
  bool Parse(std::string_view text, ProgramMessage* out, Error* error);

 private:
  std::vector<std::string> m_path;  // nodes the next relative header starts from
};

// Unit suffixes and their factor to the SI base unit.
enum class Dimension { Length, Time, None };
// The value in the base unit, or an error (-131 for a suffix the dimension does not take).
std::optional<double> ScaledValue(const Parameter& p, Dimension d, Error* error);

// An ON/OFF/1/0 parameter.
std::optional<bool> BooleanValue(const Parameter& p, Error* error);

// NR3 with ten significant digits: "+1.300125000E-06".
std::string FormatNr3(double v);

// Status registers of IEEE 488.2 and SCPI's OPERation and QUEStionable registers, and the
// error queue, one set per connection. The conditions are the instrument's; each connection
// latches their rising edges into its own event registers.
class StatusModel {
 public:
  static constexpr std::size_t kQueueSize = 32;

  // ESR bits.
  static constexpr uint8_t kOpc = 0x01;
  static constexpr uint8_t kQueryErrorBit = 0x04;
  static constexpr uint8_t kDeviceErrorBit = 0x08;
  static constexpr uint8_t kExecutionErrorBit = 0x10;
  static constexpr uint8_t kCommandErrorBit = 0x20;
  // STB bits.
  static constexpr uint8_t kErrorAvailable = 0x04;
  static constexpr uint8_t kQuestionableSummary = 0x08;
  static constexpr uint8_t kMessageAvailable = 0x10;
  static constexpr uint8_t kEventSummary = 0x20;
  static constexpr uint8_t kRequestService = 0x40;
  static constexpr uint8_t kOperationSummary = 0x80;
  // OPERation bits.
  static constexpr uint16_t kSweeping = 0x0008;
  // QUEStionable bits: the unit does not answer, or its port is gone.
  static constexpr uint16_t kUnitSilent = 0x0200;

  // A 16-bit SCPI register: its condition, latched events and enable mask. Bit 15 is never
  // used.
  struct Register {
    uint16_t condition = 0;
    uint16_t event = 0;
    uint16_t enable = 0;
    // New condition; `rose` are bits that became true since the last update even if they
    // are false again now.
    void Update(uint16_t now, uint16_t rose) {
      event |= static_cast<uint16_t>(((now & ~condition) | rose) & 0x7FFF);
      condition = now;
    }
    uint16_t ReadEvent() {
      const uint16_t v = event;
      event = 0;
      return v;
    }
    bool Summary() const { return (event & enable) != 0; }
  };

  // Queues the error (the last entry becomes -350 once the queue is full) and sets the
  // matching event bit.
  void Push(const Error& e);
  // The oldest error, or 0 "No error".
  Error Pop();
  std::size_t Count() const { return m_queue.size(); }

  void Clear();   // *CLS: the queue and every event register
  void Preset();  // STATus:PRESet: the OPERation and QUEStionable enable masks
  void SetOperationComplete() { m_esr |= kOpc; }
  uint8_t ReadEsr();  // *ESR?: read and cleared
  // `messageAvailable`: answers are waiting to be sent.
  uint8_t Stb(bool messageAvailable = false) const;
  uint8_t Sre() const { return m_sre; }
  void SetSre(uint8_t v) { m_sre = v & ~kRequestService; }  // bit 6 cannot be enabled
  uint8_t m_ese = 0;
  Register m_operation;
  Register m_questionable;

 private:
  std::deque<Error> m_queue;
  uint8_t m_esr = 0;
  uint8_t m_sre = 0;
};

}  // namespace deze::scpi
