#include "link/net_device.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "link/port_names.h"
#include "link/posix_write.h"

namespace deze {

namespace {

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<long long>(0, left));
}

void SetNonBlocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Connects to one address within the deadline; the socket, or -1 with errno set.
int ConnectOne(const addrinfo* ai, Clock::time_point deadline) {
  const int fd =
      socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return -1;
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      const int e = errno;
      close(fd);
      errno = e;
      return -1;
    }
    pollfd pf{fd, POLLOUT, 0};
    int r = 0;
    while ((r = poll(&pf, 1, MsLeft(deadline))) < 0 && errno == EINTR) {
    }
    int soError = r == 0 ? ETIMEDOUT : 0;
    socklen_t len = sizeof soError;
    if (r > 0) getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
    if (r < 0) soError = errno;
    if (soError != 0) {
      close(fd);
      errno = soError;
      return -1;
    }
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // requests are small
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  return fd;
}

}  // namespace

NetDevice::NetDevice() {
  int p[2];
  if (pipe(p) == 0) {
    for (int fd : p) SetNonBlocking(fd);
    m_wakeRead = p[0];
    m_wakeWrite = p[1];
  }
}

NetDevice::~NetDevice() {
  if (m_fd >= 0) close(m_fd);
  if (m_wakeRead >= 0) close(m_wakeRead);
  if (m_wakeWrite >= 0) close(m_wakeWrite);
}

bool NetDevice::Open(const std::string& path, OsError* err) {
  // A server lets go of its serial device a little after the connection that held it has
  // closed, so a port closed and opened again at once (a new baud rate, another of the
  // server's ports on the same device) can find it still "in use": ask again, briefly.
  const auto until = Clock::now() + std::chrono::milliseconds(kInUseRetryMs);
  for (;;) {
    if (OpenOnce(path, err)) return true;
    if (err->kind != LinkError::InUse || Clock::now() >= until) return false;
    pollfd none{m_wakeRead, 0, 0};
    poll(&none, 1, kInUseRetryStepMs);
  }
}

