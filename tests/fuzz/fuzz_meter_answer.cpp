// Any bytes as a power meter's answers: lines are joined within their bound, every line is
// read as a level, no light or garbage, and a level is always a finite power.
#include <cmath>
#include <cstdlib>
#include <string>

#include "client/power_meter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  deze::client::MeterLineReader lines;
  lines.Feed(reinterpret_cast<const char*>(data), size);
  std::string line;
  while (true) {
    const auto status = lines.Next(&line);
    if (status == deze::client::MeterLineReader::Status::NeedMore) break;
    if (status != deze::client::MeterLineReader::Status::Line) continue;
    if (line.size() > deze::client::kMaxMeterLineBytes) std::abort();
    for (const auto unit : {deze::client::MeterUnit::Dbm, deze::client::MeterUnit::Watt}) {
      const deze::client::MeterValue v = deze::client::ParseMeterAnswer(line, unit);
      if (v.kind == deze::client::MeterValue::Kind::Level &&
          (!std::isfinite(v.dbm) || v.dbm < deze::client::kMinMeterDbm ||
           v.dbm > deze::client::kMaxMeterDbm))
        std::abort();
      for (const char ch : v.problem)
        if (static_cast<unsigned char>(ch) < 0x20) std::abort();
    }
  }
  return 0;
}
