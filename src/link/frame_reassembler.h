// Takes answer frames out of the byte stream of the serial line. No I/O: the receive
// thread (and the fuzzer) feed it bytes and the time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "wire/frame.h"

namespace deze {

class FrameReassembler {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kGiveUp = std::chrono::milliseconds(1150);  // header to last byte
  static constexpr std::size_t kQueueCapacity = 25000;              // like the device queue

  enum class Event { None, Frame, GaveUp, BadSync };

  // Appends bytes; those beyond the queue's capacity are lost, as on a full device queue.
  // Returns how many were kept.
  std::size_t Push(const uint8_t* p, std::size_t n);

  // Takes the next event. framed: reception is asked for (receive mode 101); until then
  // bytes stay queued. Bytes before a sync byte are dropped up to the next sync byte
  // (BadSync), as is a sync byte whose code is not text, so a port opened in the middle of
  // a frame finds the next one. A Frame event fills *frame with the whole frame, a GaveUp
  // event with the header of the frame given up: one whose rest did not come in time, or
  // one whose checksum fails because another frame began inside it (the cut one's rest
  // never came). The bytes after a given-up header's sync byte are examined again.
  Event Next(Clock::time_point now, bool framed, Bytes* frame);

  // When a frame's rest is awaited: the moment it is given up.
  std::optional<Clock::time_point> Deadline() const;

  std::size_t Queued() const { return m_buf.size() - m_head; }
  void Clear();

 private:
  void Consume(std::size_t n);
  bool NextFrameStartsInside(const Bytes& frame) const;
  void GiveUp(Bytes* frame);

  std::vector<uint8_t> m_buf;
  std::size_t m_head = 0;
  bool m_inBody = false;
  uint8_t m_header[kHeaderSize] = {};
  std::size_t m_rest = 0;
  Clock::time_point m_headerAt{};
};

}  // namespace deze
