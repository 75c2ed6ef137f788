/*
 * Sorts an address by its form: a network URL must parse and be tcp, and other text must start
 * with a slash. The result is copied out only after these checks, so a refusal leaves the caller's
 * value unchanged.
 */
#include "ops/meter_address.h"

#include "link/port_names.h"

namespace deze {

bool ParseMeterAddress(const std::string& text, MeterAddress* out, std::string* error) {
  if (text.empty()) {
    *error = "a power meter's address is tcp://HOST:PORT or a device path such as /dev/usbtmc0";
    return false;
  }
  MeterAddress a;
  a.text = text;
  if (IsNetUrl(text)) {
    NetAddress net;
    // The parsed parts serve this check only; the result keeps the text.
    if (!ParseNetUrl(text, &net, error)) return false;
    if (net.kind != NetAddress::Kind::Tcp) {
      *error = text + ": a power meter is reached at tcp://HOST:PORT (a raw SCPI socket)";
      return false;
    }
    a.kind = MeterAddress::Kind::Tcp;
  } else {
    if (text.front() != '/') {
      *error = text + ": a power meter's device is a full path such as /dev/usbtmc0";
      return false;
    }
    a.kind = MeterAddress::Kind::Device;
  }
  *out = a;
  return true;
}

}  // namespace deze
