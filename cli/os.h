// What dezectl needs from the OS beyond the client library (whose SignalWatcher turns
// Ctrl-C into a stop), one file per OS chosen by the build (os_posix.cpp, os_win32.cpp).
#pragma once

#include <optional>

#include "client/stop_token.h"

namespace deze::cli {

using client::StopToken;

namespace os {

// The next character typed on inFd; nothing at the end of input or once a stop is
// requested.
std::optional<char> ReadTerminalChar(int inFd, StopToken& stop);

}  // namespace os

}  // namespace deze::cli
