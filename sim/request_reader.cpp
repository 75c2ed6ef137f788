/*
 * Cuts a timed byte stream into frames: Push collects bytes from a sync byte on and queues the
 * frame once it has the length its header announces, and Take hands frames out oldest first.
 */
#include "request_reader.h"

namespace deze::sim {

void RequestReader::Push(uint8_t byte, TimePoint arrival) {
  if (!m_partial.empty() && arrival - m_lastArrival > kInterByteTimeout) {
    m_discarded += m_partial.size();
    m_partial.clear();
  }
  m_lastArrival = arrival;
  if (m_partial.empty() && byte != kSync) {
    ++m_discarded;
    return;
  }
  m_partial.push_back(byte);
  if (m_partial.size() < kHeaderSize) return;

  const uint16_t words = LengthField(m_partial.data(), m_partial.size());
  if (words > kMaxPayloadWords) {
    // Not a real frame start: resume the search after this sync byte.
    Bytes rest(m_partial.begin() + 1, m_partial.end());
    m_partial.clear();
    ++m_discarded;
    // A real sync byte may be among these. They are one short of a header, so the calls cannot
    // come back to this branch.
    for (uint8_t b : rest) Push(b, arrival);
    return;
  }
  if (m_partial.size() == kHeaderSize + 2u * words + kChecksumSize) {
    m_ready.push_back(Request{std::move(m_partial), arrival});
    m_partial.clear();
  }
}

std::optional<RequestReader::Request> RequestReader::Take() {
  if (m_ready.empty()) return std::nullopt;
  Request r = std::move(m_ready.front());
  m_ready.pop_front();
  return r;
}

void RequestReader::Reset() {
  m_partial.clear();
  m_ready.clear();
}

}  // namespace deze::sim
