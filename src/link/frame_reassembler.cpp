#include "link/frame_reassembler.h"

#include <algorithm>
#include <cstring>

namespace deze {

std::size_t FrameReassembler::Push(const uint8_t* p, std::size_t n) {
  const std::size_t room = kQueueCapacity - std::min(kQueueCapacity, Queued());
  const std::size_t take = std::min(room, n);
  if (m_head > 0 && m_head * 2 >= m_buf.size()) {  // keep the dead prefix small
    m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<std::ptrdiff_t>(m_head));
    m_head = 0;
  }
  m_buf.insert(m_buf.end(), p, p + take);
  return take;
}

void FrameReassembler::Consume(std::size_t n) {
  m_head += n;
  if (m_head == m_buf.size()) {
    m_buf.clear();
    m_head = 0;
  }
}

void FrameReassembler::Clear() {
  m_buf.clear();
  m_head = 0;
  m_inBody = false;
}

std::optional<FrameReassembler::Clock::time_point> FrameReassembler::Deadline() const {
  if (!m_inBody) return std::nullopt;
  return m_headerAt + kGiveUp;
}

FrameReassembler::Event FrameReassembler::Next(Clock::time_point now, bool framed, Bytes* frame) {
  if (!m_inBody) {
    if (!framed || Queued() == 0) return Event::None;
    // Not the start of a frame (the tail of one begun before the port opened, noise): a
    // byte other than the sync byte, or a sync byte whose code is not text (a 0xAA inside
    // a frame). Resynchronise on the next sync byte, which may start the answer that follows.
    const auto from = m_buf.begin() + static_cast<std::ptrdiff_t>(m_head);
    const auto isText = [](uint8_t b) { return b >= 0x20 && b <= 0x7E; };
    bool bad = *from != kSync;
    for (std::size_t i = 1; !bad && i < std::min<std::size_t>(5, Queued()); ++i)
      bad = !isText(from[static_cast<std::ptrdiff_t>(i)]);
    if (bad) {
      const auto sync = std::find(from + 1, m_buf.end(), kSync);
      Consume(static_cast<std::size_t>(sync - from));
      return Event::BadSync;
    }
    if (Queued() < kHeaderSize) return Event::None;
    std::memcpy(m_header, m_buf.data() + m_head, kHeaderSize);
    Consume(kHeaderSize);
    m_rest = std::min<std::size_t>(2u * GetU16(m_header + 5) + kChecksumSize, kMaxRest);
    m_headerAt = now;
    m_inBody = true;
  }
  if (Queued() >= m_rest) {
    frame->assign(m_header, m_header + kHeaderSize);
    frame->insert(frame->end(), m_buf.begin() + static_cast<std::ptrdiff_t>(m_head),
                  m_buf.begin() + static_cast<std::ptrdiff_t>(m_head + m_rest));
    if (!ChecksumOk(frame->data(), frame->size()) && NextFrameStartsInside(*frame)) {
      // A cut-short answer filled up with the start of the next one: give the cut one up
      // and find the next one where it begins.
      GiveUp(frame);
      return Event::GaveUp;
    }
    Consume(m_rest);
    m_inBody = false;
    return Event::Frame;
  }
  if (now >= m_headerAt + kGiveUp) {
    GiveUp(frame);
    return Event::GaveUp;
  }
  return Event::None;
}

bool FrameReassembler::NextFrameStartsInside(const Bytes& frame) const {
  // A sync byte after the first, followed by text (as far as bytes are there: the frame's,
  // then those queued after it).
  const std::size_t after = m_head + m_rest;
  auto at = [&](std::size_t i) -> std::optional<uint8_t> {
    if (i < frame.size()) return frame[i];
    const std::size_t q = after + (i - frame.size());
    if (q < m_buf.size()) return m_buf[q];
    return std::nullopt;
  };
  for (std::size_t p = 1; p < frame.size(); ++p) {
    if (frame[p] != kSync) continue;
    bool text = true;
    for (std::size_t i = p + 1; text && i < p + 5; ++i) {
      const auto b = at(i);
      if (!b) break;
      text = *b >= 0x20 && *b <= 0x7E;
    }
    if (text) return true;
  }
  return false;
}

void FrameReassembler::GiveUp(Bytes* frame) {
  // The header tells whose answer was lost. The rest stays queued. Should a sync byte follow
  // the header's own, the header's bytes from there go back in front of the rest (as many
  // as the queue has room for), so that an answer that began inside the cut one is found;
  // bytes before a sync byte would be dropped anyway.
  frame->assign(m_header, m_header + kHeaderSize);
  const uint8_t* sync = std::find(m_header + 1, m_header + kHeaderSize, kSync);
  const std::size_t room = kQueueCapacity - std::min(kQueueCapacity, Queued());
  const std::size_t back = std::min(room, static_cast<std::size_t>(m_header + kHeaderSize - sync));
  m_buf.insert(m_buf.begin() + static_cast<std::ptrdiff_t>(m_head), sync, sync + back);
  m_inBody = false;
}

}  // namespace deze
