// What every wait on the unit from Python needs: the GIL released while it waits and taken
// back safely while the interpreter shuts down, Python's signal handlers run every few tens
// of milliseconds, and (POSIX) Ctrl-C relayed to a request awaited on the main thread.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <type_traits>
#include <utility>

#include "session/device_session.h"

namespace deze::python {

using Clock = std::chrono::steady_clock;

// How often a long wait comes back to run Python's signal handlers (Ctrl-C).
constexpr auto kSignalSlice = std::chrono::milliseconds(50);

// Called once at import, on the main thread: Python runs signal handlers there only, and
// shuts down there.
void NoteMainThread();
bool OnMainThread();

// The interpreter's exit hooks run (atexit): see TakeGilBack.
void NoteExiting();

// A daemon thread that comes back while the interpreter shuts down would be ended by the
// interpreter inside our frames (a forced unwind, which aborts the process if it crosses a
// destructor). It sleeps instead until the process is gone; nothing of it is needed.
[[noreturn]] void ParkForGood();

// PyEval_RestoreThread, except for a thread other than the main one once the interpreter
// exits: only daemon threads are left then, and one that asks for the GIL waits behind the
// exit and is ended inside our frames. It parks instead.
void TakeGilBack(PyThreadState* state);

// The thread state WithoutGil released on this thread, for WithGil.
inline thread_local PyThreadState* t_released = nullptr;

// Runs f without the GIL and takes it back afterwards (see TakeGilBack). Used instead of
// py::gil_scoped_release, whose destructor takes the GIL back.
template <class F>
auto WithoutGil(F&& f) -> decltype(f()) {
  PyThreadState* state = PyEval_SaveThread();
  PyThreadState* const outer = std::exchange(t_released, state);
  // f's own exception takes the GIL back before it goes on; TakeGilBack stays outside the
  // try, so that an interpreter's end of this thread is never caught here.
  auto run = [&]() -> decltype(f()) {
    try {
      return f();
    } catch (...) {
      t_released = outer;
      TakeGilBack(state);
      throw;
    }
  };
  if constexpr (std::is_void_v<decltype(f())>) {
    run();
    t_released = outer;
    TakeGilBack(state);
  } else {
    auto r = run();
    t_released = outer;
    TakeGilBack(state);
    return r;
  }
}

// Runs f with the GIL from inside WithoutGil on the same thread (a hook that a shared job
// calls on the caller's thread while it waits), and lets the GIL go again. f's Python
// objects must be gone when it returns; its exceptions go on without the GIL.
template <class F>
auto WithGil(F&& f) -> decltype(f()) {
  PyThreadState* const state = t_released;
  TakeGilBack(state);
  struct Release {
    ~Release() { PyEval_SaveThread(); }
  } release;
  return f();
}

// The PyErr_CheckSignals of a long wait: true when a handler raised (the error is set).
inline bool SignalRaised() { return PyErr_CheckSignals() != 0; }

#ifndef _WIN32
// Ctrl-C during a request awaited on the main thread. Python's own SIGINT handler only
// notes the signal for the main thread, which is waiting in the session. While such a
// request runs, SIGINT goes through a handler of ours: Python's handler as before, then a
// byte on a pipe that wakes the relay thread, which cancels the waiting transaction
// (again every few milliseconds until the request ends: a cancel during the write must
// not be lost). No thread is handed the request itself: the fast path stays as fast.
class InterruptRelay {
 public:
  static InterruptRelay& Get();
  bool Ready() const { return m_ready; }

  // While it lives, SIGINT cancels the session's waiting transaction. Main thread only.
  class Scope {
   public:
    Scope(InterruptRelay& relay, DeviceSession& session);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    InterruptRelay& m_relay;
    bool m_installed = false;
  };

 private:
  InterruptRelay();
  void Run();

  static constexpr int kRepeat = 10;  // ms between cancels until the request has ended
  bool m_ready = false;
  std::mutex m_mu;
  DeviceSession* m_session = nullptr;
  uint64_t m_generation = 0;
};
#endif

}  // namespace deze::python
