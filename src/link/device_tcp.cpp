// tcp://HOST:PORT: the unit's serial line as a raw byte stream (a serial device server in
// raw mode, ser2net's tcp accepter). The line settings are the server's business.
#include "link/net_device.h"

namespace deze {

namespace {

class TcpDevice final : public NetDevice {};

}  // namespace

std::unique_ptr<Device> MakeTcpDevice() { return std::make_unique<TcpDevice>(); }

}  // namespace deze
