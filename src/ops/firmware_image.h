// Firmware image files: 1024-byte pages, the first a header page that starts with
// "VIZUZU" and holds the page count (bytes 8-9, big-endian), header page included.
#pragma once

#include <string>

#include "wire/frame.h"

namespace deze {

constexpr char kFwMagic[] = "VIZUZU";

enum class ImageVerdict {
  Ok,
  CannotOpen,    // the file cannot be read
  BadHeader,     // no "VIZUZU" at the start, or shorter than one page
  BadPageCount,  // 0, or more pages than the unit's image holds (192)
  Short,         // fewer bytes than the page count says
};

struct FirmwareImage {
  Bytes bytes;        // pageCount pages, nothing else
  int pageCount = 0;
  const uint8_t* Page(int p) const { return bytes.data() + static_cast<std::size_t>(p) * kPageSize; }
};

// Checks image bytes; on Ok fills *out with exactly the pages the header names.
ImageVerdict CheckImage(const uint8_t* data, std::size_t n, FirmwareImage* out);
// Reads at most the largest valid image (plus one byte to tell a longer file) and checks it.
ImageVerdict ReadImageFile(const std::string& path, FirmwareImage* out, std::string* osReason);
// Why a file was refused, for detail texts and the command line.
std::string VerdictReason(ImageVerdict v);

}  // namespace deze
