// A pseudo-terminal whose master side a test drives byte by byte, playing the unit, with
// a COM link to its slave in a private XDG_CONFIG_HOME.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "link/frame_reassembler.h"
#include "wire/frame.h"

namespace deze::test {

// A fresh XDG_CONFIG_HOME for the test's COM links, removed afterwards.
class TempConfigHome {
 public:
  TempConfigHome() {
    char tmpl[] = "/tmp/deze-test-XXXXXX";
    m_dir = mkdtemp(tmpl);
    setenv("XDG_CONFIG_HOME", m_dir.c_str(), 1);
    std::filesystem::create_directories(m_dir + "/deze/ports");
  }
  ~TempConfigHome() {
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
  std::string PortLink(int comNumber) const {
    return m_dir + "/deze/ports/COM" + std::to_string(comNumber);
  }
  const std::string& dir() const { return m_dir; }

 private:
  std::string m_dir;
};

class PtyPeer {
 public:
  PtyPeer() { Start(); }
  ~PtyPeer() { HangUp(); }

  void Start() {
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    grantpt(m_master);
    unlockpt(m_master);
    m_slave = ptsname(m_master);
    termios t{};
    int s = open(m_slave.c_str(), O_RDWR | O_NOCTTY);
    tcgetattr(s, &t);
    cfmakeraw(&t);
    tcsetattr(s, TCSANOW, &t);
    close(s);
  }

  // Closes the master: the slave side sees the device vanish.
  void HangUp() {
    if (m_master >= 0) close(m_master);
    m_master = -1;
  }

  // Points a COM link (or any path) at this pty's slave.
  void LinkAs(const std::string& linkPath) const {
    std::filesystem::remove(linkPath);
    std::filesystem::create_symlink(m_slave, linkPath);
  }

  void Send(const Bytes& b) const {
    std::size_t done = 0;
    while (done < b.size()) {
      ssize_t w = write(m_master, b.data() + done, b.size() - done);
      if (w > 0) done += static_cast<std::size_t>(w);
      else {
        pollfd p{m_master, POLLOUT, 0};
        poll(&p, 1, 100);
      }
    }
  }

  // Next request frame the program wrote, or empty after the timeout.
  Bytes ReadFrame(int timeoutMs = 3000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    Bytes frame;
    for (;;) {
      if (m_reasm.Next(std::chrono::steady_clock::now(), true, &frame) ==
          FrameReassembler::Event::Frame)
        return frame;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return {};
      pollfd p{m_master, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) > 0 && (p.revents & POLLIN)) {
        uint8_t buf[4096];
        ssize_t r = read(m_master, buf, sizeof buf);
        if (r > 0) m_reasm.Push(buf, static_cast<std::size_t>(r));
      }
    }
  }

  const std::string& slave() const { return m_slave; }
  int master() const { return m_master; }

 private:
  int m_master = -1;
  std::string m_slave;
  FrameReassembler m_reasm;
};

}  // namespace deze::test
