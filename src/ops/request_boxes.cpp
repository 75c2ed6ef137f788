/*
 * Maps a transaction's outcome to message boxes and shows them one after another, each wrapped in
 * an OpenBoxes scope.
 */
#include "ops/request_boxes.h"

namespace deze {

std::vector<BoxRequest> TransactionBoxes(const TxResult& r) {
  const std::string why = r.error.kind == LinkError::None ? std::string() : r.error.text;
  switch (r.outcome) {
    case SendOutcome::OpenFailed:
      // The only outcome with two boxes; the link's reason goes with the first.
      return {{kBoxOpenFailed, why, BoxIcon::Error, BoxButtons::Ok},
              {kBoxCantCommunicate, "", BoxIcon::Error, BoxButtons::Ok}};
    case SendOutcome::WriteFailed:
      return {{kBoxSendFailed, why, BoxIcon::Information, BoxButtons::Ok}};
    case SendOutcome::TimedOut:
      return {{kBoxTimeout, why, BoxIcon::Information, BoxButtons::Ok}};
    // Answered and GaveUp land here, so the show loop does nothing.
    default:
      return {};
  }
}

BoxResult ShowTransactionBox(OpenBoxes& open, Prompter& prompter, const BoxRequest& box) {
  // Must outlive the ShowBox call, which blocks until the operator answers.
  OpenBoxes::Scope counted(open);
  return prompter.ShowBox(box);
}

void ShowTransactionBoxes(OpenBoxes& open, Prompter& prompter, const TxResult& r) {
  for (const BoxRequest& box : TransactionBoxes(r)) ShowTransactionBox(open, prompter, box);
}

}  // namespace deze
