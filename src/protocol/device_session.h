// The request transaction and the state that the front-ends share with the receive
// thread: the line settings, the answer-pending and box-open flags, and SendRequest.
// The window's application object and the command-line client both build on it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

#include "link/serial_port.h"
#include "protocol/frame.h"
#include "protocol/prompter.h"

namespace deze {

// Box texts of the transaction.
constexpr const char* kBoxOpenFailed =
    "COM Port Initialization Error.\nCan't communicate to DURA through COM Port !";
constexpr const char* kBoxCantCommunicate =
    "COM Port Initialization Error.\nCan't communicate with Unit !\n";
constexpr const char* kBoxSendFailed = "Failed to send data through COM port";
constexpr const char* kBoxTimeout = "Failed to Get response from COM port [ PORT Timeout].";

// How long a waiting request waits for its answer before box D.
constexpr auto kAnswerTimeout = std::chrono::milliseconds(2300);

enum class SendOutcome {
  Dropped,      // a transaction box was open: nothing sent, nothing shown
  OpenFailed,   // boxes A and B shown
  WriteFailed,  // box C shown
  Sent,         // written; no wait asked
  Answered,     // written and a whole answer frame came
  GaveUp,       // written; the answer was given up as incomplete (nothing to dispatch)
  TimedOut,     // box D shown
};

inline bool Succeeded(SendOutcome o) {
  return o == SendOutcome::Sent || o == SendOutcome::Answered || o == SendOutcome::GaveUp;
}

class DeviceSession {
 public:
  explicit DeviceSession(Prompter& prompter);
  // With another kind of device behind the driver (tests, other transports).
  DeviceSession(Prompter& prompter, std::function<std::unique_ptr<Device>()> makeDevice);
  virtual ~DeviceSession();

  // Copies m_link into the driver and opens the port unless it is open; box A on failure.
  bool OpenLink();

  // Sends a whole request and, when asked, waits for the answer. True: sent (and answered
  // or given up when waiting). False: a box has been shown. One transaction at a time:
  // a second caller waits its turn. *answer (when given) receives the frame that came in
  // reply, or stays empty when none did.
  bool SendRequest(const uint8_t* frame, std::size_t count, bool wait, Bytes* answer = nullptr);
  // The same, telling how it ended; *answerSeq gets the answer's frame sequence number.
  SendOutcome SendRequestOutcome(const uint8_t* frame, std::size_t count, bool wait,
                                 Bytes* answer = nullptr, uint64_t* answerSeq = nullptr);

  // The sender's duty: notification code 102, framed reception, then SendRequest unless a
  // transaction box is open (then the request is dropped without a word).
  SendOutcome Request(const Bytes& frame, bool wait, Bytes* answer = nullptr,
                      uint64_t* answerSeq = nullptr);

  // Receive-thread callback: raises m_answerPending and wakes the front-end's thread.
  void NotifyAnswer(int code);
  // Takes and clears m_answerPending (the front-end's handler of the wake-up).
  bool TakeAnswerPending() { return m_answerPending.exchange(0) != 0; }

  // Shows a box of the transaction: m_msgBoxOpen is set while it is open.
  BoxResult ShowTransactionBox(const BoxRequest& box);

  Prompter& prompter() { return m_prompter; }

  // How many requests were started and how each ended (soak and diagnostics).
  struct Counts {
    uint64_t started = 0;
    uint64_t byOutcome[7] = {};  // indexed by SendOutcome
    uint64_t Ended() const {
      uint64_t n = 0;
      for (uint64_t c : byOutcome) n += c;
      return n;
    }
  };
  Counts RequestCounts() const;

  SerialPort m_serial;
  LinkSettings m_link;
  std::atomic<int> m_answerPending{0};
  std::atomic<int> m_msgBoxOpen{0};
  // Queues the front-end's answer handler on its own thread; called with the code.
  std::function<void(int)> m_wake;

 private:
  SendOutcome Transact(const uint8_t* frame, std::size_t count, bool wait, Bytes* answer,
                       uint64_t* answerSeq, BoxRequest* box);

  Prompter& m_prompter;
  std::mutex m_txMutex;
  std::atomic<uint64_t> m_started{0};
  std::atomic<uint64_t> m_ended[7] = {};
};

}  // namespace deze
