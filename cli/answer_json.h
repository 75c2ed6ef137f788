// Answers as JSON values for --json.
#pragma once

#include <nlohmann/json.hpp>

#include "wire/answer_decoder.h"

namespace deze::cli {

using Json = nlohmann::ordered_json;

// The decoded fields that belong to the answer's kind. Wire values are whole picometres and
// thousandths of a dBm: JSON carries them at that resolution, not as the float the window
// computes with.
Json AnswerJson(const DecodedAnswer& a);

}  // namespace deze::cli
