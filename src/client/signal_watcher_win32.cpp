// The console's Ctrl-C and Ctrl-Break, through a console control handler.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>

#include "client/signal_watcher.h"

namespace deze::client {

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

struct SignalWatcher::Impl {
  bool installed = false;
};

SignalWatcher::SignalWatcher(StopToken& token) : m_impl(std::make_unique<Impl>()) {
  g_consoleStop = &token;
  m_impl->installed = SetConsoleCtrlHandler(OnConsoleControl, TRUE) != 0;
}

SignalWatcher::~SignalWatcher() {
  SetConsoleCtrlHandler(OnConsoleControl, FALSE);
  g_consoleStop = nullptr;
}

bool SignalWatcher::Watching() const { return m_impl->installed; }

}  // namespace deze::client
