// The waiting requests that need no set-up of their own, with the kind of answer each must
// get from the unit (laser on). Shared by the native and the Windows end-to-end tests.
#pragma once

#include <vector>

#include "wire/answer_decoder.h"
#include "wire/frame.h"

namespace deze::test {

struct RequestCase {
  Bytes request;
  AnswerKind kind;
};

inline std::vector<RequestCase> PlainRequestCases() {
  return {
      {BuildSnfv(), AnswerKind::Identity},     {BuildStat(), AnswerKind::State},
      {BuildSref(), AnswerKind::PowerRefDone}, {BuildGowlPm(1300000), AnswerKind::Wavelength},
      {BuildGtwl(), AnswerKind::Wavelength},   {BuildUpwl(10), AnswerKind::Wavelength},
      {BuildDnwl(10), AnswerKind::Wavelength},
  };
}

// A continuous sweep over 1260 to 1340 nm at 400 nm/s, once (the window's defaults).
inline SweepSetup ContinuousSweep() {
  return {SweepMode::Continuous, 1260000, 1340000, 5000, 1, 400, 200};
}

}  // namespace deze::test
