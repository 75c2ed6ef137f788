/*
 * Loads a firmware file into memory and accepts it only if its header and length agree.
 * ReadImageFile passes the bytes it got to CheckImage, whose verdict it returns; VerdictReason
 * words that verdict. The output image is written only on Ok.
 */
#include "ops/firmware_image.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace deze {

ImageVerdict CheckImage(const uint8_t* data, std::size_t n, FirmwareImage* out) {
  // The size test comes first: it keeps the compare and the read at bytes 8-9 inside the data.
  if (n < kPageSize || std::memcmp(data, kFwMagic, 6) != 0) return ImageVerdict::BadHeader;
  const int pages = GetU16(data + 8);
  if (pages < 1 || pages > kMaxPages) return ImageVerdict::BadPageCount;
  const std::size_t need = static_cast<std::size_t>(pages) * kPageSize;
  // A count of 3 needs 3072 bytes: 3000 are Short, while 3500 pass and the last 428 are dropped.
  if (n < need) return ImageVerdict::Short;
  out->bytes.assign(data, data + need);
  out->pageCount = pages;
  return ImageVerdict::Ok;
}

ImageVerdict ReadImageFile(const std::string& path, FirmwareImage* out, std::string* osReason) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) {
    if (osReason) *osReason = path + ": " + std::strerror(errno);
    return ImageVerdict::CannotOpen;
  }
  Bytes data(static_cast<std::size_t>(kMaxPages) * kPageSize);
  const std::size_t got = std::fread(data.data(), 1, data.size(), f.get());
  // A short count alone may just mean end of file; unchecked, a read error could pass for a Short
  // image.
  if (std::ferror(f.get())) {
    if (osReason) *osReason = path + ": " + std::strerror(errno);
    return ImageVerdict::CannotOpen;
  }
  return CheckImage(data.data(), got, out);
}

std::string VerdictReason(ImageVerdict v) {
  switch (v) {
    case ImageVerdict::Ok:
      return "valid image";
    case ImageVerdict::CannotOpen:
      return "the file cannot be read";
    case ImageVerdict::BadHeader:
      return "the file does not begin with a VIZUZU header page";
    case ImageVerdict::BadPageCount:
      return "the header's page count is 0 or more than 192";
    case ImageVerdict::Short:
      return "the file is shorter than its header's page count says";
  }
  return {};
}

}  // namespace deze
