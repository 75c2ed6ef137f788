#include "request_reader.h"

namespace deze::sim {

void RequestReader::Push(uint8_t byte, TimePoint arrival) {
  if (!partial_.empty() && arrival - lastArrival_ > kInterByteTimeout) {
    discarded_ += partial_.size();
    partial_.clear();
  }
  lastArrival_ = arrival;
  if (partial_.empty() && byte != kSync) {
    ++discarded_;
    return;
  }
  partial_.push_back(byte);
  if (partial_.size() < kHeaderSize) return;

  const uint16_t words = LengthField(partial_.data(), partial_.size());
  if (words > kMaxPayloadWords) {
    // Not a real frame start: resume the search after this sync byte.
    Bytes rest(partial_.begin() + 1, partial_.end());
    partial_.clear();
    ++discarded_;
    for (uint8_t b : rest) Push(b, arrival);
    return;
  }
  if (partial_.size() == kHeaderSize + 2u * words + kChecksumSize) {
    ready_.push_back(Request{std::move(partial_), arrival});
    partial_.clear();
  }
}

std::optional<RequestReader::Request> RequestReader::Take() {
  if (ready_.empty()) return std::nullopt;
  Request r = std::move(ready_.front());
  ready_.pop_front();
  return r;
}

void RequestReader::Reset() {
  partial_.clear();
  ready_.clear();
}

}  // namespace deze::sim
