// Debian's ser2net as the tests' network serial server: a YAML configuration of the test's
// own with an RFC 2217 accepter, a raw TCP accepter and a kickolduser accepter, all on
// free loopback ports and all leading to one device (the simulator's pty), and one more
// whose device does not exist. Started with
// `ser2net -n -u -c FILE`, stopped (or killed) by the test, and killed with it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace deze::test {

// A loopback port nobody listens on now (the kernel's choice for port 0).
inline int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// True once something listens on the loopback port, false at the deadline. Read from
// /proc rather than by connecting: a connection would make ser2net open its device.
inline bool WaitListening(int port, std::chrono::milliseconds within) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    std::ifstream in("/proc/net/tcp");
    for (std::string line; std::getline(in, line);) {
      // "  sl  local_address rem_address   st ...": LISTEN is state 0A.
      std::istringstream fields(line);
      std::string sl, addr, rem, st;
      fields >> sl >> addr >> rem >> st;
      if (addr == local && st == "0A") return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The server gives no sign when it is listening: look again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

class Ser2net {
 public:
  ~Ser2net() {
    Stop();
    std::error_code ec;
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
  }

  static bool Installed() { return std::system("command -v ser2net >/dev/null 2>&1") == 0; }

  // Writes the configuration for `device` and starts the server; false when it does not
  // listen within a few seconds.
  bool Start(const std::string& device) {
    if (m_dir.empty()) {
      char tmpl[] = "/tmp/deze-ser2net-XXXXXX";
      m_dir = mkdtemp(tmpl);
      rfc2217Port = FreeLoopbackPort();
      tcpPort = FreeLoopbackPort();
      kickPort = FreeLoopbackPort();
      brokenPort = FreeLoopbackPort();
    }
    m_device = device;
    std::ofstream(m_dir + "/ser2net.yaml")
        << "%YAML 1.1\n---\n"
        << Connection("rfc",
                      "telnet(rfc2217),tcp(nodelay),127.0.0.1," + std::to_string(rfc2217Port),
                      false)
        << Connection("raw", "tcp(nodelay),127.0.0.1," + std::to_string(tcpPort), false)
        << Connection("kick", "telnet(rfc2217),tcp(nodelay),127.0.0.1," + std::to_string(kickPort),
                      true)
        << Connection("broken",
                      "telnet(rfc2217),tcp(nodelay),127.0.0.1," + std::to_string(brokenPort), false,
                      "/dev/deze-no-such-tty");
    return Restart();
  }

  // Starts it again with the same configuration and ports.
  bool Restart() {
    Stop();
    const std::string config = m_dir + "/ser2net.yaml";
    const std::string log = m_dir + "/ser2net.log";
    // Started with posix_spawn, not fork (the test program has threads); setpriv makes the
    // server end with the test process, even one that aborts.
    const char* argv[] = {"setpriv", "--pdeathsig", "KILL",         "ser2net", "-n",
                          "-u",      "-c",          config.c_str(), nullptr};
    const int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, logFd, 1);
    posix_spawn_file_actions_adddup2(&fa, logFd, 2);
    if (posix_spawnp(&m_pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ) != 0)
      m_pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(logFd);
    if (m_pid < 0) return false;
    using namespace std::chrono_literals;
    return WaitListening(rfc2217Port, 5s) && WaitListening(tcpPort, 5s) &&
           WaitListening(kickPort, 5s) && WaitListening(brokenPort, 5s);
  }

  // Ends the server as a crash would (SIGKILL), or politely (SIGTERM); waits for it.
  void Kill() { End(SIGKILL); }
  void Stop() { End(SIGTERM); }

  std::string Rfc2217Url() const { return "rfc2217://127.0.0.1:" + std::to_string(rfc2217Port); }
  std::string TcpUrl() const { return "tcp://127.0.0.1:" + std::to_string(tcpPort); }
  std::string KickUrl() const { return "rfc2217://127.0.0.1:" + std::to_string(kickPort); }
  // A port whose device does not exist.
  std::string BrokenUrl() const { return "rfc2217://127.0.0.1:" + std::to_string(brokenPort); }

  int rfc2217Port = 0;
  int tcpPort = 0;
  int kickPort = 0;
  int brokenPort = 0;

 private:
  std::string Connection(const std::string& name, const std::string& accepter, bool kick,
                         const std::string& device = {}) const {
    return "connection: &" + name + "\n  accepter: " + accepter + "\n  connector: serialdev," +
           (device.empty() ? m_device : device) +
           ",115200n81,local\n  options:\n    kickolduser: " + (kick ? "true" : "false") +
           "\n    chardelay: false\n";
  }

  void End(int sig) {
    if (m_pid <= 0) return;
    kill(m_pid, sig);
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
  }

  std::string m_dir;
  std::string m_device;
  pid_t m_pid = -1;
};

}  // namespace deze::test
