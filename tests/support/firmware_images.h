// Firmware image bytes for tests: pages of a fixed pattern behind a VIZUZU header page.
#pragma once

#include <cstring>

#include "ops/firmware_image.h"

namespace deze::test {

// pages of data; headerCount (when not -1) is what the header claims; size (when not 0)
// cuts or pads the file to that many bytes.
inline Bytes MakeImage(int pages, int headerCount = -1, std::size_t size = 0) {
  Bytes img(static_cast<std::size_t>(pages) * kPageSize);
  for (std::size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>((i * 7 + i / 1024) & 0xFF);
  std::memcpy(img.data(), kFwMagic, 6);
  const int count = headerCount < 0 ? pages : headerCount;
  img[8] = static_cast<uint8_t>(count >> 8);
  img[9] = static_cast<uint8_t>(count & 0xFF);
  if (size) img.resize(size);
  return img;
}

}  // namespace deze::test
