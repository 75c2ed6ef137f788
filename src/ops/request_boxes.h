// The operator's view of a failed request: the transaction's message boxes, made from the
// value a transaction returns. The window shows them; nothing below the front-ends does.
#pragma once

#include <atomic>
#include <vector>

#include "ops/prompter.h"
#include "session/device_session.h"

namespace deze {

constexpr const char* kBoxOpenFailed =
    "COM Port Initialization Error.\nCan't communicate to DURA through COM Port !";
constexpr const char* kBoxCantCommunicate =
    "COM Port Initialization Error.\nCan't communicate with Unit !\n";
constexpr const char* kBoxSendFailed = "Failed to send data through COM port";
constexpr const char* kBoxTimeout = "Failed to Get response from COM port [ PORT Timeout].";
// The dispatcher's box for an answer with a bad checksum, and the download's question.
constexpr const char* kBoxChecksumError = "DEZE Rx Data Checksum error !";
constexpr const char* kBoxFwDownloadQuestion = "DEZE FW Download Error. Tr-try ?";

// The transaction boxes a front-end has open now, counted (several threads may show one at
// a time). The front-end decides what an open box holds back.
class OpenBoxes {
 public:
  bool Any() const { return m_count.load() != 0; }
  int Count() const { return m_count.load(); }
  // Counts one box while it lives.
  class Scope {
   public:
    explicit Scope(OpenBoxes& boxes) : m_boxes(boxes) { ++m_boxes.m_count; }
    ~Scope() { --m_boxes.m_count; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    OpenBoxes& m_boxes;
  };

 private:
  std::atomic<int> m_count{0};
};

// The boxes a result calls for, in the order they are shown: the open failure and then
// "can't communicate" for a port that cannot be opened, the send failure for a failed
// write, the time-out for no answer. None for the other outcomes. The OS's reason, when
// the link had a part, is the boxes' detail.
std::vector<BoxRequest> TransactionBoxes(const TxResult& r);

// Shows them one after the other; each counts in `open` while it is up.
void ShowTransactionBoxes(OpenBoxes& open, Prompter& prompter, const TxResult& r);
// One box shown as a transaction box.
BoxResult ShowTransactionBox(OpenBoxes& open, Prompter& prompter, const BoxRequest& box);

}  // namespace deze
