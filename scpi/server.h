// The SCPI socket server: LF-terminated lines in, one answer line out per line that
// queried something. A thread per connection, at most kMaxConnections of them; every
// read, write and buffer bounded, so that a client that floods, never reads or sends
// garbage costs a fixed amount and is served or dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/stop_token.h"
#include "instrument.h"

namespace deze::scpi {

constexpr std::size_t kMaxConnections = 16;
constexpr std::size_t kMaxLine = 64 * 1024;  // longer lines: -223, the rest dropped
// A client that leaves an answer unread this long is dropped.
constexpr std::chrono::milliseconds kWriteTimeout{5000};

class Server {
 public:
  Server(Instrument& instrument, client::StopToken& stop);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on "HOST:PORT" ("[::1]:5025" for IPv6; port 0: a free one).
  bool Listen(const std::string& hostPort, std::string* error);
  // Where it listens, with the real port: "127.0.0.1:5025", "[::1]:40123".
  std::string Address() const { return m_address; }
  bool OnLoopback() const { return m_loopback; }

  // Serves until the stop token is raised, then closes every connection and the port.
  void Run();

  std::size_t ActiveConnections() const { return m_active.load(); }
  // Connections taken from the listening socket so far: served, refused, or gone before.
  uint64_t AcceptedConnections() const { return m_accepted.load(); }

 private:
  struct Peer {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void Serve(Peer& peer);
  void Reap(bool all);

  Instrument& m_instrument;
  client::StopToken& m_stop;
  int m_listenFd = -1;
  std::string m_address;
  bool m_loopback = true;
  std::atomic<std::size_t> m_active{0};
  std::atomic<uint64_t> m_accepted{0};
  std::list<std::unique_ptr<Peer>> m_peers;  // the accepting thread only
};

// "HOST:PORT" split; false for a malformed one.
bool SplitHostPort(const std::string& hostPort, std::string* host, int* port);

}  // namespace deze::scpi
