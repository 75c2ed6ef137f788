// Firmware image files that must be refused, and those that must be taken.
#include <gtest/gtest.h>

#include "firmware_images.h"

namespace deze {
namespace {

using test::MakeImage;

TEST(FirmwareImage, VerdictsForMalformedFiles) {
  struct Case {
    const char* what;
    Bytes bytes;
    ImageVerdict verdict;
  };
  Bytes lower = MakeImage(2);
  // One letter's case is the only change to an otherwise good image, so the header comparison must
  // be exact.
  lower[0] = 'v';
  Bytes noise(5000, 0x5A);
  // MakeImage takes the pages to build, then the page count to state, then the length in bytes. So
  // 4 * 1024 + 10 leaves 4106 bytes where five pages are stated, and 192 and 193 lie on either
  // side of the upper limit.
  const Case cases[] = {
      {"empty", {}, ImageVerdict::BadHeader},
      {"shorter than a page", MakeImage(1, 1, 1000), ImageVerdict::BadHeader},
      {"binary noise", noise, ImageVerdict::BadHeader},
      {"header letters in another case", lower, ImageVerdict::BadHeader},
      {"page count 0", MakeImage(2, 0), ImageVerdict::BadPageCount},
      {"page count 193", MakeImage(2, 193), ImageVerdict::BadPageCount},
      {"page count 65535", MakeImage(2, 65535), ImageVerdict::BadPageCount},
      {"shorter than its page count", MakeImage(5, 5, 4 * 1024 + 10), ImageVerdict::Short},
      {"one page", MakeImage(1), ImageVerdict::Ok},
      {"192 pages", MakeImage(192), ImageVerdict::Ok},
      {"longer than its page count", MakeImage(4, 3), ImageVerdict::Ok},
  };
  for (const auto& c : cases) {
    FirmwareImage img;
    EXPECT_EQ(CheckImage(c.bytes.data(), c.bytes.size(), &img), c.verdict) << c.what;
    // For the image of four pages that states three, this shows the surplus page is left out of
    // img.
    if (c.verdict == ImageVerdict::Ok) {
      EXPECT_EQ(img.bytes.size(), static_cast<std::size_t>(img.pageCount) * kPageSize) << c.what;
    }
  }
}

}  // namespace
}  // namespace deze
