// The request transaction and the one owner of the link. Every open, close, reconfigure
// and write goes through here under one lock, from any thread; a transaction waits for the
// answer with its own request's code, and ends with a value that says how it went, its
// answer included. What the operator sees (dialogs, exit codes, exceptions) is the
// front-ends' business: nothing here shows anything, and nothing here holds a request back
// for a caller's own reasons.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "link/serial_port.h"
#include "wire/frame.h"

namespace deze {

// How long a waiting request waits for its answer.
constexpr auto kAnswerTimeout = std::chrono::milliseconds(2300);
// How long an answer still owed to a request that stopped waiting (it timed out, was
// cancelled, or never waited) is looked out for, counted from when the request stopped
// waiting. The unit answers in order: until then, the first frame with that request's code
// is that late answer, never the answer of a later, different request. (A repeat of the
// very same request may take it: either answer answers it.)
constexpr auto kLateAnswerGuard = std::chrono::milliseconds(2300);

// Who sent a request, as its sender chose to tag it: a late answer to it reaches the frame
// sink with that tag, so that a front-end can tell its own late answers from another's.
using RequestOrigin = uint32_t;
constexpr RequestOrigin kNoOrigin = 0;

enum class SendOutcome {
  OpenFailed,   // the port could not be opened (error says why)
  WriteFailed,  // the write failed (error says why)
  Sent,         // written; no wait asked
  Answered,     // written, and the answer with the request's code came
  GaveUp,       // written; its answer was given up as incomplete
  TimedOut,     // no answer in time, or the link went during the wait (error says how)
};
constexpr int kSendOutcomeCount = 6;

// How one transaction ended.
struct TxResult {
  SendOutcome outcome = SendOutcome::WriteFailed;  // until written
  // Why the link failed: the open or write error, or, for TimedOut, the loss or close of
  // the port during the wait. Kind None when the link had no part in the outcome.
  OsError error;
  RxFrame answer;    // the answer (Answered): bytes, sequence number, arrival time
  std::string code;  // the request's code

  bool Succeeded() const {
    return outcome == SendOutcome::Sent || outcome == SendOutcome::Answered ||
           outcome == SendOutcome::GaveUp;
  }
};

class DeviceSession {
 public:
  DeviceSession();
  // With another kind of device behind the driver (tests, other transports).
  explicit DeviceSession(std::function<std::unique_ptr<Device>()> makeDevice);
  virtual ~DeviceSession();
  DeviceSession(const DeviceSession&) = delete;
  DeviceSession& operator=(const DeviceSession&) = delete;

  // The line settings the next open uses (the application's m_link).
  LinkSettings Link() const;
  void SetLink(const LinkSettings& s);

  // Copies the line settings into the driver and opens the port unless it is open.
  bool OpenLink(OsError* error = nullptr);
  // Closes the port. A transaction waiting for its answer ends at once, timed out with
  // the error kind Closed, before the device is released (which may take a while).
  void Close();
  // Set COM Port: closes the port, takes the new settings and opens it again, with no
  // other transaction in between.
  bool Reopen(const LinkSettings& s, OsError* error = nullptr);
  // Counts Close and Reopen calls. A request made for an earlier value is not sent
  // (RequestOn), so a long job started on one link sends nothing to the next.
  uint64_t LinkGeneration() const { return m_linkGeneration.load(); }

  // Ends the waiting request running now, if any, as timed out with no link error (a
  // command-line client's Ctrl-C); the port stays open. A request still opening the port
  // ends without being written; one being written ends as soon as the write returns. A
  // request that starts afterwards is not touched.
  void CancelWait();
  // CancelWait for the request of one thread only: a request another thread runs (one the
  // caller's request queues behind) is left alone, and nothing happens when that thread
  // runs none.
  void CancelWaitOf(std::thread::id owner);

  // Sends a whole request and, when asked, waits for the answer with its code, at most
  // `timeout`. One transaction at a time: a second caller waits its turn. The answer goes
  // to this caller only, in the result; frames with other codes (unrequested sweep
  // reports) go on to the frame sink and do not end the wait. `origin` is the sender's tag,
  // carried by the answer should it come late (SetFrameSink).
  TxResult SendRequest(const Bytes& frame, bool wait,
                       std::chrono::milliseconds timeout = kAnswerTimeout,
                       RequestOrigin origin = kNoOrigin);
  // Framed reception (the answer can only be matched as a whole frame), then SendRequest.
  TxResult Request(const Bytes& frame, bool wait,
                   std::chrono::milliseconds timeout = kAnswerTimeout,
                   RequestOrigin origin = kNoOrigin);
  // Request, sent only while the link is still the one of `generation` (LinkGeneration);
  // after a Close or Reopen it ends WriteFailed with the error kind Closed, sending nothing.
  TxResult RequestOn(uint64_t generation, const Bytes& frame, bool wait,
                     std::chrono::milliseconds timeout = kAnswerTimeout,
                     RequestOrigin origin = kNoOrigin);
  // The notification code every received frame carries from now on (RxFrame::notifyCode),
  // and the receive mode.
  void SetReception(int notifyCode, int rxMode);

  // Where the frames go that no transaction waits for: unrequested reports, answers of
  // codes nobody asked for, and late answers (owed to a request that stopped waiting or
  // never waited), which come with `late` set and their request's origin tag. An answer a
  // transaction takes does not come here. One sink, called on the receive thread; it must
  // not block. Set before the port first opens.
  void SetFrameSink(std::function<void(const RxFrame&)> sink);
  // Called on the receive thread when the device vanishes. Set before the port opens.
  void SetLostHook(std::function<void(const OsError&)> hook);
  // Called with every request written (traces). Set before the port opens.
  void SetTxTap(std::function<void(const uint8_t*, std::size_t)> tap);
  // Called on the receive thread with every whole frame, answers taken by a transaction
  // included, before the sink (traces). Set before the port opens.
  void SetRxTap(std::function<void(const RxFrame&)> tap);

