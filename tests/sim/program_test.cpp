// The deze-sim program as scripts use it: started with options, switched through its
// control FIFO, stopped with SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "wire/frame.h"
#include "sim_line.h"

extern char** environ;

namespace deze::sim {
namespace {

using test::Clock;
using test::LineClient;
using test::Within;
using namespace std::chrono_literals;

// The program with its standard output on a pipe that the test reads line by line.
class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    args.insert(args.begin(), DEZE_SIM_PROGRAM);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&m_pid, DEZE_SIM_PROGRAM, &actions, nullptr, argv.data(), environ) != 0)
      m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    m_stdout = out[0];
  }
  ~SimProcess() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    if (m_stdout >= 0) ::close(m_stdout);
  }

  bool Started() const { return m_pid > 0; }

  // Reads output until a line starting with `prefix`; returns that line ("" at the
  // deadline or at end of output).
  std::string LineStartingWith(const std::string& prefix, Clock::time_point deadline) {
    while (true) {
      for (std::size_t eol; (eol = m_text.find('\n')) != std::string::npos;) {
        const std::string line = m_text.substr(0, eol);
        m_text.erase(0, eol + 1);
        if (line.rfind(prefix, 0) == 0) return line;
      }
      if (!ReadMore(deadline)) return "";
    }
  }

  // Sends SIGTERM and waits for the exit status.
  int Terminate(Clock::time_point deadline) {
    ::kill(m_pid, SIGTERM);
    return WaitForExit(deadline);
  }

  // The exit status once the program has ended; -1 if it has not by the deadline.
  int WaitForExit(Clock::time_point deadline) {
    while (ReadMore(deadline)) {
    }
    if (!m_ended) return -1;
    int status = 0;  // output closed: the program is exiting, so this wait is short
    if (::waitpid(m_pid, &status, 0) != m_pid) return -1;
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  bool ReadMore(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{m_stdout, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[512];
    const ssize_t n = ::read(m_stdout, buf, sizeof buf);
    if (n <= 0) {
      m_ended = true;  // the program closed its output
      return false;
    }
    m_text.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t m_pid = -1;
  int m_stdout = -1;
  bool m_ended = false;
  std::string m_text;
};

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/deze-sim-prog-XXXXXX";
    m_dir = ::mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
  std::string operator/(const std::string& name) const { return m_dir + "/" + name; }

 private:
  std::string m_dir;
};

TEST(SimProgram, TakesFaultsThroughItsControlFifoAndCleansUpOnSigterm) {
  TempDir dir;
  const std::string link = dir / "unit";
  const std::string fifo = dir / "control";
  SimProcess sim({"--link", link, "--control", fifo, "--fault", "status:STAT:3"});
  ASSERT_TRUE(sim.Started());
  ASSERT_EQ(sim.LineStartingWith("deze-sim: link", Within(5s)), "deze-sim: link " + link);

  LineClient line(link);
  ASSERT_TRUE(line.IsOpen());
  ASSERT_TRUE(line.Send(BuildStat()));
  std::optional<Bytes> answer = line.ReadFrame(Within(2s));
  ASSERT_TRUE(answer);
  EXPECT_EQ(StatusWord(answer->data(), answer->size()), 3) << "fault armed from the command line";

  {
    const int control = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(control, 0);
    const std::string lines = "status:GTWL:2\nno-such-fault\n";
    ASSERT_EQ(::write(control, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    ::close(control);
  }
  ASSERT_NE(sim.LineStartingWith("deze-sim: control: status:GTWL:2", Within(2s)), "");
  ASSERT_TRUE(line.Send(BuildGtwl()));
  answer = line.ReadFrame(Within(2s));
  ASSERT_TRUE(answer);
  EXPECT_EQ(CodeOf(answer->data(), answer->size()), "GTWL");
  EXPECT_EQ(StatusWord(answer->data(), answer->size()), 2);

  EXPECT_EQ(sim.Terminate(Within(5s)), 0);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link))) << "link removed";
  EXPECT_FALSE(std::filesystem::exists(fifo)) << "FIFO it made is removed";
}

TEST(SimProgram, RefusesAFaultItCannotParse) {
  SimProcess sim({"--link", "", "--fault", "status:LSPW"});
  ASSERT_TRUE(sim.Started());
  EXPECT_EQ(sim.WaitForExit(Within(5s)), 2);
}

}  // namespace
}  // namespace deze::sim
