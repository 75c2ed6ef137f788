// Any bytes as a received answer frame: decoding must never read past them.
#include "wire/answer_decoder.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy so the sanitizer sees any read beyond the frame.
  std::vector<uint8_t> frame(data, data + size);
  const deze::DecodedAnswer a = deze::DecodeAnswer(frame.data(), frame.size());
  (void)a;
  return 0;
}
