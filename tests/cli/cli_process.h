// Runs the real dezectl program as a child: stdout and stderr captured (stdout on a pty
// when asked, to see what a terminal sees), stdin empty or a terminal the test types
// into, signals on demand, every wait bounded by a deadline.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace deze::test {

struct CliResult {
  int exitCode = -1;  // -1: did not end in time (then killed)
  std::string out;
  std::string err;
  std::chrono::milliseconds took{0};

  std::vector<std::string> ErrLines() const {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = err.find('\n', start)) != std::string::npos; start = nl + 1)
      lines.push_back(err.substr(start, nl - start));
    if (start < err.size()) lines.push_back(err.substr(start));
    return lines;
  }
};

// Which of the child's standard streams are terminals.
struct CliTerminals {
  bool stdoutTty = false;
  bool stdinTty = false;
};

class CliProcess {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CliProcess(const std::vector<std::string>& args, CliTerminals t = {}) {
    const bool stdoutTty = t.stdoutTty;
    int outPipe[2], errPipe[2];
    int inChild = -1;
    if (t.stdinTty) {
      int slave = -1;
      if (openpty(&m_inFd, &slave, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty failed";
        return;
      }
      inChild = slave;
    }
    int outChild = -1;
    if (stdoutTty) {
      int master = -1, slave = -1;
      if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty failed";
        return;
      }
      m_outFd = master;
      outChild = slave;
    } else {
      if (pipe2(outPipe, O_CLOEXEC) != 0) return;
      m_outFd = outPipe[0];
      outChild = outPipe[1];
    }
    if (pipe2(errPipe, O_CLOEXEC) != 0) return;
    m_errFd = errPipe[0];

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(DEZECTL_PATH));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (inChild >= 0) {
      posix_spawn_file_actions_adddup2(&fa, inChild, 0);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&fa, outChild, 1);
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
    // The test runner may block signals in its threads: give the child the defaults.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    m_start = Clock::now();
    if (posix_spawn(&m_pid, DEZECTL_PATH, &fa, &attr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(outChild);
    close(errPipe[1]);
    if (inChild >= 0) close(inChild);
    fcntl(m_outFd, F_SETFL, O_NONBLOCK);
    fcntl(m_errFd, F_SETFL, O_NONBLOCK);
  }

  ~CliProcess() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_outFd >= 0) close(m_outFd);
    if (m_errFd >= 0) close(m_errFd);
    if (m_inFd >= 0) close(m_inFd);
  }

  // True once stdout (or stderr) holds `text`; false at the deadline.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    return WaitFor(m_result.out, text, timeout);
  }
  bool WaitForError(const std::string& text, std::chrono::milliseconds timeout) {
    return WaitFor(m_result.err, text, timeout);
  }

  // What stdout has held so far (after a WaitForOutput).
  const std::string& OutputSoFar() const { return m_result.out; }

  // Types into the child's terminal (CliTerminals::stdinTty).
  void Type(const std::string& text) {
    if (m_inFd >= 0) [[maybe_unused]] ssize_t w = write(m_inFd, text.data(), text.size());
  }

  void Signal(int sig) {
    if (m_pid > 0) kill(m_pid, sig);
  }

  // Waits for the child to end; kills it at the deadline (exitCode stays -1).
  CliResult Wait(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    const auto deadline = Clock::now() + timeout;
    while (Pump(deadline)) {
    }
    if (m_pid > 0) {
      // Both outputs are closed, so the child is ending: wait for its exit, bounded.
      int status = 0;
      pid_t ended;
      const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, m_pid, 0));
      if (pidfd >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{pidfd, POLLIN, 0};
        poll(&p, 1, static_cast<int>(std::max<long long>(0, left)));
        close(pidfd);
        ended = waitpid(m_pid, &status, WNOHANG);
      } else {
        ended = waitpid(m_pid, &status, 0);  // no pidfd on this kernel
      }
      if (ended == m_pid) {
        m_result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
      }
      m_pid = -1;
    }
    m_result.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_start);
    return m_result;
  }

 private:
  bool WaitFor(const std::string& stream, const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (stream.find(text) == std::string::npos) {
      if (!Pump(deadline)) return stream.find(text) != std::string::npos;
    }
    return true;
  }

  // Reads what is there or waits for more; false when both outputs are closed or the
  // deadline has passed.
  bool Pump(Clock::time_point deadline) {
    if (m_outFd < 0 && m_errFd < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{m_outFd, POLLIN, 0}, {m_errFd, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left)) <= 0) return Clock::now() < deadline;
    Drain(&m_outFd, fds[0].revents, &m_result.out);
    Drain(&m_errFd, fds[1].revents, &m_result.err);
    return m_outFd >= 0 || m_errFd >= 0;
  }

  static void Drain(int* fd, short revents, std::string* into) {
    if (*fd < 0 || !revents) return;
    char buf[4096];
    for (;;) {
      const ssize_t r = read(*fd, buf, sizeof buf);
      if (r > 0) {
        into->append(buf, static_cast<std::size_t>(r));
        continue;
      }
      if (r < 0 && errno == EAGAIN) return;
      close(*fd);  // end of output (a pty master reports EIO once the child is gone)
      *fd = -1;
      return;
    }
  }

  pid_t m_pid = -1;
  int m_outFd = -1;
  int m_errFd = -1;
  int m_inFd = -1;  // master of the child's stdin terminal
  Clock::time_point m_start;
  CliResult m_result;
};

inline CliResult RunCli(const std::vector<std::string>& args,
                        std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  CliProcess p(args);
  return p.Wait(timeout);
}

}  // namespace deze::test
