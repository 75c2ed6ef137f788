// The one line every caller shows for a request that did not get a good answer: the scan
// (window and front-ends alike) and the front-ends' unit link word their failures here.
#pragma once

#include <string>

#include "wire/answer_decoder.h"

namespace deze {

// "the unit answered GOWL with status 3: Requested data ...", "the answer to GTWL has a bad
// checksum", "the answer to GTWL is too short for its data"; empty for a good answer.
std::string AnswerProblemText(const DecodedAnswer& a);

// "no answer to GTWL".
std::string NoAnswerText(const std::string& code);

}  // namespace deze
