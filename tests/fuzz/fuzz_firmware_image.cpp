// Any bytes as a firmware image file.
#include <cstdlib>
#include <vector>

#include "ops/firmware_image.h"

// Rejected input simply passes; an Ok verdict must come with a page count from 1 to kMaxPages and
// bytes filling exactly that many pages.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> file(data, data + size);
  deze::FirmwareImage img;
  if (deze::CheckImage(file.data(), file.size(), &img) == deze::ImageVerdict::Ok) {
    if (img.pageCount < 1 || img.pageCount > deze::kMaxPages) std::abort();
    if (img.bytes.size() != static_cast<size_t>(img.pageCount) * deze::kPageSize) std::abort();
  }
  return 0;
}
