// What dezectl needs from the OS beyond the core library, one file per OS chosen by the
// build (os_posix.cpp, os_win32.cpp).
#pragma once

#include <memory>
#include <optional>

#include "client/stop_token.h"

namespace deze::cli {

using client::StopToken;

// Blocks SIGINT and SIGTERM in this thread (and so in every thread started after it) and
// turns their arrival into token.Request() on a watcher thread; ignores SIGPIPE. On
// Windows, the console's Ctrl-C and Ctrl-Break do the same. Create it first thing in
// main, before any other thread exists.
class SignalWatcher {
 public:
  explicit SignalWatcher(StopToken& token);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

namespace os {

// The next character typed on inFd; nothing at the end of input or once a stop is
// requested.
std::optional<char> ReadTerminalChar(int inFd, StopToken& stop);

}  // namespace os

}  // namespace deze::cli
