// What dezectl needs from the OS beyond the core library, one file per OS chosen by the
// build (os_posix.cpp, os_win32.cpp). SignalWatcher (stop_token.h) is defined there too.
#pragma once

#include <optional>

#include "stop_token.h"

namespace deze::cli::os {

// A pipe whose read end becomes readable at a stop, for poll() beside other
// descriptors. Both ends -1 where there is none.
void OpenStopPipe(int fds[2]);
void RaiseStopPipe(int writeFd);
void CloseStopPipe(int fds[2]);

// The next character typed on inFd; nothing at the end of input or once a stop is
// requested.
std::optional<char> ReadTerminalChar(int inFd, StopToken& stop);

}  // namespace deze::cli::os
