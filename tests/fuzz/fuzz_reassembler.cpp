// Arbitrary byte streams in arbitrary chunks, with time passing and reception switching on
// and off, into the frame reassembler.
#include <cstdlib>

#include "link/frame_reassembler.h"

using namespace deze;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FrameReassembler r;
  auto now = FrameReassembler::Clock::time_point{};
  Bytes frame;
  size_t i = 0;
  while (i < size) {
    // A control byte: chunk length (low 5 bits), framed flag, time step.
    const uint8_t ctl = data[i++];
    const size_t chunk = std::min<size_t>(ctl & 0x1F, size - i);
    r.Push(data + i, chunk);
    i += chunk;
    if (ctl & 0x40) now += std::chrono::milliseconds((ctl & 0x80) ? 1200 : 10);
    const bool framed = (ctl & 0x20) != 0;
    for (;;) {
      const auto ev = r.Next(now, framed, &frame);
      if (ev == FrameReassembler::Event::None) break;
      if (ev == FrameReassembler::Event::Frame) {
        if (frame.size() < kHeaderSize + kChecksumSize || frame.size() > kMaxFrame || frame[0] != kSync)
          std::abort();
      }
    }
    if (r.Queued() > FrameReassembler::kQueueCapacity) std::abort();
  }
  return 0;
}
