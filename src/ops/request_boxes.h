// The operator's view of a failed request: the transaction's message boxes, made from the
// value a transaction returns. The window shows them; nothing below the front-ends does.
#pragma once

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

// The boxes a result calls for, in the order they are shown: the open failure and then
// "can't communicate" for a port that cannot be opened, the send failure for a failed
// write, the time-out for no answer. None for the other outcomes. The OS's reason, when
// the link had a part, is the boxes' detail.
std::vector<BoxRequest> TransactionBoxes(const TxResult& r);

// Shows them one after the other; each counts as an open transaction box while it is up,
// so requests that fall due meanwhile are dropped.
void ShowTransactionBoxes(DeviceSession& session, Prompter& prompter, const TxResult& r);
// One box shown as a transaction box.
BoxResult ShowTransactionBox(DeviceSession& session, Prompter& prompter, const BoxRequest& box);

}  // namespace deze
