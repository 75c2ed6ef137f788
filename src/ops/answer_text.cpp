/*
 * Builds failure sentences from the request code and decoded answer alone, keeping no state.
 */
#include "ops/answer_text.h"

namespace deze {

std::string AnswerProblemText(const DecodedAnswer& a) {
  switch (a.kind) {
    case AnswerKind::StatusError:
      // Without status text the sentence ends at the number, as in "with status 3".
      return "the unit answered " + a.code + " with status " + std::to_string(a.status) +
             (a.statusText.empty() ? std::string() : ": " + a.statusText);
    case AnswerKind::ChecksumError:
      return "the answer to " + a.code + " has a bad checksum";
    case AnswerKind::Truncated:
      return "the answer to " + a.code + " is too short for its data";
    // Kinds without a case here give an empty string.
    default:
      return "";
  }
}

std::string NoAnswerText(const std::string& code) { return "no answer to " + code; }

}  // namespace deze
