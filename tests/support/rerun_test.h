// Runs the current test again in a fresh copy of the test program, for what a test cannot
// do in the process that runs the others: new namespaces, dropped privileges.
//
// The copy is started with posix_spawn, never fork: the test program has threads, and a
// fork of a threaded process (above all under a sanitizer's runtime) may stop for ever on
// a lock another thread held. What the test needs set up runs in the copy, a process of
// its own; a wrapper command (unshare, say) may go before it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace deze::test {

// The file descriptor on which a re-run test reports to its parent.
constexpr int kRerunReportFd = 3;

struct RerunOptions {
  const char* envName = nullptr;      // set to "1" in the copy, so the test knows where it runs
  std::vector<std::string> extraEnv;  // more NAME=VALUE entries for the copy
  std::vector<std::string> wrapper;   // a command that runs the copy (looked up on PATH)
  std::chrono::seconds within{60};
};

struct RerunResult {
  bool started = false;
  bool ended = false;  // false: killed at the deadline
  int status = 0;      // waitpid status
  std::string report;  // what the copy wrote on kRerunReportFd
};

inline RerunResult RerunThisTest(const RerunOptions& o) {
  RerunResult r;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::vector<std::string> args = o.wrapper;
  args.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
  args.push_back(std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) envText.emplace_back(*e);
  if (o.envName) envText.push_back(std::string(o.envName) + "=1");
  for (const std::string& e : o.extraEnv) envText.push_back(e);
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipeFds[1], kRerunReportFd);
  pid_t pid = -1;
  r.started = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&fa);
  close(pipeFds[1]);
  if (!r.started) {
    close(pipeFds[0]);
    ADD_FAILURE() << "cannot start " << argv[0];
    return r;
  }
  // The report, then the exit, both by the deadline.
  const auto deadline = std::chrono::steady_clock::now() + o.within;
  auto msLeft = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
  };
  for (;;) {
    pollfd p{pipeFds[0], POLLIN, 0};
    if (poll(&p, 1, msLeft()) <= 0) break;
    char buf[512];
    const ssize_t n = read(pipeFds[0], buf, sizeof buf);
    if (n <= 0) break;
    r.report.append(buf, static_cast<std::size_t>(n));
  }
  close(pipeFds[0]);
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    poll(&p, 1, msLeft());
    close(pidfd);
  }
  if (waitpid(pid, &r.status, WNOHANG) == pid) {
    r.ended = true;
  } else {
    kill(pid, SIGKILL);
    waitpid(pid, &r.status, 0);
  }
  return r;
}

}  // namespace deze::test
