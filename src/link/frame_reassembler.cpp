#include "link/frame_reassembler.h"

#include <algorithm>
#include <cstring>

namespace deze {

std::size_t FrameReassembler::Push(const uint8_t* p, std::size_t n) {
  const std::size_t room = kQueueCapacity - std::min(kQueueCapacity, Queued());
  const std::size_t take = std::min(room, n);
  if (head_ > 0 && head_ * 2 >= buf_.size()) {  // keep the dead prefix small
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  buf_.insert(buf_.end(), p, p + take);
  return take;
}

void FrameReassembler::Consume(std::size_t n) {
  head_ += n;
  if (head_ == buf_.size()) {
    buf_.clear();
    head_ = 0;
  }
}

void FrameReassembler::Clear() {
  buf_.clear();
  head_ = 0;
  inBody_ = false;
}

std::optional<FrameReassembler::Clock::time_point> FrameReassembler::Deadline() const {
  if (!inBody_) return std::nullopt;
  return headerAt_ + kGiveUp;
}

FrameReassembler::Event FrameReassembler::Next(Clock::time_point now, bool framed, Bytes* frame) {
  if (!inBody_) {
    if (!framed || Queued() < kHeaderSize) return Event::None;
    std::memcpy(header_, buf_.data() + head_, kHeaderSize);
    Consume(kHeaderSize);
    if (header_[0] != kSync) {
      // A bad sync byte costs up to 100 of the bytes that follow.
      Consume(std::min(kDropAfterBadSync, Queued()));
      return Event::BadSync;
    }
    rest_ = std::min<std::size_t>(2u * GetU16(header_ + 5) + kChecksumSize, kMaxRest);
    headerAt_ = now;
    inBody_ = true;
  }
  if (Queued() >= rest_) {
    frame->assign(header_, header_ + kHeaderSize);
    frame->insert(frame->end(), buf_.begin() + static_cast<std::ptrdiff_t>(head_),
                  buf_.begin() + static_cast<std::ptrdiff_t>(head_ + rest_));
    Consume(rest_);
    inBody_ = false;
    return Event::Frame;
  }
  if (now >= headerAt_ + kGiveUp) {
    // The rest stays queued and is met later as a header without the sync byte. The header
    // tells whose answer was lost.
    frame->assign(header_, header_ + kHeaderSize);
    inBody_ = false;
    return Event::GaveUp;
  }
  return Event::None;
}

}  // namespace deze
