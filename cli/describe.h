// Frames in words: one line for traces and `raw`, and JSON values for --json.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "wire/answer_decoder.h"

namespace deze::cli {

using Json = nlohmann::ordered_json;

// "wavelength", "status-error", ... for JSON.
const char* KindName(AnswerKind k);

// What a request frame asks for, e.g. "set wavelength 1550.000 nm".
std::string DescribeRequest(const Bytes& frame);
// What an answer says, e.g. "wavelength 1310.000 nm" or "status 3: Requested data ...".
std::string DescribeAnswer(const DecodedAnswer& a);

// Wire values are whole picometres and thousandths of a dBm: JSON carries them at that
// resolution, not as the float the window computes with.
double Round3(double v);

// The decoded fields that belong to the answer's kind.
Json AnswerJson(const DecodedAnswer& a);

}  // namespace deze::cli
