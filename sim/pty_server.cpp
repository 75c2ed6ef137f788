/*
 * Opens a pseudo-terminal pair in raw mode and keeps a symbolic link pointing at its slave. The
 * slave's path is new at each Open, so a caller opens first, then passes SlavePath to PointLink,
 * and calls RemoveLinkTo before Close clears that path. Failures come back as false with a text
 * built from the system's error code.
 */
#include "pty_server.h"

#include "link/port_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace deze::sim {

namespace {

bool Fail(std::string* error, const std::string& what, int code) {
  // The code is a parameter so that callers can save errno before a close changes it.
  if (error) *error = what + ": " + std::strerror(code);
  return false;
}

bool MakeRaw(int fd, std::string* error) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return Fail(error, "tcgetattr", errno);
  cfmakeraw(&t);
  if (tcsetattr(fd, TCSANOW, &t) != 0) return Fail(error, "tcsetattr", errno);
  return true;
}

}  // namespace

bool PtyServer::Open(std::string* error) {
  Close();
  // O_NOCTTY keeps the terminal from becoming this process's controlling terminal; O_NONBLOCK lets
  // a reader empty it until EAGAIN.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master < 0) return Fail(error, "posix_openpt", errno);
  char name[128] = {};
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
    const int e = errno;
    ::close(master);
    return Fail(error, "preparing the pty slave", e);
  }
  const int slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave < 0) {
    const int e = errno;
    ::close(master);
    return Fail(error, std::string("open ") + name, e);
  }
  // Raw before anyone reads: no echo, no line discipline holding bytes back.
  if (!MakeRaw(slave, error) || !MakeRaw(master, error)) {
    ::close(slave);
    ::close(master);
    return false;
  }
  // Members change after the last step that can fail, so a failed Open leaves the object closed.
  m_masterFd = master;
  m_slaveFd = slave;
  m_slavePath = name;
  return true;
}

void PtyServer::Close() {
  if (m_masterFd >= 0) ::close(m_masterFd);
  if (m_slaveFd >= 0) ::close(m_slaveFd);
  m_masterFd = m_slaveFd = -1;
  m_slavePath.clear();
}

std::string ResolveLinkPath(const std::string& link) {
  if (ComNumber(link) == 0) return link;  // a path
  return ComMappingPath(link, SystemPortRoots());
}

bool PointLink(const std::string& linkPath, const std::string& target, std::string* error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path link(linkPath);
  // A bare file name has no parent part, and there is no directory to create.
  if (link.has_parent_path()) {
    fs::create_directories(link.parent_path(), ec);
    if (ec) return Fail(error, "creating " + link.parent_path().string(), ec.value());
  }
  struct stat st {};
  // lstat looks at the link itself, so a link whose target is gone still counts as a link and may
  // be replaced.
  if (lstat(linkPath.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    if (error) *error = linkPath + " exists and is not a symbolic link";
    return false;
  }
  // A fresh link renamed over the old one: the path never dangles in between.
  const std::string temp = linkPath + ".new" + std::to_string(getpid());
  ::unlink(temp.c_str());
  // symlink fails on an existing name, hence the unlink before it; the process id keeps two
  // processes off the same temporary name.
  if (::symlink(target.c_str(), temp.c_str()) != 0) return Fail(error, "symlink " + temp, errno);
  if (::rename(temp.c_str(), linkPath.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return Fail(error, "rename to " + linkPath, e);
  }
  return true;
}

void RemoveLinkTo(const std::string& linkPath, const std::string& target) {
  char buf[4096];
  // readlink writes no terminating zero, so the string below is built from the returned length.
  const ssize_t n = ::readlink(linkPath.c_str(), buf, sizeof buf - 1);
  if (n < 0) return;
  if (std::string(buf, static_cast<std::size_t>(n)) == target) ::unlink(linkPath.c_str());
}

}  // namespace deze::sim