bool NetDevice::OpenOnce(const std::string& path, OsError* err) {
  NetAddress a;
  std::string why;
  if (!ParseNetUrl(path, &a, &why)) {
    *err = ComposeOsError(LinkError::NotFound, 0, why, "");
    return false;
  }
  m_url = path;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(a.port);
  if (const int g = getaddrinfo(a.host.c_str(), service.c_str(), &hints, &list); g != 0) {
    const std::string detail = g == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(g);
    *err = ComposeOsError(LinkError::NotFound, 0,
                          path + ": host '" + a.host + "' not found (" + detail + ")", "");
    return false;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
  int lastErrno = ETIMEDOUT;
  for (const addrinfo* ai = list; ai && m_fd < 0; ai = ai->ai_next) {
    m_fd = ConnectOne(ai, deadline);
    if (m_fd < 0) lastErrno = errno;
  }
  freeaddrinfo(list);
  if (m_fd < 0) {
    *err = MakeOsError(lastErrno, path);
    if (lastErrno == ETIMEDOUT)
      err->text =
          path + ": no connection within " + std::to_string(kConnectTimeoutMs / 1000) + " s";
    return false;
  }
  m_pending.clear();
  m_refusal = RefusalWatch();
  m_ended = false;
  if (!OnConnected(err)) {
    RestoreAndClose();
    return false;
  }
  return true;
}

void NetDevice::Purge() {
  std::lock_guard<std::mutex> lock(m_readMutex);
  m_pending.clear();
  while (ReadSome() > 0) m_pending.clear();
}

void NetDevice::RestoreAndClose() {
  if (m_fd < 0) return;
  if (!m_ended) {
    OnClosing();
    // Leave only once the server has let go: it releases its serial device before it
    // closes its side, and a port opened again at once would otherwise find it in use.
    shutdown(m_fd, SHUT_WR);
    const auto deadline = Clock::now() + std::chrono::milliseconds(kCloseWaitMs);
    uint8_t sink[4096];
    for (int left; (left = MsLeft(deadline)) > 0;) {
      pollfd pf{m_fd, POLLIN, 0};
      if (poll(&pf, 1, left) <= 0) break;
      const ssize_t r = recv(m_fd, sink, sizeof sink, MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
  }
  close(m_fd);
  m_fd = -1;
}

Device::WaitResult NetDevice::Wait(int timeoutMs) {
  {
    std::lock_guard<std::mutex> lock(m_readMutex);
    if (!m_pending.empty()) return WaitResult::Readable;
    if (m_ended) return WaitResult::Hangup;
  }
  const PollResult p = PollWithWake(m_fd, m_wakeRead, timeoutMs);
  if (p.result < 0) return errno == EINTR ? WaitResult::Woken : WaitResult::Error;
  if (p.result == 0) return WaitResult::Timeout;
  // An ended connection reads as POLLIN with nothing to read: ReadAvailable tells.
  if (p.revents & POLLIN) return WaitResult::Readable;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return WaitResult::Hangup;
  return WaitResult::Woken;
}

void NetDevice::Wake() {
  const char one = 1;
  [[maybe_unused]] ssize_t w = write(m_wakeWrite, &one, 1);
}

void NetDevice::Decode(const uint8_t* p, std::size_t n, std::vector<uint8_t>* data,
                       std::vector<uint8_t>*) {
  data->insert(data->end(), p, p + n);
}

void NetDevice::Encode(const uint8_t* p, std::size_t n, std::vector<uint8_t>* out) {
  out->insert(out->end(), p, p + n);
}

OsError NetDevice::EndError() const {
  switch (m_refusal.Refusal()) {
    case RefusalWatch::Kind::InUse:
      return ComposeOsError(LinkError::InUse, 0,
                            m_url + ": in use: the server refused (\"" + m_refusal.Text() + "\")",
                            "");
    case RefusalWatch::Kind::CannotOpen:
      return ComposeOsError(
          LinkError::NotFound, 0,
          m_url + ": the server cannot open its serial port (\"" + m_refusal.Text() + "\")", "");
    default:
      return ComposeOsError(LinkError::Gone, 0, m_url + ": the server closed the connection", "");
  }
}

long NetDevice::ReadSome(bool sendReplies) {
  if (m_ended || m_fd < 0) return -1;
  uint8_t raw[4096];
  ssize_t r = 0;
  while ((r = recv(m_fd, raw, sizeof raw, MSG_DONTWAIT)) < 0 && errno == EINTR) {
  }
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  if (r <= 0) {
    const int code = r < 0 ? errno : 0;
    m_ended = true;
    // A reset after a refusal (our bytes met the closed socket) is still that refusal.
    if (r == 0 || m_refusal.Refusal() != RefusalWatch::Kind::None) {
      m_endError = EndError();
    } else {
      m_endError = MakeOsError(code, m_url);
      m_endError.kind = LinkError::Gone;
    }
    return -1;
  }
  std::vector<uint8_t> data, reply;
  Decode(raw, static_cast<std::size_t>(r), &data, &reply);
  if (!reply.empty() && sendReplies) {
    OsError ignored;  // a failed reply shows as the connection's end at the next read
    SendRaw(reply, 1000, &ignored);
  }
  m_refusal.Take(data.data(), data.size(), &m_pending);
  return r;
}

long NetDevice::ReadAvailable(uint8_t* buf, std::size_t n, OsError* err) {
  std::lock_guard<std::mutex> lock(m_readMutex);
  while (m_pending.empty()) {
    const long r = ReadSome();
    if (r == 0) return 0;
    if (r < 0) {
      *err = m_endError;
      return -1;
    }
  }
  const std::size_t k = std::min(n, m_pending.size());
  std::copy_n(m_pending.begin(), k, buf);
  m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<long>(k));
  return static_cast<long>(k);
}

bool NetDevice::PumpUntil(const std::function<bool()>& done, int timeoutMs, OsError* err) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    const int left = MsLeft(deadline);
    if (left <= 0) return true;
    pollfd pf{m_fd, POLLIN, 0};
    const int r = poll(&pf, 1, left);
    if (r < 0 && errno != EINTR) break;
    std::lock_guard<std::mutex> lock(m_readMutex);
    if (r > 0 && ReadSome() < 0) {
      *err = m_endError;
      return false;
    }
  }
  return true;
}

bool NetDevice::SendRaw(const std::vector<uint8_t>& bytes, int timeoutMs, OsError* err) {
  std::lock_guard<std::mutex> lock(m_writeMutex);
  return SendLocked(bytes.data(), bytes.size(), timeoutMs, err);
}

bool NetDevice::WriteAll(const uint8_t* p, std::size_t n, int timeoutMs, OsError* err) {
  std::vector<uint8_t> out;
  Encode(p, n, &out);
  return SendRaw(out, timeoutMs, err);
}

OsError NetDevice::SendError(int code) {
  // A server that refused us may have closed before our write: its words say why. Read
  // only when no one else is reading (the receive side may be waiting for this very lock).
  std::unique_lock<std::mutex> lock(m_readMutex, std::try_to_lock);
  for (int i = 0; lock.owns_lock() && i < 16 && ReadSome(false) >= 0; ++i) {
  }
  if (lock.owns_lock() && m_refusal.Refusal() != RefusalWatch::Kind::None) return EndError();
  OsError e = MakeOsError(code, m_url);
  e.kind = LinkError::Gone;
  return e;
}

bool NetDevice::SendLocked(const uint8_t* p, std::size_t n, int timeoutMs, OsError* err) {
  const int e = WriteAllNonBlocking(m_fd, p, n, timeoutMs, true);
  if (e == 0) return true;
  *err = e == ETIMEDOUT ? MakeOsError(e, m_url + ": write") : SendError(e);
  return false;
}

std::unique_ptr<Device> MakeDeviceFor(const std::string& target) {
  if (!IsNetUrl(target)) return MakeDevice();
  NetAddress a;
  std::string ignored;  // a malformed URL is reported by the device's open
  if (ParseNetUrl(target, &a, &ignored) && a.kind == NetAddress::Kind::Rfc2217)
    return MakeRfc2217Device();
  return MakeTcpDevice();
}

}  // namespace deze
