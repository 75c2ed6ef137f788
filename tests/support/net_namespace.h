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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "rerun_test.h"

namespace deze::test {

constexpr const char* kNetNamespaceEnv = "DEZE_TEST_IN_NET_NAMESPACE";
constexpr int kNoNamespaceExit = 77;
constexpr const char* kInNamespaceMark = "in-namespace\n";

// In the child, after the exec: loopback up, and a resolver on 127.0.0.1 that nobody serves yet
// (queries are refused at once). False with *why when the namespace cannot be set up.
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

// True in the child that RunInNetNamespace started. The first call there sets the
// namespaces up; a child that cannot set them up ends, and the parent skips the test.
inline bool InNetNamespace() {
  if (std::getenv(kNetNamespaceEnv) == nullptr) return false;
  static const bool prepared = [] {
    (void)!write(kRerunReportFd, kInNamespaceMark, std::strlen(kInNamespaceMark));
    std::string why;
    if (!PrepareNetNamespace(&why)) {
      std::fprintf(stderr, "network namespace: %s\n", why.c_str());
      std::fflush(stderr);
      _exit(kNoNamespaceExit);
    }
    return true;
  }();
  return prepared;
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

// In the parent: runs the current test again in a copy with fresh network and mount
// namespaces (unshare(1); a user namespace too when not root) and reports its result;
// skips the test when namespaces are not permitted.
inline void RunInNetNamespace(std::chrono::seconds within = std::chrono::seconds(60)) {
  RerunOptions o;
  o.envName = kNetNamespaceEnv;
  o.wrapper = {"unshare", "--net", "--mount"};
  if (geteuid() != 0) o.wrapper.push_back("--map-root-user");
  o.within = within;
  const RerunResult r = RerunThisTest(o);
  if (!r.started) return;
  if (!r.ended)
    FAIL() << "the test in its own network namespace did not end within " << within.count() << " s";
  // The copy says it entered the namespaces before anything else; without that, unshare
  // itself was refused.
  if (r.report.rfind(kInNamespaceMark, 0) != 0 ||
      (WIFEXITED(r.status) && WEXITSTATUS(r.status) == kNoNamespaceExit))
    GTEST_SKIP() << "no network namespace permitted here (unshare -n)";
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0)
      << "the test failed in its own network namespace (its output is above)";
}

}  // namespace deze::test
