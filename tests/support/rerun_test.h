// Runs the current test again in a fresh copy of the test program, for what a test cannot
// do in the process that runs the others: new namespaces, dropped privileges.
//
// The child does only async-signal-safe work between fork and exec (dup2, unshare, open,
// write, execve): the test program has threads, and a fork of a threaded process (above
// all under a sanitizer's runtime) may stop for ever on a lock another thread held. What
// the test needs set up runs after the exec, in a process of its own.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace deze::test {

// The file descriptor on which a re-run test reports to its parent.
constexpr int kRerunReportFd = 3;

struct RerunOptions {
  const char* envName = nullptr;      // set to "1" in the child, so the test knows where it runs
  std::vector<std::string> extraEnv;  // more NAME=VALUE entries for the child
  int unshareFlags = 0;               // namespaces the child enters before the exec
  // When those are not permitted (not root): enter a user namespace with them, mapping the
  // user to root there.
  bool userNamespaceFallback = false;
  std::chrono::seconds within{60};
};

struct RerunResult {
  bool ended = false;    // false: killed at the deadline
  int status = 0;        // waitpid status
  std::string report;    // what the child wrote on kRerunReportFd
  int unshareErrno = 0;  // the child could not enter the namespaces (its errno)
};

// Exit code of a child that could not unshare; its errno follows on the report pipe.
constexpr int kRerunUnshareExit = 77;

inline RerunResult RerunThisTest(const RerunOptions& o) {
  RerunResult r;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Everything the child needs is built before the fork.
  const std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  const char* argv[] = {"deze-rerun-test", filter.c_str(), nullptr};
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) envText.emplace_back(*e);
  if (o.envName) envText.push_back(std::string(o.envName) + "=1");
  for (const std::string& e : o.extraEnv) envText.push_back(e);
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string uidMap = "0 " + std::to_string(getuid()) + " 1";
  const std::string gidMap = "0 " + std::to_string(getgid()) + " 1";
  auto writeFile = [](const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)!write(fd, text.data(), text.size());
    close(fd);
  };

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return r;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    if (pipeFds[1] == kRerunReportFd)
      fcntl(kRerunReportFd, F_SETFD, 0);
    else
      dup2(pipeFds[1], kRerunReportFd);
    if (o.unshareFlags != 0 && unshare(o.unshareFlags) != 0) {
      const int e = errno;
      if (o.userNamespaceFallback && unshare(CLONE_NEWUSER | o.unshareFlags) == 0) {
        writeFile("/proc/self/setgroups", "deny");
        writeFile("/proc/self/uid_map", uidMap);
        writeFile("/proc/self/gid_map", gidMap);
        execve("/proc/self/exe", const_cast<char* const*>(argv), envp.data());
        _exit(127);
      }
      const unsigned char b = static_cast<unsigned char>(e);
      (void)!write(kRerunReportFd, &b, 1);
      _exit(kRerunUnshareExit);
    }
    execve("/proc/self/exe", const_cast<char* const*>(argv), envp.data());
    _exit(127);
  }
  close(pipeFds[1]);
  if (pid < 0) {
    close(pipeFds[0]);
    ADD_FAILURE() << "fork failed";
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
  if (r.ended && WIFEXITED(r.status) && WEXITSTATUS(r.status) == kRerunUnshareExit &&
      r.report.size() == 1)
    r.unshareErrno = static_cast<unsigned char>(r.report[0]);
  return r;
}

}  // namespace deze::test