  // How the link stands, for titles and messages.
  struct LinkState {
    bool open = false;
    std::string deviceName;  // the COM name or path the settings lead to
    std::string devicePath;  // where that leads on this OS
    OsError lastError;
    std::string remark;  // the device's remark at the last open (a network server's choice)
  };
  LinkState State() const;
  uint64_t RxWakeups() const { return m_serial.RxWakeups(); }
  // Whole frames received since construction.
  uint64_t FramesReceived() const { return m_framesReceived.load(); }

  // Answers still owed to requests that stopped waiting, oldest first (diagnostics, tests).
  std::size_t OwedAnswers() const;

  // How many requests were started and how each ended (soak and diagnostics).
  struct Counts {
    uint64_t started = 0;
    uint64_t byOutcome[kSendOutcomeCount] = {};
    uint64_t Ended() const {
      uint64_t n = 0;
      for (uint64_t c : byOutcome) n += c;
      return n;
    }
  };
  Counts RequestCounts() const;

  // Test seam: called on the receive thread with every whole frame before it is offered to
  // the waiting transaction. Set before the port opens.
  void SetBeforeMatchHook(std::function<void(const RxFrame&)> hook) {
    m_beforeMatchHook = std::move(hook);
  }

 private:
  // The transaction running now, if any (under m_waitMutex). Every transaction has its own
  // id; whatever ends one does so in the same locked step that finds it running.
  struct Waiter {
    uint64_t id = 0;         // 0: none running
    bool waits = false;      // it waits for an answer (CancelWait reaches it in any phase)
    bool expecting = false;  // written or being written: answers, closes and losses end it
    bool done = false;
    std::thread::id owner;  // the thread that runs it
    RequestOrigin origin = kNoOrigin;
    std::string code;
    Bytes request;  // the frame written
    TxResult result;
    // When an owed answer with this code came during the wait, that debt's end: should
    // this request time out too, its own debt ends no later.
    std::optional<std::chrono::steady_clock::time_point> inheritedExpiry;

    // Written, still waiting, and for an answer with this code.
    bool Awaits(const std::string& c) const { return expecting && !done && code == c; }
  };
  // An answer owed to a request that stopped waiting.
  struct Owed {
    std::string code;
    Bytes request;
    std::chrono::steady_clock::time_point expires;
    uint64_t txId = 0;  // the request's transaction
    RequestOrigin origin = kNoOrigin;
    // A repeat of the request may take the answer (a retry). Not so for a request that
    // never waited: its answer is for the sink, and a waiting request gets its own.
    bool repeatable = true;
  };

  TxResult SendRequestOn(const uint64_t* generation, const Bytes& frame, bool wait,
                         std::chrono::milliseconds timeout, RequestOrigin origin);
  TxResult CountedRequest(const uint64_t* generation, const Bytes& frame, bool wait,
                          std::chrono::milliseconds timeout, RequestOrigin origin);
  void CancelRunning(const std::thread::id* owner);  // null: whoever runs it
  void OnRxEvent(RxEvent&& e);
  void CloseLocked();
  // Ends the running transaction when it expects an answer; under m_waitMutex.
  void EndWaitLocked(SendOutcome o, const OsError& error, RxFrame* answer);
  void EndWait(SendOutcome o, const OsError& error);
  // Owed answers, under m_waitMutex.
  void OweLocked(const Bytes& request, std::chrono::steady_clock::time_point expires, uint64_t txId,
                 RequestOrigin origin, bool repeatable);
  // Drops what a request owes (its write failed: no answer is coming).
  void ForgetOwed(uint64_t txId);
  // What a frame with a code that is owed does.
  enum class Payment {
    NotOwed,  // no owed answer has its code
    Late,     // the late answer of an earlier request: taken by none
    Repeat,   // the waiting request repeats the one owed: it takes the answer, and owes its own
  };
  // Takes the owed answer a frame of `code` pays, dropping the older ones it shows lost; a
  // late one's origin goes to *origin.
  Payment PayOwedLocked(const std::string& code, std::chrono::steady_clock::time_point now,
                        RequestOrigin* origin);
  // Ends a waiting transaction that got no answer: its answer is owed from then on.
  void OweForLocked(const Waiter& w, std::chrono::steady_clock::time_point now);

  SerialPort m_serial;  // under m_linkMutex, apart from its receive thread
  LinkSettings m_link;  // under m_linkMutex
  mutable std::mutex m_linkMutex;
  std::mutex m_txMutex;  // one transaction at a time, held through its wait

  mutable std::mutex m_waitMutex;
  std::condition_variable m_waitCv;
  Waiter m_waiter;
  uint64_t m_lastTxId = 0;  // under m_waitMutex
  std::deque<Owed> m_owed;  // under m_waitMutex; oldest first

  std::atomic<uint64_t> m_linkGeneration{0};  // written under m_linkMutex

  std::function<void(const RxFrame&)> m_frameSink;
  std::function<void(const RxFrame&)> m_rxTap;
  std::function<void(const OsError&)> m_lostHook;
  std::function<void(const RxFrame&)> m_beforeMatchHook;

  std::atomic<uint64_t> m_framesReceived{0};
  std::atomic<uint64_t> m_started{0};
  std::atomic<uint64_t> m_ended[kSendOutcomeCount] = {};
};

}  // namespace deze
