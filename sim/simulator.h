// The simulated unit on a pseudo-terminal: one event thread reads requests, lets the unit
// model answer them, bends the answers with the armed faults, and paces every byte at the
// line's baud rate. Usable in-process by tests and wrapped by the deze-sim program.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "faults.h"
#include "frame_log.h"
#include "pty_server.h"
#include "request_reader.h"
#include "unit_model.h"
#include "wire/frame.h"

namespace deze::sim {

constexpr int kDefaultBaud = 115200;
constexpr int kBitsPerByte = 10;  // start bit, 8 data bits, stop bit

struct SimOptions {
  // Where the program finds the unit: a COM name ("COM4", see ResolveLinkPath) or a path
  // for a symbolic link to the slave. Empty: no link; use SlavePath().
  std::string link;
  int baud = kDefaultBaud;  // paces both directions
  std::string logPath;      // frame log; empty: none
  UnitConfig unit;
  Bytes expectedFirmware;     // image that INFW compares against; empty: no comparison
  std::vector<Fault> faults;  // armed at start
};

class Simulator;

// The unit model, held under the simulator's lock for as long as this object lives. Keep it
// short-lived: the event thread waits while it exists.
class LockedModel {
 public:
  LockedModel(const LockedModel&) = delete;
  LockedModel& operator=(const LockedModel&) = delete;
  ~LockedModel();
  UnitModel* operator->() { return m_model; }
  UnitModel& operator*() { return *m_model; }

 private:
  friend class Simulator;
  LockedModel(std::unique_lock<std::mutex> lock, UnitModel* model, Simulator* sim)
      : m_lock(std::move(lock)), m_model(model), m_sim(sim) {}
  std::unique_lock<std::mutex> m_lock;
  UnitModel* m_model;
  Simulator* m_sim;
};

class Simulator {
 public:
  Simulator() = default;
  ~Simulator() { Stop(); }
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Opens the pty, makes the link and starts the event thread. False with *error set when
  // any of that fails (nothing is left running then) or when already running.
  bool Start(const SimOptions& options, std::string* error = nullptr);
  // Ends the thread, closes the pty and removes the link if it still leads to our slave.
  // Safe to call more than once.
  void Stop();

  // The slave of the current pty; empty while hung up or stopped.
  std::string SlavePath() const;
  // The link's path after COM-name resolution; empty when there is none.
  std::string LinkPath() const;
  // 1 after Start; one more each time the line comes back after a hang-up.
  unsigned Generation() const;
  // True once the line is up with at least this generation; false at the deadline.
  bool WaitForGeneration(unsigned generation, TimePoint deadline) const;

  // Arms a fault. Floods and hang-ups that name no code happen at once.
  void Inject(const Fault& fault);
  // The same written as text (FaultSyntaxHelp()); "clear" disarms everything. False with
  // *error set when the text is not understood.
  bool Inject(std::string_view text, std::string* error = nullptr);
  void ClearFaults();
  std::vector<Fault> ArmedFaults() const;
  // Puts a frame on the line now, after what is queued already: the answer to a request
  // swallowed earlier arriving late, say, at a moment the caller chooses.
  void SendFrame(const Bytes& frame);

  // Every request frame received so far, in order (bad ones included), each counted from
  // the moment its last byte arrived at the line's pace.
  std::vector<Bytes> Requests() const;
  // True once at least `count` requests have arrived; false at the deadline.
  bool WaitForRequests(std::size_t count, TimePoint deadline) const;
  // The nth (1-based) request with this code, once it has arrived; empty at the deadline.
  std::optional<Bytes> WaitForCode(std::string_view code, TimePoint deadline,
                                   std::size_t nth = 1) const;

  // True once an answer (or the first piece of a split one) with this code has wholly
  // left on the line; false at the deadline.
  bool WaitForSent(std::string_view code, TimePoint deadline) const;

