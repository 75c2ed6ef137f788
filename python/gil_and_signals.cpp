#include "gil_and_signals.h"

#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace deze::python {

namespace {

// The interpreter is shutting down: it ends any other thread that asks for the GIL.
bool InterpreterFinalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

unsigned long g_mainThread = 0;

// Set when the interpreter's exit hooks run. Only daemon threads are left then (the others
// were joined before).
std::atomic<bool> g_exiting{false};

}  // namespace

void NoteMainThread() {
  g_mainThread = pybind11::module_::import("threading")
                     .attr("main_thread")()
                     .attr("ident")
                     .cast<unsigned long>();
}
bool OnMainThread() { return PyThread_get_thread_ident() == g_mainThread; }

void NoteExiting() { g_exiting = true; }

void ParkForGood() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

void TakeGilBack(PyThreadState* state) {
  if ((g_exiting.load() || InterpreterFinalizing()) && !OnMainThread()) ParkForGood();
  // Not from a destructor: should the interpreter end this thread here after all (it began
  // to shut down since the test above), the unwind passes through ordinary frames.
  PyEval_RestoreThread(state);
}

#ifndef _WIN32
namespace {

struct sigaction g_pythonInt;  // Python's handler, called first
int g_relayPipe[2] = {-1, -1};

void RelayInterrupt(int sig, siginfo_t* info, void* context) {
  const int saved = errno;
  if (g_pythonInt.sa_flags & SA_SIGINFO) {
    g_pythonInt.sa_sigaction(sig, info, context);
  } else if (g_pythonInt.sa_handler != SIG_DFL && g_pythonInt.sa_handler != SIG_IGN) {
    g_pythonInt.sa_handler(sig);
  }
  const char byte = 1;
  if (::write(g_relayPipe[1], &byte, 1) < 0) {
  }  // a full pipe already holds a wake-up
  errno = saved;
}

}  // namespace

InterruptRelay& InterruptRelay::Get() {
  static InterruptRelay* relay = new InterruptRelay;  // its thread lives as long as the process
  return *relay;
}

InterruptRelay::Scope::Scope(InterruptRelay& relay, DeviceSession& session) : m_relay(relay) {
  struct sigaction current {};
  if (!relay.m_ready || ::sigaction(SIGINT, nullptr, &current) != 0) return;
  const bool python = (current.sa_flags & SA_SIGINFO)
                          ? current.sa_sigaction != RelayInterrupt
                          : current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
  if (!python) return;  // Ctrl-C ignored, or the process's default end: nothing to relay
  {
    std::lock_guard<std::mutex> lock(relay.m_mu);
    relay.m_session = &session;
    ++relay.m_generation;
  }
  g_pythonInt = current;
  struct sigaction ours = current;
  ours.sa_sigaction = RelayInterrupt;
  ours.sa_flags = (current.sa_flags & SA_ONSTACK) | SA_SIGINFO;
  m_installed = ::sigaction(SIGINT, &ours, nullptr) == 0;
}

InterruptRelay::Scope::~Scope() {
  if (m_installed) ::sigaction(SIGINT, &g_pythonInt, nullptr);
  std::lock_guard<std::mutex> lock(m_relay.m_mu);
  m_relay.m_session = nullptr;
}

InterruptRelay::InterruptRelay() {
  if (::pipe(g_relayPipe) != 0) return;
  for (int fd : g_relayPipe) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  for (int fd : g_relayPipe) ::fcntl(fd, F_SETFL, O_NONBLOCK);
  // Blocks no signal of its own: SIGINT stays deliverable to any thread, as before.
  std::thread([this] { Run(); }).detach();
  m_ready = true;
}

void InterruptRelay::Run() {
  uint64_t cancelling = 0;  // the generation whose request Ctrl-C ends, 0: none
  for (;;) {
    pollfd p{g_relayPipe[0], POLLIN, 0};
    const int n = ::poll(&p, 1, cancelling ? kRepeat : -1);
    if (n > 0) {
      char buf[64];
      while (::read(g_relayPipe[0], buf, sizeof buf) > 0) {
      }
    }
    std::lock_guard<std::mutex> lock(m_mu);
    if (n > 0 && m_session) cancelling = m_generation;
    if (cancelling && m_session && m_generation == cancelling) {
      m_session->CancelWait();
    } else {
      cancelling = 0;
    }
  }
}
#endif

}  // namespace deze::python
