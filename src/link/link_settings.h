#pragma once

#include <cstdint>
#include <string>

namespace deze {

// Serial line settings. parity: 0 none, 1 odd, 2 even, 3 mark, 4 space.
// stopBits: 0 one, 1 one and a half, 2 two. flowControl: 0 none, 1 XON/XOFF,
// 2 DTR/DSR, 3 RTS/CTS, 4 both.
struct LinkSettings {
  int32_t portIndex = 3;  // 0-based; COM number = index + 1
  int32_t baudRate = 115200;
  uint8_t dataBits = 8;
  uint8_t parity = 0;
  uint8_t stopBits = 0;
  int32_t flowControl = 0;
  // When not empty, the device at this path is opened instead of the COM name
  // (command-line use: /dev/ttyUSB0 and the like).
  std::string path;
};

// "\\.\COM<n>" for index >= 0 (n = index + 1), "COM4" for a negative index.
std::string ComDeviceName(int32_t portIndex);

}  // namespace deze
