// The command line's Windows calls: Ctrl-C from the console, and reading the console
// while a stop can come.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <io.h>

#include <atomic>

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

namespace {

std::atomic<StopToken*> g_consoleStop{nullptr};

// Runs on a thread the system starts for the event.
BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  StopToken* token = g_consoleStop.load();
  if (!token) return FALSE;
  token->Request();
  return TRUE;
}

}  // namespace

struct SignalWatcher::Impl {};

SignalWatcher::SignalWatcher(StopToken& token) : m_impl(std::make_unique<Impl>()) {
  g_consoleStop = &token;
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

SignalWatcher::~SignalWatcher() {
  SetConsoleCtrlHandler(OnConsoleControl, FALSE);
  g_consoleStop = nullptr;
}

}  // namespace deze::cli
