// A power meter's character device (Windows): USB-TMC meters are reached through the
// vendor's VISA there, which this program does not use; the open says so.
#include "client/power_meter.h"

namespace deze::client {

namespace {

class NoMeterCharDevice final : public Device {
 public:
  bool Open(const std::string& path, OsError* err) override {
    err->kind = LinkError::NotFound;
    err->text =
        path + ": a meter's character device is not available on Windows; use tcp://HOST:PORT";
    return false;
  }
  bool Configure(const LinkSettings&, OsError*) override { return true; }
  bool SetDtr(bool) override { return true; }
  void Purge() override {}
  void RestoreAndClose() override {}
  bool IsOpen() const override { return false; }
  WaitResult Wait(int) override { return WaitResult::Error; }
  void Wake() override {}
  long ReadAvailable(uint8_t*, std::size_t, OsError*) override { return -1; }
  bool WriteAll(const uint8_t*, std::size_t, int, OsError*) override { return false; }
};

}  // namespace

std::unique_ptr<Device> MakeMeterCharDevice() { return std::make_unique<NoMeterCharDevice>(); }

}  // namespace deze::client