  LockedModel Model();
  // Calls f with the model under its lock, without waking the event thread as Model() does:
  // for an observer that changes nothing (the power meter reading the laser's light).
  template <typename F>
  auto ReadModel(F&& f) const {
    std::lock_guard<std::mutex> lock(m_mu);
    return f(static_cast<const UnitModel&>(m_model));
  }

  // The moments of the last request and of the last frame written, for the benchmarks'
  // account of where an exchange's time goes. Zero until each has happened.
  struct ExchangeMoments {
    TimePoint requestRead{};     // the request's last byte taken from the pty
    TimePoint requestReady{};    // when that byte had arrived at the line's pace
    TimePoint requestHandled{};  // when the unit took the request up
    TimePoint answerStart{};     // when the frame's first byte began on the line
    TimePoint answerDone{};      // when its last byte had left at the line's pace
    TimePoint answerWoke{};      // when the event thread woke to write that byte
    TimePoint answerWritten{};   // when that byte was written to the pty
  };
  ExchangeMoments LastExchange() const;

  // Closes the pty now (the program sees the device vanish) and opens a new one, with the
  // link re-pointed, after comeBackAfter.
  void HangUp(Ms comeBackAfter);

 private:
  friend class LockedModel;

  struct Outgoing {
    Bytes bytes;
    TimePoint notBefore;
    Duration pauseBefore{0};  // after the previous piece has left
    std::string note;
  };
  struct FloodState {
    TimePoint next;
    TimePoint until;
    Duration interval;
    uint64_t sent = 0;
    uint64_t total = 0;
  };

  void Wake();
  void Run();
  void Step(TimePoint now);
  std::optional<TimePoint> NextWake(TimePoint now) const;
  void ReadInput(TimePoint now);
  void HandleRequest(const RequestReader::Request& request);
  void EmitReport(const Bytes& report, TimePoint now, const char* what);
  void StartFlood(const Fault& fault, TimePoint now);
  void EmitFloodReports(TimePoint now);
  void Enqueue(const std::vector<Piece>& pieces, TimePoint notBefore, const std::string& note);
  void WriteDue(TimePoint now);
  void DoHangUp(TimePoint now, Duration comeBackAfter);
  void ComeBack(TimePoint now);
  void ArmLocked(const Fault& fault, TimePoint now);
  bool Up() const { return m_pty.IsOpen(); }

  mutable std::mutex m_mu;
  mutable std::condition_variable m_changed;  // requests arrived, line came back
  std::thread m_thread;
  std::atomic<int> m_wakeFd{-1};  // read by Wake() from any thread
  bool m_running = false;
  bool m_stopping = false;

  SimOptions m_options;
  std::string m_linkPath;
  Duration m_byteTime{};
  PtyServer m_pty;
  FrameLog m_log;
  unsigned m_generation = 0;
  std::optional<TimePoint> m_backAt;          // while hung up
  std::optional<Duration> m_hangUpRequested;  // from another thread, done by the event thread

  UnitModel m_model;
  FaultSet m_faults;
  std::vector<Bytes> m_requests;
  std::vector<std::string> m_sentHeaders;  // codes of the pieces that began a frame, as sent

  RequestReader m_reader;
  std::deque<RequestReader::Request> m_arriving;  // complete, but still on the wire
  TimePoint m_rxFreeAt{};                         // when the last byte read finished arriving

  std::deque<Outgoing> m_out;
  bool m_headStarted = false;
  TimePoint m_headStart{};
  std::size_t m_headSent = 0;
  bool m_writeBlocked = false;  // the pty took no more: wait until it is writable
  TimePoint m_txFreeAt{};       // when the last byte written finished leaving

  std::optional<FloodState> m_flood;

  TimePoint m_lastRequestRead{};
  TimePoint m_wokeAt{};  // when the event thread's last wait ended
  ExchangeMoments m_moments;
};

}  // namespace deze::sim
