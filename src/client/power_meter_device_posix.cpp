// A power meter's character device (POSIX): /dev/usbtmcN, or anything that takes a message
// by write() and gives the answer by read() (a pty in the tests).
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "client/power_meter.h"
#include "link/posix_write.h"

#if defined(__linux__)
#include <linux/usb/tmc.h>
#endif

namespace deze::client {

namespace {

class MeterCharDevice final : public Device {
 public:
  MeterCharDevice() {
    int p[2];
    if (pipe2(p, O_NONBLOCK | O_CLOEXEC) == 0) {
      m_wakeRead = p[0];
      m_wakeWrite = p[1];
    }
  }
  ~MeterCharDevice() override {
    RestoreAndClose();
    if (m_wakeRead >= 0) close(m_wakeRead);
    if (m_wakeWrite >= 0) close(m_wakeWrite);
  }

  bool Open(const std::string& path, OsError* err) override {
    m_fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0) {
      *err = MakeOsError(errno, path);
      return false;
    }
#if defined(USBTMC_IOCTL_SET_TIMEOUT)
    // The kernel's USB-TMC driver fetches an answer inside read() itself and poll() does not
    // report it: there, read() blocks, bounded by the driver's own time-out set here.
    uint32_t ms = static_cast<uint32_t>(kMeterAnswerWait.count());
    if (ioctl(m_fd, USBTMC_IOCTL_SET_TIMEOUT, &ms) == 0) {
      m_usbtmc = true;
      fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) & ~O_NONBLOCK);
    }
#endif
    return true;
  }
  bool Configure(const LinkSettings&, OsError*) override { return true; }
  bool SetDtr(bool) override { return true; }
  void Purge() override {}
  void RestoreAndClose() override {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
  }
  bool IsOpen() const override { return m_fd >= 0; }

  WaitResult Wait(int timeoutMs) override {
    if (m_usbtmc) return m_asked ? WaitResult::Readable : WaitResult::Timeout;
    const PollResult r = PollWithWake(m_fd, m_wakeRead, timeoutMs);
    if (r.result < 0) return errno == EINTR ? WaitResult::Woken : WaitResult::Error;
    if (r.revents & POLLIN) return WaitResult::Readable;
    if (r.revents & (POLLHUP | POLLERR | POLLNVAL)) return WaitResult::Hangup;
    return r.result == 0 ? WaitResult::Timeout : WaitResult::Woken;
  }
  void Wake() override {
    if (m_wakeWrite >= 0) {
      const char one = 1;
      [[maybe_unused]] const ssize_t n = write(m_wakeWrite, &one, 1);
    }
  }
  long ReadAvailable(uint8_t* buf, std::size_t n, OsError* err) override {
    // On USB-TMC a read() asks the meter: only once a message went out.
    if (m_usbtmc && !m_asked) return 0;
    const ssize_t got = read(m_fd, buf, n);
    if (got >= 0) {
      m_asked = false;
      return static_cast<long>(got);
    }
    if (errno == EAGAIN || errno == EINTR) return 0;
    *err = MakeOsError(errno, "read");
    if (m_usbtmc && errno == ETIMEDOUT) return 0;
    return -1;
  }
  bool WriteAll(const uint8_t* p, std::size_t n, int timeoutMs, OsError* err) override {
    const int e = WriteAllNonBlocking(m_fd, p, n, timeoutMs, false);
    if (e != 0) {
      *err = MakeOsError(e, "write");
      return false;
    }
    m_asked = true;
    return true;
  }

 private:
  int m_fd = -1;
  int m_wakeRead = -1;
  int m_wakeWrite = -1;
  bool m_usbtmc = false;
  bool m_asked = false;  // USB-TMC: a message went out and its answer was not read yet
};

}  // namespace

std::unique_ptr<Device> MakeMeterCharDevice() { return std::make_unique<MeterCharDevice>(); }

}  // namespace deze::client
