// Takes request frames out of the bytes that arrive on the unit's side of the line:
// waits for the sync byte, reads the length field, and completes the frame. No I/O; each
// byte comes with the moment its last bit arrived, and a frame is ready at its last byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "wire/frame.h"
#include "unit_model.h"

namespace deze::sim {

class RequestReader {
 public:
  // Longest payload accepted, in words: a firmware page with room to spare. A longer length
  // field is taken as a false sync byte.
  static constexpr uint16_t kMaxPayloadWords = 1024;
  // A partial frame whose next byte is later than this is dropped, as a unit's receive
  // timeout would.
  static constexpr Duration kInterByteTimeout = Ms(500);

  struct Request {
    Bytes frame;
    TimePoint ready;  // when its last byte arrived
  };

  void Push(uint8_t byte, TimePoint arrival);
  std::optional<Request> Take();
  void Reset();

  // Bytes thrown away so far: noise before a sync byte, false syncs, stale partial frames.
  std::size_t Discarded() const { return m_discarded; }

 private:
  Bytes m_partial;
  TimePoint m_lastArrival{};
  std::deque<Request> m_ready;
  std::size_t m_discarded = 0;
};

}  // namespace deze::sim
