// What dezectl sends for a typed wavelength or sweep step: the nearest picometre, the same as
// the Python module and deze-scpi send for the same text (python/tests reads the same table).
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli_fixture.h"

namespace deze::test {
namespace {

struct TypedRow {
  std::string kind;  // "wl" or "step"
  std::string typed;
  int32_t pm = 0;
};

std::vector<TypedRow> TypedRows(const std::string& kind) {
  std::ifstream in(DEZE_TYPED_WAVELENGTHS);
  std::vector<TypedRow> rows;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    TypedRow r;
    if (fields >> r.kind >> r.typed >> r.pm && r.kind == kind) rows.push_back(r);
  }
  return rows;
}

// The big-endian 32-bit field at `at` of the last request with this code; -1 if none.
int64_t FieldOfLast(const std::vector<Bytes>& requests, const std::string& code, std::size_t at) {
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    if (CodeOf(it->data(), it->size()) != code) continue;
    if (it->size() < at + 4) return -1;
    return static_cast<int32_t>(GetU32(it->data() + at));
  }
  return -1;
}

constexpr std::size_t kGowlPmAt = kHeaderSize;
constexpr std::size_t kSwstStepPmAt = kHeaderSize + 10;  // after the mode word, start, stop

using CliPicometres = CliTest;

TEST_F(CliPicometres, TypedWavelengthsGoToTheNearestPicometre) {
  LaserOn();
  const auto rows = TypedRows("wl");
  ASSERT_FALSE(rows.empty()) << DEZE_TYPED_WAVELENGTHS;
  for (const TypedRow& row : rows) {
    const CliResult r = RunCli({"wl", "set", row.typed});
    EXPECT_EQ(r.exitCode, 0) << row.typed << ": " << r.err;
    EXPECT_EQ(FieldOfLast(simulator.Requests(), "GOWL", kGowlPmAt), row.pm) << row.typed;
  }
}

TEST_F(CliPicometres, TypedSweepStepsGoToTheNearestPicometre) {
  LaserOn();
  const auto rows = TypedRows("step");
  ASSERT_FALSE(rows.empty()) << DEZE_TYPED_WAVELENGTHS;
  for (const TypedRow& row : rows) {
    const CliResult r =
        RunCli({"sweep", "step", "1300", "1305", "--step", row.typed, "--dwell", "10"});
    EXPECT_EQ(r.exitCode, 0) << row.typed << ": " << r.err;
    EXPECT_EQ(FieldOfLast(simulator.Requests(), "SWST", kSwstStepPmAt), row.pm) << row.typed;
    EXPECT_EQ(RunCli({"sweep", "stop"}).exitCode, 0) << row.typed;
  }
}

}  // namespace
}  // namespace deze::test
