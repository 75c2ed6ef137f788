// The SCPI socket server: LF-terminated lines in, one answer line out per line that
// queried something. A thread per connection, at most kMaxConnections of them; every
// read, write and buffer bounded, so that a client that floods, never reads or sends
// garbage costs a fixed amount and is served or dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/stop_token.h"
#include "instrument.h"

namespace deze::scpi {

constexpr std::size_t kMaxConnections = 16;
// The longest message, its LF or CR LF not counted; longer lines: -223, the rest dropped.
constexpr std::size_t kMaxLine = 64 * 1024;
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

  // Both before Run. Where the server's notes go (refusals, connections it closed); called
  // from any connection's thread, so the sink must take concurrent calls.
  void SetLogSink(std::function<void(const std::string&)> sink) { m_log = std::move(sink); }
  // A connection that sends nothing this long while no command of it runs is closed;
  // 0 (the default): never.
  void SetIdleTimeout(std::chrono::milliseconds idle) { m_idleTimeout = idle; }

  // Serves until the stop token is raised, then closes every connection and the port.
  void Run();

  std::size_t ActiveConnections() const { return m_active.load(); }
  // Connections taken from the listening socket so far: served, refused, or gone before.
  uint64_t AcceptedConnections() const { return m_accepted.load(); }
  // Bytes read from all connections so far.
  uint64_t ReceivedBytes() const { return m_received.load(); }

 private:
  struct Peer {
    int fd = -1;
    std::string address;  // "127.0.0.1:40123", for the log
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void Serve(Peer& peer);
  void Reap(bool all);
  void Log(const std::string& note) const;
  // Closes a connection over the limit, and says who holds the places.
  void Refuse(int fd, const std::string& address);

  Instrument& m_instrument;
  client::StopToken& m_stop;
  int m_listenFd = -1;
  std::string m_address;
  bool m_loopback = true;
  std::atomic<std::size_t> m_active{0};
  std::atomic<uint64_t> m_accepted{0};
  std::atomic<uint64_t> m_received{0};
  std::function<void(const std::string&)> m_log;
  std::chrono::milliseconds m_idleTimeout{0};
  std::string m_lastHolders;  // the holders named in the last refusal (accepting thread)
  std::list<std::unique_ptr<Peer>> m_peers;  // the accepting thread only
};

// "HOST:PORT" split; false for a malformed one.
bool SplitHostPort(const std::string& hostPort, std::string* host, int* port);

}  // namespace deze::scpi
