// Name lookups that must fail, without a query leaving the machine: the test runs again
// in a child process with a network namespace of its own (only loopback there) and a
// mount namespace in which /etc/resolv.conf names a server on 127.0.0.1.
//
//   TEST(X, Y) {
//     if (!test::InNetNamespace()) return test::RunInNetNamespace();  // skips when not permitted
//     ... the lookups, with test::NetNamespace::SilentResolver() when wanted ...
//   }
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace deze::test {

constexpr const char* kNetNamespaceEnv = "DEZE_TEST_IN_NET_NAMESPACE";
constexpr int kNoNamespaceExit = 77;

inline bool InNetNamespace() { return std::getenv(kNetNamespaceEnv) != nullptr; }

// In the child: loopback up, and a resolver on 127.0.0.1 that nobody serves yet (queries
// are refused at once). False with *why when the namespace cannot be set up.
inline bool PrepareNetNamespace(std::string* why) {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *why = std::string("private mounts: ") + std::strerror(errno);
    return false;
  }
  char dir[] = "/tmp/deze-netns-XXXXXX";
  if (!mkdtemp(dir)) {
    *why = "temporary folder";
    return false;
  }
  const std::string resolv = std::string(dir) + "/resolv.conf";
  const std::string nss = std::string(dir) + "/nsswitch.conf";
  std::ofstream(resolv) << "nameserver 127.0.0.1\n";
  std::ofstream(nss) << "hosts: files dns\n";
  for (const auto& [from, to] :
       {std::pair{resolv, "/etc/resolv.conf"}, {nss, "/etc/nsswitch.conf"}}) {
    if (mount(from.c_str(), to, nullptr, MS_BIND, nullptr) != 0) {
      *why = std::string("bind mount on ") + to + ": " + std::strerror(errno);
      return false;
    }
  }
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0 &&
                  (ifr.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
  if (s >= 0) close(s);
  if (!up) *why = std::string("loopback up: ") + std::strerror(errno);
  return up;
}

// In the child: a name server on 127.0.0.1:53 that takes every query and never answers.
// The socket, kept open by the caller; -1 on failure.
inline int SilentResolver() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// In the parent: runs the current test again in a child with fresh network and mount
// namespaces and reports its result; skips the test when namespaces are not permitted.
inline void RunInNetNamespace(std::chrono::seconds within = std::chrono::seconds(60)) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  const pid_t pid = fork();
  if (pid == 0) {
    // Root may make both at once; anyone else needs a user namespace around them.
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
      const uid_t uid = getuid();
      const gid_t gid = getgid();
      if (unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0) _exit(kNoNamespaceExit);
      std::ofstream("/proc/self/setgroups") << "deny";
      std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
      std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    std::string why;
    if (!PrepareNetNamespace(&why)) {
      std::fprintf(stderr, "network namespace: %s\n", why.c_str());
      _exit(kNoNamespaceExit);
    }
    setenv(kNetNamespaceEnv, "1", 1);
    const char* argv[] = {"deze-tests-in-net-namespace", filter.c_str(), nullptr};
    execv("/proc/self/exe", const_cast<char* const*>(argv));
    _exit(127);
  }
  ASSERT_GT(pid, 0) << "fork failed";
  int status = 0;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    poll(&p, 1, static_cast<int>(within.count() * 1000));
    close(pidfd);
  }
  if (waitpid(pid, &status, pidfd >= 0 ? WNOHANG : 0) != pid) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the test in its own network namespace did not end within " << within.count() << " s";
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespaceExit)
    GTEST_SKIP() << "no network namespace permitted here (unshare -n)";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the test failed in its own network namespace (its output is above)";
}

}  // namespace deze::test
