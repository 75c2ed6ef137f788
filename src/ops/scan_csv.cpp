/*
 * Turns scan points into CSV text and reads such text back into points. The writers and the parser
 * share one layout: the plain or meter header, then lines of five or seven fields with the time
 * last. LoadScanCsv reads a file up to a size limit, passes its text to ParseScanCsv and puts the
 * path before any error. A caller must pair the meter header with points that have a meter
 * reading, since the parser refuses a line whose field count differs from its header's.
 */
#include "ops/scan_csv.h"

#include <charconv>
#include <cmath>
#include <fstream>

#include "wire/answer_decoder.h"
#include "wire/text_escape.h"

namespace deze {

namespace {

constexpr const char* kNoLight = "no light";
constexpr std::size_t kPlainColumns = 5;
constexpr std::size_t kMeterColumns = 7;

std::string LevelText(const std::optional<OpticalLevel>& l) {
  if (!l || l->noLight) return kNoLight;
  return Format3(l->db);
}

// Empty fields are kept, so "1,,3" gives three and a trailing comma adds an empty last one; this
// lets the field count expose a damaged line. The views point into `line`, which must outlive
// them.
std::vector<std::string_view> Split(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto comma = line.find(',', start);
    out.push_back(line.substr(start, comma == std::string_view::npos ? line.npos : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// The whole field must be one finite number: "1.5x" stops before its end, and "inf" or "nan"
// parses but fails isfinite.
bool Number(std::string_view s, double* out) {
  const auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && std::isfinite(*out);
}

// A field shown in a message: short, control bytes escaped.
std::string Shown(std::string_view s) {
  constexpr std::size_t kShown = 24;
  // Cutting before escaping keeps an escape sequence from being split.
  return "'" + EscapeControls(s.substr(0, kShown)) + (s.size() > kShown ? "...'" : "'");
}

}  // namespace

std::string ScanCsvHeader() { return "index,set_nm,read_nm,power_dbm,time_s"; }

std::string ScanMeterCsvHeader() {
  return "index,set_nm,read_nm,power_dbm,meter_dbm,transmission_db,time_s";
}

std::string ScanCsvLine(const ScanPoint& p) {
  std::string line = std::to_string(p.index) + "," + Format3(p.setNm) + "," + Format3(p.readNm) +
                     "," + Format3(p.powerDbm) + ",";
  // The point's meter alone decides between five and seven fields; an empty transmission is then
  // written as no light.
  if (p.meter) line += LevelText(p.meter) + "," + LevelText(p.transmission) + ",";
  return line + Format3(p.seconds);
}

// The parser skips lines starting with '#'. Escaping keeps a line break inside a note from
// starting a line that would be read as data.
std::string ScanMeterCsvNotes(const ScanMeterNotes& n) {
  std::string out = "# meter: " + EscapeControls(n.meter) + "\n";
  out += "# meter query: " + EscapeControls(n.query) + "\n";
  out += "# meter unit: " + EscapeControls(n.unit) + "\n";
  if (!n.reference.empty()) out += "# reference: " + EscapeControls(n.reference) + "\n";
  return out;
}

// Points collect in `out` and are moved only on success, so a failure leaves `*points` as it was.
bool ParseScanCsv(const std::string& text, std::vector<ScanPoint>* points, std::string* error) {
  std::vector<ScanPoint> out;
  std::size_t columns = 0;
  std::size_t lineNo = 0;
  std::size_t start = 0;
  const auto fail = [&](const std::string& why) {
    *error = "line " + std::to_string(lineNo) + ": " + why;
    return false;
  };
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    // Blank and comment lines count too, so messages give the line's place in the text.
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (columns == 0) {
      if (line == ScanMeterCsvHeader()) {
        columns = kMeterColumns;
      } else if (line == ScanCsvHeader()) {
        columns = kPlainColumns;
      } else {
        return fail("not a scan's CSV header: expected " + ScanMeterCsvHeader());
      }
      continue;
    }
    const auto f = Split(line);
    if (f.size() != columns) {
      return fail("expected " + std::to_string(columns) + " fields, found " +
                  std::to_string(f.size()));
    }
    ScanPoint p;
    double index = 0.0;
    const auto number = [&](std::size_t i, const char* name, double* v) {
      if (Number(f[i], v)) return true;
      *error = "line " + std::to_string(lineNo) + ": " + name + " is not a number: " + Shown(f[i]);
      return false;
    };
    // Evaluation stops at the first bad field, so the error names that one. The time is field 4 in
    // a plain line and field 6 in a meter line.
    if (!number(0, "index", &index) || !number(1, "set_nm", &p.setNm) ||
        !number(2, "read_nm", &p.readNm) || !number(3, "power_dbm", &p.powerDbm) ||
        !number(columns - 1, "time_s", &p.seconds))
      return false;
    // Indexes must run 0, 1, 2 without gaps or repeats: after two points only 2 passes, and 2.5 or
    // a second 1 is refused.
    if (index != static_cast<double>(out.size()))
      return fail("index " + Shown(f[0]) + " out of order, expected " + std::to_string(out.size()));
    p.index = static_cast<int64_t>(out.size());
    if (columns == kMeterColumns) {
      const char* names[] = {"meter_dbm", "transmission_db"};
      OpticalLevel levels[2];
      for (int k = 0; k < 2; ++k) {
        const std::string_view v = f[4 + static_cast<std::size_t>(k)];
        if (v == kNoLight) {
          levels[k].noLight = true;
        } else if (!number(4 + static_cast<std::size_t>(k), names[k], &levels[k].db)) {
          return false;
        }
      }
      p.meter = levels[0];
      p.transmission = levels[1];
    }
    out.push_back(p);
  }
  // Reached with empty text or only comments; a header without data lines succeeds with no points.
  if (columns == 0) {
    lineNo = 0;
    *error = "no scan's CSV header in it";
    return false;
  }
  *points = std::move(out);
  return true;
}

bool LoadScanCsv(const std::string& path, std::vector<ScanPoint>* points, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = EscapeControls(path) + ": cannot be opened";
    return false;
  }
  std::string text;
  char buf[65536];
  // The last, partial block makes read() fail yet leaves gcount() above zero, so it is still
  // appended.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    // Checked after each block, so an oversized file is given up at most one buffer past the
    // limit.
    if (text.size() > kMaxScanCsvBytes) {
      *error = EscapeControls(path) + ": larger than " +
               std::to_string(kMaxScanCsvBytes / (1024 * 1024)) + " MiB, not a scan";
      return false;
    }
  }
  if (!ParseScanCsv(text, points, error)) {
    *error = EscapeControls(path) + ": " + *error;
    return false;
  }
  return true;
}

}  // namespace deze
