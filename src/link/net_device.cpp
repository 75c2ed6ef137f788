#include "link/net_device.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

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

// A name lookup that may outlive its caller: the resolver cannot be stopped, so a caller
// that gives up leaves the lookup to finish on its own thread, which frees the result.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  int sysErrno = 0;
  addrinfo* list = nullptr;
  ~Lookup() {
    if (list) freeaddrinfo(list);
  }
};

// getaddrinfo() with a deadline: 0 with *list set, a getaddrinfo() code, or EAI_AGAIN with
// *timedOut set when the resolver did not answer in time.
int ResolveWithin(const std::string& host, const std::string& service, Clock::time_point deadline,
                  addrinfo** list, bool* timedOut) {
  *timedOut = false;
  auto lookup = std::make_shared<Lookup>();
  auto run = [lookup, host, service] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    const int e = errno;
    {
      std::lock_guard<std::mutex> lock(lookup->mu);
      lookup->rc = rc;
      lookup->sysErrno = e;
      lookup->list = found;
      lookup->done = true;
    }
    lookup->cv.notify_all();
  };
  try {
    std::thread(run).detach();
  } catch (const std::system_error&) {
    run();  // no thread to spare: look up here, without the deadline
  }
  std::unique_lock<std::mutex> lock(lookup->mu);
  if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    *timedOut = true;
    return EAI_AGAIN;
  }
  *list = std::exchange(lookup->list, nullptr);
  errno = lookup->sysErrno;
  return lookup->rc;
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
  // The name lookup is part of the connection attempt and shares its time limit.
  const auto deadline = Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
  addrinfo* list = nullptr;
  bool lookupTimedOut = false;
  if (const int g = ResolveWithin(a.host, std::to_string(a.port), deadline, &list, &lookupTimedOut);
      g != 0) {
    const std::string detail =
        lookupTimedOut
            ? ""
            : " (" + std::string(g == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(g)) + ")";
    const std::string within = lookupTimedOut
                                   ? " within " + std::to_string(kConnectTimeoutMs / 1000) +
                                         " s (the name server did not answer)"
                                   : "";
    *err = ComposeOsError(LinkError::NotFound, 0,
                          path + ": host '" + a.host + "' not found" + within + detail, "");
    return false;
  }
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
  {
    std::lock_guard<std::mutex> lock(m_replyMutex);
    m_replies.clear();
  }
  m_refusal = RefusalWatch();
  m_ended = false;
  if (!OnConnected(err)) {
    RestoreAndClose();
    return false;
  }
  return true;
}

void NetDevice::Purge() {
  {
    std::lock_guard<std::mutex> lock(m_readMutex);
    m_pending.clear();
    for (std::size_t taken = 0; taken < kMaxReadBytes;) {
      const long r = ReadSome();
      m_pending.clear();
      if (r <= 0) break;
      taken += static_cast<std::size_t>(r);
    }
  }
  FlushReplies(true);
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
    std::size_t drained = 0;
    for (int left; (left = MsLeft(deadline)) > 0 && drained < kMaxCloseDrainBytes;) {
      pollfd pf{m_fd, POLLIN, 0};
      if (poll(&pf, 1, left) <= 0) break;
      const ssize_t r = recv(m_fd, sink, sizeof sink, MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) break;
      if (r > 0) drained += static_cast<std::size_t>(r);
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

long NetDevice::ReadSome() {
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
  if (!reply.empty()) {
    // Sent later, outside the read lock: a server that does not read must not hold it.
    std::lock_guard<std::mutex> lock(m_replyMutex);
    if (m_replies.size() + reply.size() <= kMaxQueuedReplyBytes)
      m_replies.insert(m_replies.end(), reply.begin(), reply.end());
  }
  m_refusal.Take(data.data(), data.size(), &m_pending);
  return r;
}

long NetDevice::ReadAvailable(uint8_t* buf, std::size_t n, OsError* err) {
  long result = 0;
  {
    std::lock_guard<std::mutex> lock(m_readMutex);
    // Telnet commands decode to no data: read on for data, but only so far.
    for (std::size_t taken = 0; m_pending.empty() && taken < kMaxReadBytes;) {
      const long r = ReadSome();
      if (r == 0) break;
      if (r < 0) {
        *err = m_endError;
        result = -1;
        break;
      }
      taken += static_cast<std::size_t>(r);
    }
    if (result == 0 && !m_pending.empty()) {
      const std::size_t k = std::min(n, m_pending.size());
      std::copy_n(m_pending.begin(), k, buf);
      m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<long>(k));
      result = static_cast<long>(k);
    }
  }
  FlushReplies(false);  // the receive thread does not wait behind a driver's write
  return result;
}

void NetDevice::FlushReplies(bool mayWait) {
  std::unique_lock<std::mutex> lock(m_writeMutex, std::defer_lock);
  if (mayWait) {
    lock.lock();
  } else if (!lock.try_lock()) {
    return;
  }
  FlushRepliesLocked();
}

void NetDevice::FlushRepliesLocked() {
  std::vector<uint8_t> owed;
  {
    std::lock_guard<std::mutex> lock(m_replyMutex);
    owed = m_replies;
  }
  if (owed.empty() || m_fd < 0) return;
  // Bytes in the socket that the server has not taken yet (0 where that cannot be told).
  int unsent = 0;
  if (ioctl(m_fd, TIOCOUTQ, &unsent) != 0) unsent = 0;
  const std::size_t room = static_cast<std::size_t>(std::max(0, kMaxUnsentReplyBytes - unsent));
  const std::size_t allowed = std::min(owed.size(), room);
  std::size_t sent = 0;
  while (sent < allowed) {
    const ssize_t w = send(m_fd, owed.data() + sent, allowed - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w > 0) {
      sent += static_cast<std::size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // full (the rest goes later) or failed (shows as the end at the next read)
    }
  }
  // Only a flush (under the write lock) removes replies, so the first `sent` are these.
  std::lock_guard<std::mutex> lock(m_replyMutex);
  m_replies.erase(m_replies.begin(), m_replies.begin() + static_cast<long>(sent));
}

bool NetDevice::PumpUntil(const std::function<bool()>& done, int timeoutMs, OsError* err) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    const int left = MsLeft(deadline);
    if (left <= 0) return true;
    pollfd pf{m_fd, POLLIN, 0};
    const int r = poll(&pf, 1, left);
    if (r < 0 && errno != EINTR) break;
    {
      std::lock_guard<std::mutex> lock(m_readMutex);
      if (r > 0 && ReadSome() < 0) {
        *err = m_endError;
        return false;
      }
      if (m_pending.size() > kMaxPendingBytes)
        m_pending.erase(m_pending.begin(), m_pending.end() - static_cast<long>(kMaxPendingBytes));
    }
    FlushReplies(true);
  }
  return true;
}

bool NetDevice::SendRaw(const std::vector<uint8_t>& bytes, int timeoutMs, OsError* err) {
  std::lock_guard<std::mutex> lock(m_writeMutex);
  FlushRepliesLocked();  // replies first: they answer what came before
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
  for (int i = 0; lock.owns_lock() && i < 16 && ReadSome() >= 0; ++i) {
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
