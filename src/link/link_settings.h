#pragma once

#include <cstdint>
#include <string>

namespace deze {

// Line codes, with the values the platform's serial API and the settings dialog's rows use.
// A value outside the list can be held (a dialog with no row chosen gives one); the
// devices refuse it, apart from flow control, where anything else means none.
enum class Parity : uint8_t { None = 0, Odd = 1, Even = 2, Mark = 3, Space = 4 };
enum class StopBits : uint8_t { One = 0, OneAndHalf = 1, Two = 2 };
enum class FlowControl : int32_t { None = 0, XonXoff = 1, DtrDsr = 2, RtsCts = 3, Both = 4 };

// Serial line settings.
struct LinkSettings {
  int32_t portIndex = 3;  // 0-based; COM number = index + 1
  int32_t baudRate = 115200;
  uint8_t dataBits = 8;
  Parity parity = Parity::None;
  StopBits stopBits = StopBits::One;
  FlowControl flowControl = FlowControl::None;
  // When not empty, the device at this path is opened instead of the COM name
  // (command-line use: /dev/ttyUSB0 and the like).
  std::string path;
};

// "\\.\COM<n>" for index >= 0 (n = index + 1), "COM4" for a negative index.
std::string ComDeviceName(int32_t portIndex);

}  // namespace deze
