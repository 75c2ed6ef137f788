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
#include "wire/frame.h"
#include "pty_server.h"
#include "request_reader.h"
#include "unit_model.h"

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
  UnitModel* operator->() { return model_; }
  UnitModel& operator*() { return *model_; }

 private:
  friend class Simulator;
  LockedModel(std::unique_lock<std::mutex> lock, UnitModel* model, Simulator* sim)
      : lock_(std::move(lock)), model_(model), sim_(sim) {}
  std::unique_lock<std::mutex> lock_;
  UnitModel* model_;
  Simulator* sim_;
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
  bool Up() const { return pty_.IsOpen(); }

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // requests arrived, line came back
  std::thread thread_;
  std::atomic<int> wakeFd_{-1};  // read by Wake() from any thread
  bool running_ = false;
  bool stopping_ = false;

  SimOptions options_;
  std::string linkPath_;
  Duration byteTime_{};
  PtyServer pty_;
  FrameLog log_;
  unsigned generation_ = 0;
  std::optional<TimePoint> backAt_;          // while hung up
  std::optional<Duration> hangUpRequested_;  // from another thread, done by the event thread

  UnitModel model_;
  FaultSet faults_;
  std::vector<Bytes> requests_;
  std::vector<std::string> sentHeaders_;  // codes of the pieces that began a frame, as sent

  RequestReader reader_;
  std::deque<RequestReader::Request> arriving_;  // complete, but still on the wire
  TimePoint rxFreeAt_{};                         // when the last byte read finished arriving

  std::deque<Outgoing> out_;
  bool headStarted_ = false;
  TimePoint headStart_{};
  std::size_t headSent_ = 0;
  bool writeBlocked_ = false;  // the pty took no more: wait until it is writable
  TimePoint txFreeAt_{};       // when the last byte written finished leaving

  std::optional<FloodState> flood_;
};

}  // namespace deze::sim
