/*
 * Makes a stop visible to poll with one byte in a pipe; nothing here reads it back, so the read
 * end stays readable.
 */
#include <fcntl.h>
#include <unistd.h>

#include "client/stop_pipe.h"

namespace deze::client::detail {

void OpenStopPipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fds[0] = fds[1] = -1;
}

void RaiseStopPipe(int writeFd) {
  if (writeFd < 0) return;
  const char c = 1;
  [[maybe_unused]] ssize_t w = ::write(writeFd, &c, 1);
}

void CloseStopPipe(int fds[2]) {
  for (int i = 0; i < 2; ++i)
    if (fds[i] >= 0) ::close(fds[i]);
}

}  // namespace deze::client::detail
