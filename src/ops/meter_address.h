// A power meter's address as the operator writes it: a raw SCPI socket (tcp://HOST:PORT) or
// a device path (/dev/usbtmc0). Parsed here, below the meter client, so that the window's
// own logic checks its address field without the client.
#pragma once

#include <string>

namespace deze {

struct MeterAddress {
  enum class Kind { Tcp, Device };
  Kind kind = Kind::Tcp;
  std::string text;  // as the operator wrote it: the URL or the device path
};
// "tcp://HOST:PORT" or a device path ("/dev/usbtmc0"). False with *error set otherwise.
bool ParseMeterAddress(const std::string& text, MeterAddress* out, std::string* error);

}  // namespace deze
