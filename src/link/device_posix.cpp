// POSIX serial device: termios, flock for exclusive use, poll() with a wake-up pipe.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "link/baud.h"
#include "link/device.h"
#include "link/modem_lines.h"
#include "link/posix_write.h"

namespace deze {

namespace {
// Takes the bits by value because the ioctl wants a pointer to them.
int ModemLineIoctl(int fd, unsigned long request, int bits) { return ioctl(fd, request, &bits); }
ModemLineCall g_modemLineCall = &ModemLineIoctl;
}  // namespace

// A null call puts the real ioctl back.
void SetModemLineCallForTest(ModemLineCall call) {
  g_modemLineCall = call ? call : &ModemLineIoctl;
}

// Sorts errno into the kinds callers branch on; a code with no case stays Io. EBUSY, for example,
// becomes InUse, while EIO becomes Gone because a terminal reports a hang-up that way.
OsError MakeOsError(int code, const std::string& what) {
  LinkError kind = LinkError::Io;
  switch (code) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      kind = LinkError::NotFound;
      break;
    case EACCES:
    case EPERM:
      kind = LinkError::PermissionDenied;
      break;
    case EBUSY:
    case EWOULDBLOCK:
      kind = LinkError::InUse;
      break;
    case EINVAL:
    case ENOTTY:
      kind = LinkError::BadSettings;
      break;
    case ECONNREFUSED:  // network ports: nothing listens there
    case EHOSTUNREACH:
    case ENETUNREACH:
      kind = LinkError::NotFound;
      break;
    case EIO:
    case EPIPE:
    case ECONNRESET:
      kind = LinkError::Gone;
      break;
    case ETIMEDOUT:
      kind = LinkError::TimedOut;
      break;
    default:
      break;
  }
  OsError e = ComposeOsError(kind, code, what, code ? std::strerror(code) : "");
  if (kind == LinkError::PermissionDenied)
    e.text += " (add your user to the 'dialout' group and log in again)";
  return e;
}

