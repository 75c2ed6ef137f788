// Frame layout shared by requests and answers:
//   0xAA | 4 ASCII code letters | N (u16 BE, payload words) | 2N payload bytes | checksum (u16 BE)
// The checksum is the byte sum, modulo 65536, of everything between the sync byte and the checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace deze {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kSync = 0xAA;
constexpr std::size_t kHeaderSize = 7;        // sync, code, length field
constexpr std::size_t kChecksumSize = 2;
constexpr std::size_t kMaxRest = 10050;       // most bytes kept after an answer's header
constexpr std::size_t kMaxFrame = kHeaderSize + kMaxRest;
constexpr std::size_t kPageSize = 1024;       // firmware image page
constexpr int kMaxPages = 192;                // firmware image capacity, header page included
constexpr std::size_t kDlfwFrameSize = 1039;
constexpr int32_t kPmOutOfRange = INT32_MIN;  // the window's value for a wavelength out of range

// Sum of n bytes modulo 65536, each added as 0..255.
uint16_t ByteSum(const uint8_t* p, std::size_t n);

// Whole frame from a four-letter code and an even-sized payload.
Bytes BuildFrame(std::string_view code, const Bytes& payload);

// A typed wavelength in picometres, as every front-end but the window sends it: the nearest
// whole picometre, halves away from zero (1310.1235 nm is 1310124 pm). Empty when the value
// is not finite or its picometres do not fit a signed 32-bit field.
std::optional<int32_t> NearestPm(double nm);

// The fourteen requests.
Bytes BuildSnfv();
Bytes BuildStat();
Bytes BuildSref();
Bytes BuildSwsp();
Bytes BuildLspw();
Bytes BuildLson();
Bytes BuildLsof();
Bytes BuildGtwl();
Bytes BuildInfw();
Bytes BuildGowlPm(int32_t targetPm);
Bytes BuildUpwl(int32_t stepPm);  // low 16 bits of the step are sent
Bytes BuildDnwl(int32_t stepPm);

// The sweep mode byte of SWST, and the window's operation mode for a sweep.
enum class SweepMode : uint8_t { None = 0, Continuous = 1, Stepped = 2 };
// The window's mode field (0 manual, 1 continuous, 2 stepped) as a sweep mode; any other
// value is no sweep.
SweepMode SweepModeOf(int32_t windowMode);

struct SweepSetup {
  SweepMode mode = SweepMode::None;
  int32_t startPm = 0;
  int32_t stopPm = 0;
  int32_t stepPm = 0;
  int32_t cycles = 0;      // low 16 bits sent
  uint16_t speedNmPerS = 0;
  int32_t dwellMs = 0;     // low 16 bits sent
};
Bytes BuildSwst(const SweepSetup& s);

// page points to kPageSize bytes.
Bytes BuildDlfw(uint16_t pageIndex, const uint8_t* page);

// Reading answers (f points to n received bytes, n >= 0).
uint16_t StatusWord(const uint8_t* f, std::size_t n);        // frame bytes 7-8, 0 if no payload
uint16_t ReceivedChecksum(const uint8_t* f, std::size_t n);  // last two bytes
uint16_t ComputedChecksum(const uint8_t* f, std::size_t n);  // sum of bytes 1..n-3
bool ChecksumOk(const uint8_t* f, std::size_t n);
std::string CodeOf(const uint8_t* f, std::size_t n);         // bytes 1-4, "" if short
uint16_t LengthField(const uint8_t* f, std::size_t n);       // bytes 5-6

// Big-endian helpers.
inline void PutU16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v & 0xFF));
}
inline void PutU32(Bytes& b, uint32_t v) {
  PutU16(b, static_cast<uint16_t>(v >> 16));
  PutU16(b, static_cast<uint16_t>(v & 0xFFFF));
}
inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t GetU32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// "AA 47 54 ..." for logs and traces.
std::string ToHex(const uint8_t* p, std::size_t n);
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

}  // namespace deze
