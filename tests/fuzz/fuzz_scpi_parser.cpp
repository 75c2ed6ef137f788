// Arbitrary client bytes as one SCPI line: split into messages, each parsed with the
// compound-header path carried over, headers matched against a few patterns, parameters
// read as numbers and booleans, every error queued and formatted.
// Checked: a parsed message has a header, numbers are finite, the queue stays bounded, and
// an error's text is one quoted field that a client can read back.
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "scpi_parser.h"

using namespace deze::scpi;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckErrorText(const Error& e) {
  const std::string text = FormatError(e);
  const std::string head = std::to_string(e.code) + ",\"";
  Check(text.compare(0, head.size(), head) == 0);
  Check(text.back() == '"');
  // Inside the quotes: printable ASCII only, and every quote doubled.
  const std::string_view body(text.data() + head.size(), text.size() - head.size() - 1);
  for (std::size_t i = 0; i < body.size(); ++i) {
    const auto c = static_cast<unsigned char>(body[i]);
    Check(c >= 0x20 && c < 0x7F);
    if (c == '"') Check(i + 1 < body.size() && body[++i] == '"');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const HeaderPattern kPatterns[] = {
      HeaderPattern("[SOURce]:WAVelength[:CW]"), HeaderPattern("SYSTem:ERRor[:NEXT]"),
      HeaderPattern("[SOURce]:WAVelength:SWEep[:STATe]"), HeaderPattern("*IDN")};
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  StatusModel status;
  std::optional<Error> splitError;
  MessageParser parser;
  for (const std::string& text : SplitMessages(line, &splitError)) {
    ProgramMessage m;
    Error e;
    if (!parser.Parse(text, &m, &e)) {
      status.Push(e);
      CheckErrorText(e);
      continue;
    }
    Check(!m.nodes.empty());
    for (const HeaderPattern& p : kPatterns) p.Matches(m.nodes);
    for (const Parameter& p : m.params) {
      Error pe;
      for (Dimension d : {Dimension::Length, Dimension::Time, Dimension::None}) {
        if (const auto v = ScaledValue(p, d, &pe)) Check(std::isfinite(*v));
      }
      if (!BooleanValue(p, &pe)) {
        status.Push(pe);
        CheckErrorText(pe);
      }
    }
    Check(status.Count() <= StatusModel::kQueueSize);
  }
  if (splitError) CheckErrorText(*splitError);
  CheckErrorText(Error{1, std::string(line)});  // a unit's text may hold anything
  status.Stb();
  status.ReadEsr();
  return 0;
}