namespace {

// Returns 0 when no B constant matches, as for 14400. Zero is also B0, which means hang up, so
// Configure tests for it before setting a speed.
speed_t StandardSpeed(int baud) {
  struct Row {
    int baud;
    speed_t code;
  };
  static const Row rows[] = {
      {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},
      {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
      {230400, B230400},
#ifdef B460800
      {460800, B460800},
#endif
#ifdef B921600
      {921600, B921600},
#endif
  };
  for (const Row& r : rows)
    if (r.baud == baud) return r.code;
  return 0;
}

// Open fills m_saved and m_fd, Configure builds on the saved settings, and RestoreAndClose puts
// them back. The wake pipe belongs to the object, not to one open, so it outlives a close.
class PosixDevice final : public Device {
 public:
  PosixDevice() {
    int p[2];
    if (pipe(p) == 0) {
      for (int fd : p) {
        // Non-blocking, so that Wake() returns at once even when the pipe is full.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
      m_wakeRead = p[0];
      m_wakeWrite = p[1];
    }
  }
  ~PosixDevice() override {
    RestoreAndClose();
    if (m_wakeRead >= 0) close(m_wakeRead);
    if (m_wakeWrite >= 0) close(m_wakeWrite);
  }

  bool Open(const std::string& path, OsError* err) override {
    if (path.empty()) {
      *err = MakeOsError(ENOENT, "no device name");
      return false;
    }
    // O_NONBLOCK keeps the open from waiting for carrier and later lets ReadAvailable return at
    // once; O_NOCTTY keeps the port from becoming the process's controlling terminal.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      *err = MakeOsError(errno, path);
      return false;
    }
    // TIOCEXCL does not stop root; the lock does.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      *err = MakeOsError(errno == EWOULDBLOCK ? EBUSY : errno, path);
      ::close(fd);
      return false;
    }
    if (tcgetattr(fd, &m_saved) != 0) {
      *err = MakeOsError(errno, path + " is not a serial device");
      ::close(fd);
      return false;
    }
    ioctl(fd, TIOCEXCL);
    // Set only after the lock and the settings were obtained, so a failed Open leaves the device
    // closed and RestoreAndClose has nothing to undo.
    m_fd = fd;
    m_path = path;
    return true;
  }

  bool Configure(const LinkSettings& s, OsError* err) override {
    // Starts from the settings saved at open, not the current ones, so a second Configure inherits
    // nothing from the first.
    termios t = m_saved;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    // CSIZE is a field, not a flag: cfmakeraw left CS8 in it, and OR-ing CS7 onto that would still
    // read as CS8.
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
#ifdef CMSPAR
    t.c_cflag &= ~CMSPAR;
#endif
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    switch (s.dataBits) {
      case 5: t.c_cflag |= CS5; break;
      case 6: t.c_cflag |= CS6; break;
      case 7: t.c_cflag |= CS7; break;
      case 8: t.c_cflag |= CS8; break;
      default:
        *err = MakeOsError(EINVAL, m_path + ": unsupported data width");
        return false;
    }
    switch (s.parity) {
      case Parity::None: break;
      case Parity::Odd: t.c_cflag |= PARENB | PARODD; break;
      case Parity::Even: t.c_cflag |= PARENB; break;
#ifdef CMSPAR
      // CMSPAR turns odd parity into mark and even into space, hence PARODD here and not below.
      case Parity::Mark: t.c_cflag |= PARENB | PARODD | CMSPAR; break;
      case Parity::Space: t.c_cflag |= PARENB | CMSPAR; break;
#endif
      default:
        *err = MakeOsError(EINVAL, m_path + ": unsupported parity");
        return false;
    }
    if (s.stopBits != StopBits::One) t.c_cflag |= CSTOPB;  // POSIX has no 1.5: two stop bits
    switch (s.flowControl) {
      case FlowControl::XonXoff: t.c_iflag |= IXON | IXOFF; break;
      case FlowControl::RtsCts: t.c_cflag |= CRTSCTS; break;
      case FlowControl::Both: t.c_iflag |= IXON | IXOFF; t.c_cflag |= CRTSCTS; break;
      default: break;  // none; DTR/DSR handshake has no termios equivalent
    }
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (const speed_t b = StandardSpeed(s.baudRate); b != 0) {
      cfsetispeed(&t, b);
      cfsetospeed(&t, b);
    }
    if (tcsetattr(m_fd, TCSANOW, &t) != 0) {
      *err = MakeOsError(errno, m_path);
      return false;
    }
    // The open raised RTS. Without hardware flow control nobody drives it: off with none,
    // on with XON/XOFF and DTR/DSR, as the Windows driver leaves it.
    if (s.flowControl == FlowControl::None) {
      SetModemLine(TIOCM_RTS, false);
    } else if (s.flowControl == FlowControl::XonXoff || s.flowControl == FlowControl::DtrDsr) {
      SetModemLine(TIOCM_RTS, true);
    }
    // An arbitrary rate has to follow tcsetattr: SetBaudRate reads the settings back and changes
    // only the speed, whereas a later tcsetattr would overwrite it with t's. For 115200 the work
    // is done here.
    if (StandardSpeed(s.baudRate) != 0) return true;
    // Rates without a B constant (14400) go through the OS's arbitrary-rate call.
    if (const int e = SetBaudRate(m_fd, s.baudRate); e != 0) {
      *err = MakeOsError(e, m_path + ": baud rate " + std::to_string(s.baudRate));
      return false;
    }
    return true;
  }

  bool SetDtr(bool on) override { return SetModemLine(TIOCM_DTR, on); }

  bool SetModemLine(int bit, bool on) {
    // TIOCMBIS and TIOCMBIC touch only the given bit, so changing RTS leaves DTR alone.
    if (g_modemLineCall(m_fd, on ? TIOCMBIS : TIOCMBIC, bit) == 0) return true;
    return errno == ENOTTY || errno == EINVAL;  // no modem lines (a pty): not an error
  }

  void Purge() override {
    if (m_fd >= 0) tcflush(m_fd, TCIOFLUSH);
  }

  // Does nothing on a closed device, so the destructor may run it after an explicit close. Results
  // go unchecked: even if the port has vanished, the descriptor must still be released.
  void RestoreAndClose() override {
    if (m_fd < 0) return;
    tcsetattr(m_fd, TCSANOW, &m_saved);
    SetDtr(false);
    // Drops unsent bytes, which close could otherwise wait to drain.
    tcflush(m_fd, TCIOFLUSH);
    ioctl(m_fd, TIOCNXCL);
    flock(m_fd, LOCK_UN);
    ::close(m_fd);
    m_fd = -1;
  }

  bool IsOpen() const override { return m_fd >= 0; }

  WaitResult Wait(int timeoutMs) override {
    const PollResult p = PollWithWake(m_fd, m_wakeRead, timeoutMs);
    if (p.result < 0) return errno == EINTR ? WaitResult::Woken : WaitResult::Error;
    if (p.result == 0) return WaitResult::Timeout;
    // Tested before POLLIN: a hang-up that arrives with unread bytes is reported as Hangup.
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return WaitResult::Hangup;
    if (p.revents & POLLIN) return WaitResult::Readable;
    // No event on the device itself, so the wake pipe ended the poll.
    return WaitResult::Woken;
  }

  void Wake() override {
    const char one = 1;
    // A failed write on a full pipe loses nothing, since the bytes already there wake the poll.
    [[maybe_unused]] ssize_t w = write(m_wakeWrite, &one, 1);
  }

  long ReadAvailable(uint8_t* buf, std::size_t n, OsError* err) override {
    for (;;) {
      const ssize_t r = read(m_fd, buf, n);
      if (r > 0) return static_cast<long>(r);
      // With VMIN = VTIME = 0 a terminal returns 0 for "nothing now"; a hang-up shows as
      // POLLHUP or EIO instead.
      if (r == 0) return 0;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      *err = MakeOsError(errno, m_path);
      return -1;
    }
  }

  // The errno picks both kind and text: ETIMEDOUT gives TimedOut, EIO gives Gone.
  bool WriteAll(const uint8_t* p, std::size_t n, int timeoutMs, OsError* err) override {
    const int e = WriteAllNonBlocking(m_fd, p, n, timeoutMs, false);
    if (e == 0) return true;
    *err = MakeOsError(e, e == ETIMEDOUT ? m_path + ": write"
                          : e == EIO     ? m_path + ": device hung up"
                                         : m_path);
    return false;
  }

 private:
  int m_fd = -1;
  int m_wakeRead = -1;
  int m_wakeWrite = -1;
  termios m_saved{};
  std::string m_path;
};

}  // namespace

std::unique_ptr<Device> MakeDevice() { return std::make_unique<PosixDevice>(); }

}  // namespace deze
