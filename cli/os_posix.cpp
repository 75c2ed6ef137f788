// The command line's POSIX calls: reading the terminal while a stop can come.
#include <poll.h>
#include <unistd.h>

#include "os.h"

namespace deze::cli {

namespace os {

std::optional<char> ReadTerminalChar(int inFd, StopToken& stop) {
  for (;;) {
    pollfd fds[2] = {{inFd, POLLIN, 0}, {stop.Fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents || stop.Requested()) return std::nullopt;
    char c;
    if (::read(inFd, &c, 1) <= 0) return std::nullopt;
    return c;
  }
}

}  // namespace os

}  // namespace deze::cli
