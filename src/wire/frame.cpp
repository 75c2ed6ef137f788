/*
 * Builds request frames and picks answers apart. The request builders only lay out payload bytes;
 * BuildFrame adds the sync byte, code, length and checksum around them. The reading functions take
 * the received byte count and return 0 or an empty string when the part they want cannot be there.
 */
#include "wire/frame.h"

#include <cmath>
#include <cstdio>

namespace deze {

uint16_t ByteSum(const uint8_t* p, std::size_t n) {
  uint16_t sum = 0;
  // The cast after each addition wraps the sum: 65535 plus 2 gives 1.
  for (std::size_t i = 0; i < n; ++i) sum = static_cast<uint16_t>(sum + p[i]);
  return sum;
}

Bytes BuildFrame(std::string_view code, const Bytes& payload) {
  Bytes f;
  f.reserve(kHeaderSize + payload.size() + kChecksumSize);
  f.push_back(kSync);
  // A shorter code is padded with spaces and a longer one cut to four letters, so the header size
  // stays fixed.
  for (std::size_t i = 0; i < 4; ++i) f.push_back(i < code.size() ? static_cast<uint8_t>(code[i]) : ' ');
  PutU16(f, static_cast<uint16_t>(payload.size() / 2));
  f.insert(f.end(), payload.begin(), payload.end());
  // The sum is computed before PutU16 appends, so it covers code, length and payload. SWSP, with
  // no payload, gets 01 4D.
  PutU16(f, ByteSum(f.data() + 1, f.size() - 1));
  return f;
}

std::optional<int32_t> NearestPm(double nm) {
  // The product rounded to double lands on the typed decimal's picometre or half of it
  // (1310.1235 * 1000 is exactly 1310123.5), so rounding it follows what was typed.
  const double pm = std::round(nm * 1000.0);
  // Both bounds are exact in double; NaN fails the test.
  if (!(pm >= -2147483648.0 && pm <= 2147483647.0)) return std::nullopt;
  // The range test must stay ahead of this cast, since converting a double that does not fit is
  // undefined.
  return static_cast<int32_t>(pm);
}

Bytes BuildSnfv() { return BuildFrame("SNFV", {0, 0}); }
Bytes BuildStat() { return BuildFrame("STAT", {0, 0}); }
Bytes BuildSref() { return BuildFrame("SREF", {}); }
Bytes BuildSwsp() { return BuildFrame("SWSP", {}); }
Bytes BuildLspw() { return BuildFrame("LSPW", {0, 0}); }
Bytes BuildLson() { return BuildFrame("LSON", {}); }
Bytes BuildLsof() { return BuildFrame("LSOF", {}); }
Bytes BuildGtwl() { return BuildFrame("GTWL", {}); }
Bytes BuildInfw() { return BuildFrame("INFW", {}); }

Bytes BuildGowlPm(int32_t targetPm) {
  Bytes p;
  // The unsigned cast keeps the bit pattern, so kPmOutOfRange goes out as 80 00 00 00.
  PutU32(p, static_cast<uint32_t>(targetPm));
  return BuildFrame("GOWL", p);
}

Bytes BuildUpwl(int32_t stepPm) {
  Bytes p;
  PutU16(p, static_cast<uint16_t>(static_cast<uint32_t>(stepPm) & 0xFFFF));
  return BuildFrame("UPWL", p);
}

Bytes BuildDnwl(int32_t stepPm) {
  Bytes p;
  PutU16(p, static_cast<uint16_t>(static_cast<uint32_t>(stepPm) & 0xFFFF));
  return BuildFrame("DNWL", p);
}

Bytes BuildSwst(const SweepSetup& s) {
  Bytes p;
  // The leading zero puts the mode in the low byte of the first word. The whole payload is 22
  // bytes, or 11 words.
  p.push_back(0);
  p.push_back(static_cast<uint8_t>(s.mode));
  PutU32(p, static_cast<uint32_t>(s.startPm));
  PutU32(p, static_cast<uint32_t>(s.stopPm));
  PutU32(p, static_cast<uint32_t>(s.stepPm));
  PutU16(p, static_cast<uint16_t>(static_cast<uint32_t>(s.cycles) & 0xFFFF));
  PutU16(p, s.speedNmPerS);
  PutU16(p, static_cast<uint16_t>(static_cast<uint32_t>(s.dwellMs) & 0xFFFF));
  PutU16(p, 0);
  return BuildFrame("SWST", p);
}

Bytes BuildDlfw(uint16_t pageIndex, const uint8_t* page) {
  Bytes p;
  // With 6 bytes ahead of the page the payload is 1030 bytes, and the frame 1039, matching
  // kDlfwFrameSize.
  p.reserve(6 + kPageSize);
  PutU32(p, 0);
  PutU16(p, pageIndex);
  p.insert(p.end(), page, page + kPageSize);
  return BuildFrame("DLFW", p);
}

SweepMode SweepModeOf(int32_t windowMode) {
  switch (windowMode) {
    case 1:
      return SweepMode::Continuous;
    case 2:
      return SweepMode::Stepped;
    default:
      return SweepMode::None;
  }
}

// Only a status word that arrived as payload: never the checksum of an empty answer.
uint16_t StatusWord(const uint8_t* f, std::size_t n) {
  // A missing status also reads as 0, so DecodeAnswer tests the length itself first.
  return n >= kHeaderSize + 2 + kChecksumSize ? GetU16(f + kHeaderSize) : 0;
}

uint16_t ReceivedChecksum(const uint8_t* f, std::size_t n) { return n >= 2 ? GetU16(f + n - 2) : 0; }

uint16_t ComputedChecksum(const uint8_t* f, std::size_t n) {
  if (n < 4) return 0;  // bytes 1..n-3 hold nothing
  // Three bytes are left out: the sync byte and the two of the checksum.
  return ByteSum(f + 1, n - 3);
}

bool ChecksumOk(const uint8_t* f, std::size_t n) {
  // Below two bytes both sides are 0 and match, so check the length before relying on this.
  return ComputedChecksum(f, n) == ReceivedChecksum(f, n);
}

std::string CodeOf(const uint8_t* f, std::size_t n) {
  if (n < 5) return {};
  return std::string(reinterpret_cast<const char*>(f + 1), 4);
}

uint16_t LengthField(const uint8_t* f, std::size_t n) { return n >= 7 ? GetU16(f + 5) : 0; }

std::string ToHex(const uint8_t* p, std::size_t n) {
  std::string s;
  s.reserve(n * 3);
  // Room for a space, two digits and the terminating zero.
  char buf[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", p[i]);
    s += buf;
  }
  return s;
}

}  // namespace deze
