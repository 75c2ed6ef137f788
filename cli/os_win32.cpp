// The command line's Windows calls: reading the console while a stop can come.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <io.h>
#include <windows.h>

#include "os.h"

namespace deze::cli {

namespace os {

std::optional<char> ReadTerminalChar(int inFd, StopToken& stop) {
  // Ctrl-C ends a console read as well as raising the stop.
  for (;;) {
    if (stop.Requested()) return std::nullopt;
    char c;
    if (_read(inFd, &c, 1) <= 0 || stop.Requested()) return std::nullopt;
    if (c != '\r') return c;
  }
}

}  // namespace os

}  // namespace deze::cli
