// Text from the unit or a file: control bytes escaped for showing, valid UTF-8 for JSON.
#include <gtest/gtest.h>

#include <string>

#include "wire/text_escape.h"

namespace deze {
namespace {

struct TextCase {
  const char* name;
  std::string in;
  std::string utf8;    // EscapeControls, read as UTF-8
  std::string latin1;  // EscapeControls, read as Latin-1
  std::string valid;   // ValidUtf8
};

TEST(TextEscape, ControlBytesAreEscapedAndBadUtf8Replaced) {
  const std::string fffd = "\xEF\xBF\xBD";
  const TextCase cases[] = {
      {"plain text", "DEZE-77-C13-FA", "DEZE-77-C13-FA", "DEZE-77-C13-FA", "DEZE-77-C13-FA"},
      {"empty", "", "", "", ""},
      {"backslash kept", "a\\b", "a\\b", "a\\b", "a\\b"},
      {"terminal title", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07", "\\x1b]0;owned\\x07",
       "\x1b]0;owned\x07"},
      {"clear screen", "\x1b[2J", "\\x1b[2J", "\\x1b[2J", "\x1b[2J"},
      {"line breaks and tab", "a\r\nb\tc", "a\\x0d\\x0ab\\x09c", "a\\x0d\\x0ab\\x09c", "a\r\nb\tc"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f", "a\\x00b\\x7f",
       std::string("a\0b\x7f", 4)},
      {"UTF-8 letters kept", "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       // One byte a character: 82, 9F and 98 are C1 controls in Latin-1.
       "Caf\xC3\xA9 \xE2\\x82\xAC \xF0\\x9f\\x98\\x80",
       "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      // U+009B is a one-character CSI for terminals that take C1 controls.
      {"C1 control in UTF-8", "V\xC2\x9B\x32J", "V\\xc2\\x9b2J", "V\xC2\\x9b2J", "V\xC2\x9B\x32J"},
      {"Latin-1 letter", "R\xE9v", "R\\xe9v", "R\xE9v", "R" + fffd + "v"},
      {"stray bytes", "\xFF\xFE", "\\xff\\xfe", "\xFF\xFE", fffd + fffd},
      {"lone continuation", "a\x80z", "a\\x80z", "a\\x80z", "a" + fffd + "z"},
      {"sequence cut short", "\xE2\x82", "\\xe2\\x82", "\xE2\\x82", fffd},
      {"cut short before ASCII", "\xE2\x82\x41", "\\xe2\\x82A", "\xE2\\x82\x41", fffd + "A"},
      {"overlong slash", "\xC0\xAF", "\\xc0\\xaf", "\xC0\xAF", fffd + fffd},
      {"overlong three bytes", "\xE0\x80\xAF", "\\xe0\\x80\\xaf", "\xE0\\x80\xAF",
       fffd + fffd + fffd},
      {"surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80", "\xED\xA0\\x80", fffd + fffd + fffd},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\xF4\\x90\\x80\\x80",
       fffd + fffd + fffd + fffd},
      {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", "\xF4\\x8f\xBF\xBF",
       "\xF4\x8F\xBF\xBF"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(EscapeControls(c.in), c.utf8) << c.name;
    EXPECT_EQ(EscapeControls(c.in, TextBytes::Latin1), c.latin1) << c.name;
    EXPECT_EQ(ValidUtf8(c.in), c.valid) << c.name;
  }
}

TEST(TextEscape, NoByteOrPairOfBytesGetsAControlThrough) {
  // Every single byte and every pair: the escaped text has no C0 byte nor DEL, read as
  // UTF-8 it is valid and holds no C1 control; ValidUtf8 leaves its own output unchanged.
  for (int a = 0; a < 256; ++a) {
    for (int b = -1; b < 256; ++b) {
      std::string in(1, static_cast<char>(a));
      if (b >= 0) in.push_back(static_cast<char>(b));
      for (TextBytes how : {TextBytes::Utf8, TextBytes::Latin1}) {
        const std::string out = EscapeControls(in, how);
        for (std::size_t i = 0; i < out.size(); ++i) {
          const auto u = static_cast<unsigned char>(out[i]);
          ASSERT_TRUE(u >= 0x20 && u != 0x7F) << a << " " << b;
          if (how == TextBytes::Latin1) {
            ASSERT_FALSE(u >= 0x80 && u <= 0x9F) << a << " " << b;
          }
        }
      }
      const std::string utf8 = EscapeControls(in);
      ASSERT_EQ(ValidUtf8(utf8), utf8) << a << " " << b;
      for (std::size_t i = 0; i + 1 < utf8.size(); ++i)
        ASSERT_FALSE(utf8[i] == '\xC2' && static_cast<unsigned char>(utf8[i + 1]) <= 0x9F)
            << a << " " << b;
      const std::string valid = ValidUtf8(in);
      ASSERT_EQ(ValidUtf8(valid), valid) << a << " " << b;
    }
  }
}

}  // namespace
}  // namespace deze
