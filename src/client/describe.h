// Frames in words: one line for traces, `raw` and error texts, and the names a front-end
// gives answers and their fields.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "wire/answer_decoder.h"

namespace deze::client {

// "wavelength", "status-error", ...: the answer's kind by name.
const char* KindName(AnswerKind k);

// What a request frame asks for, e.g. "set wavelength 1550.000 nm".
std::string DescribeRequest(const Bytes& frame);
// What an answer says, e.g. "wavelength 1310.000 nm" or "status 3: Requested data ...".
std::string DescribeAnswer(const DecodedAnswer& a);

// Wire values are whole picometres and thousandths of a dBm: front-ends report them at
// that resolution, not as the float the window computes with.
double Round3(double v);

// The identity's text fields under their names ("partNumber", ...).
std::vector<std::pair<const char*, const std::string&>> IdentityTexts(
    const DecodedAnswer::IdentityFields& id);

}  // namespace deze::client
