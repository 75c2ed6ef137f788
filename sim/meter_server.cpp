/*
 * Answers text lines over TCP from one thread. Start opens the listening socket and a wake pipe,
 * hands over the model and the light function, and launches Run, which loops over poll until Stop
 * writes to the pipe and joins. Received bytes gather per client until a newline, then the line
 * goes through the one model that the clients share. Its answer waits in that client's queue until
 * due, then moves to the unsent bytes, which go out as the socket takes them.
 */
#include "meter_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <vector>

namespace deze::sim {

namespace {

using Clock = std::chrono::steady_clock;

// A connection beyond this is accepted and closed at once; left in the backlog, it would make poll
// return again and again.
constexpr std::size_t kMaxClients = 8;

struct Pending {
  Clock::time_point due;
  std::string bytes;
};

struct Client {
  int fd = -1;
  std::string input;
  std::deque<Pending> answers;  // in order; a late one holds back those after it
  std::string unsent;
};

bool ParseListen(const std::string& text, sockaddr_in* out, std::string* error) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) {
    *error = "--meter-listen takes IPV4:PORT, such as 127.0.0.1:5025";
    return false;
  }
  const std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  int p = -1;
  const auto r = std::from_chars(port.data(), port.data() + port.size(), p);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // from_chars stops at the first character it cannot use, so the end pointer must be checked too:
  // "5025x" parses as 5025 but stops short of the end.
  if (r.ec != std::errc() || r.ptr != port.data() + port.size() || p < 0 || p > 65535 ||
      inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    *error = "--meter-listen: '" + text + "' is not IPV4:PORT";
    return false;
  }
  a.sin_port = htons(static_cast<uint16_t>(p));
  *out = a;
  return true;
}

}  // namespace

bool MeterServer::Start(const std::string& listen, MeterConfig config, LightSource light,
                        std::string* error) {
  sockaddr_in a{};
  if (!ParseListen(listen, &a, error)) return false;
  m_listenFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (m_listenFd < 0 || setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(m_listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(m_listenFd, 4) != 0 || pipe2(m_wake, O_NONBLOCK | O_CLOEXEC) != 0) {
    *error = "--meter-listen " + listen + ": " + std::strerror(errno);
    Stop();
    return false;
  }
  socklen_t len = sizeof a;
  // Port 0 lets the kernel choose, so the real port is read back from the bound socket.
  getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&a), &len);
  m_port = ntohs(a.sin_port);
  m_model = PowerMeterModel(std::move(config));
  m_light = std::move(light);
  // Started last: the thread uses the model, the light function and the descriptors without a
  // lock.
  m_thread = std::thread([this] { Run(); });
  return true;
}

void MeterServer::Stop() {
  if (m_thread.joinable()) {
    const char one = 1;
    // The byte stays in the pipe until poll looks, so a stop requested between two polls is not
    // lost.
    [[maybe_unused]] const ssize_t n = write(m_wake[1], &one, 1);
    m_thread.join();
  }
  // Setting -1 lets Stop run again, as the destructor does, and lets a failed Start close just
  // what it had opened.
  for (int* fd : {&m_listenFd, &m_wake[0], &m_wake[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void MeterServer::Run() {
  std::vector<Client> clients;
  const auto drop = [&](std::size_t i) {
    close(clients[i].fd);
    clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
  };
  while (true) {
    // Answers that fell due go to their client's output.
    const auto now = Clock::now();
    // With no answer queued, poll waits without a time limit.
    int timeoutMs = -1;
    for (Client& c : clients) {
      while (!c.answers.empty() && c.answers.front().due <= now) {
        c.unsent += c.answers.front().bytes;
        c.answers.pop_front();
      }
      if (!c.answers.empty()) {
        // Rounded up: with 0.4 ms left, a timeout of 0 would make the loop spin until the answer
        // falls due.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(c.answers.front().due - now);
        timeoutMs = timeoutMs < 0 ? static_cast<int>(ms.count())
                                  : std::min(timeoutMs, static_cast<int>(ms.count()));
      }
    }
    for (std::size_t i = 0; i < clients.size();) {
      Client& c = clients[i];
      if (!c.unsent.empty()) {
        const ssize_t w = send(c.fd, c.unsent.data(), c.unsent.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        // send may take a part; the rest stays at the front for the next round, when POLLOUT is
        // asked for as well.
        if (w > 0) c.unsent.erase(0, static_cast<std::size_t>(w));
        if ((w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ||
            c.unsent.size() > kMeterMaxUnsentBytes) {
          // The erase moves the next client to index i, so i must not advance here.
          drop(i);
          continue;
        }
      }
      ++i;
    }

    std::vector<pollfd> fds;
    fds.push_back({m_wake[0], POLLIN, 0});
    fds.push_back({m_listenFd, POLLIN, 0});
    for (const Client& c : clients)
      fds.push_back({c.fd, static_cast<short>(POLLIN | (c.unsent.empty() ? 0 : POLLOUT)), 0});
    if (poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) return;
    // Only the clients polled have an entry in fds: one accepted below waits for the next
    // round.
    const std::size_t polled = fds.size() - 2;
    if (fds[1].revents & POLLIN) {
      const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0 && clients.size() >= kMaxClients) {
        close(fd);
      } else if (fd >= 0) {
        clients.push_back(Client{fd, {}, {}, {}});
      }
    }
    // Backwards, so that a drop shifts just the clients already looked at and fds[i + 2] still
    // belongs to clients[i].
    for (std::size_t i = polled; i-- > 0;) {
      const short revents = fds[i + 2].revents;
      if (!(revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Client& c = clients[i];
      char buf[1024];
      const ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        drop(i);
        continue;
      }
      if (n < 0) continue;
      c.input.append(buf, static_cast<std::size_t>(n));
      std::size_t eol;
      // One read may hold several lines or a part of one: "READ?\r\nFET" handles "READ?" and keeps
      // "FET" for later.
      while ((eol = c.input.find('\n')) != std::string::npos) {
        std::string line = c.input.substr(0, eol);
        c.input.erase(0, eol + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto answer = m_model.Handle(line, m_light());
        if (!answer) continue;
        const auto due = std::max(Clock::now() + answer->delay,
                                  c.answers.empty() ? Clock::time_point{} : c.answers.back().due);
        c.answers.push_back({due, answer->line + "\n"});
      }
      // Complete lines are used up by now, so this bounds what has come in without a newline.
      if (c.input.size() > kMeterMaxLineBytes) c.input.clear();
    }
  }
}

MeterServer::LightSource LightOf(Simulator& sim) {
  // Holds a reference, so the simulator must outlive the returned function, which the meter's
  // thread calls at each complete line.
  return [&sim] {
    return sim.ReadModel([](const UnitModel& m) {
      return LaserLight{m.OutputMdbm(Clock::now()), m.WavelengthPm(), m.Tunes()};
    });
  };
}

}  // namespace deze::sim
