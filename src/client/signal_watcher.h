// Ctrl-C and SIGTERM as a stop request, one file per OS chosen by the build
// (signal_watcher_posix.cpp, signal_watcher_win32.cpp).
#pragma once

#include <memory>

#include "client/stop_token.h"

namespace deze::client {

// POSIX: blocks SIGINT and SIGTERM in this thread (and so in every thread started after
// it), turns their arrival into token.Request() on a watcher thread, and ignores SIGPIPE (a
// closed pipe or peer is an error on write, not the end of the process with the port left
// configured). Create it first thing in main, before any other thread exists; the signal
// mask is restored when it goes. Windows: the console's Ctrl-C and Ctrl-Break do the same.
class SignalWatcher {
 public:
  explicit SignalWatcher(StopToken& token);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // False when the OS gave no way to watch: the signals keep their default effect.
  bool Watching() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace deze::client
