// The SCPI parser as a pure function: headers (long/short forms, optional nodes, the
// compound rule), parameters (numbers, suffixes, keywords, strings), the errors for
// malformed text, and the per-connection status model.
#include "scpi_parser.h"

#include <gtest/gtest.h>

#include <cmath>

namespace deze::scpi {
namespace {

// Runs the parser and the status model without a socket or an instrument, mostly from tables of
// inputs and expected results. A line goes through SplitMessages and then a MessageParser, which
// remembers the header path between messages; most tables take a new parser per row so that no
// path leaks from one row to the next. The parameters it yields go on to ScaledValue or
// BooleanValue, where a well-formed but unusable value is refused. The status tests drive a
// StatusModel directly: Push fills the queue and the event register, and Stb derives its bits from
// them. ReadEsr, ReadEvent and Pop consume what they return, so the order of the checks matters.
TEST(ScpiHeaderTest, PatternsMatchLongShortAndOptionalForms) {
  struct Case {
    const char* pattern;
    std::vector<std::string> typed;
    bool matches;
  } cases[] = {
      {"[SOURce]:WAVelength[:CW]", {"WAV"}, true},
      {"[SOURce]:WAVelength[:CW]", {"WAVELENGTH"}, true},
      {"[SOURce]:WAVelength[:CW]", {"SOUR", "WAV", "CW"}, true},
      {"[SOURce]:WAVelength[:CW]", {"SOURCE", "WAV"}, true},
      {"[SOURce]:WAVelength[:CW]", {"WAVE"}, false},  // neither the short nor the long form
      {"[SOURce]:WAVelength[:CW]", {"SOUR"}, false},
      {"[SOURce]:WAVelength[:CW]", {"WAV", "STEP"}, false},
      {"[SOURce]:WAVelength:STEP", {"WAV", "STEP"}, true},
      {"[SOURce]:WAVelength:SWEep[:STATe]", {"SOUR", "WAV", "SWE", "STAT"}, true},
      {"[SOURce]:WAVelength:SWEep[:STATe]", {"WAV", "SWE"}, true},
      {"[SOURce]:WAVelength:SWEep[:STATe]", {"WAV", "SWE", "MODE"}, false},
      {"SYSTem:ERRor[:NEXT]", {"SYST", "ERR"}, true},
      {"SYSTem:ERRor[:NEXT]", {"SYSTEM", "ERROR", "NEXT"}, true},
      {"SYSTem:ERRor[:NEXT]", {"ERR"}, false},  // a required node left out
      {"*IDN", {"*IDN"}, true},
      {"*IDN", {"*ID"}, false},
  };
  for (const Case& c : cases) {
    std::string typed;
    // The joined form serves the failure message alone; Matches gets the node list itself.
    for (const auto& n : c.typed) typed += ":" + n;
    EXPECT_EQ(HeaderPattern(c.pattern).Matches(c.typed), c.matches) << c.pattern << " vs " << typed;
  }
}

// Each message of a line, as its full header path after the compound rule.
std::vector<std::string> Paths(const std::string& line) {
  std::optional<Error> splitError;
  // One parser serves the whole line, because the path left by one message completes the next:
  // after "wav:swe:star 1", "stop 2" becomes WAV:SWE:STOP. A parser per message would give plain
  // STOP.
  MessageParser parser;
  std::vector<std::string> out;
  for (const std::string& text : SplitMessages(line, &splitError)) {
    ProgramMessage m;
    Error e;
    if (!parser.Parse(text, &m, &e)) {
      // A failure becomes an entry of the list and ends it, so a table row can expect "error -114"
      // in the same vector as ordinary paths.
      out.push_back("error " + std::to_string(e.code));
      break;
    }
    std::string path;
    // The nodes arrive in upper case and without an accepted suffix, so "source01" shows as
    // SOURCE. It stays in the long form as typed: the parser does not shorten it to SOUR.
    for (const auto& n : m.nodes) path += (path.empty() ? "" : ":") + n;
    // The question mark is not part of the last node but a flag of the message, put back here for
    // the comparison.
    out.push_back(path + (m.query ? "?" : ""));
  }
  return out;
}

// The path carried over is the previous header without its last node: "SYST:ERR?" leaves SYST, so
// "COUN?" becomes SYST:COUN? and not SYST:ERR:COUN?. A leading colon starts again from the root.
TEST(ScpiHeaderTest, CompoundRuleKeepsThePathUntilALeadingColon) {
  struct Case {
    const char* line;
    std::vector<std::string> paths;
  } cases[] = {
      {"wav:swe:star 1;stop 2;:wav?", {"WAV:SWE:STAR", "WAV:SWE:STOP", "WAV?"}},
      {"SOUR:WAV:CW 1;STEP?", {"SOUR:WAV:CW", "SOUR:WAV:STEP?"}},
      {"SYST:ERR?;COUN?", {"SYST:ERR?", "SYST:COUN?"}},
      // Common commands leave the path as it was.
      {"WAV:SWE:MODE CONT;*OPC;SPE 50", {"WAV:SWE:MODE", "*OPC", "WAV:SWE:SPE"}},
      {"OUTP ON;*idn?", {"OUTP", "*IDN?"}},
      // Blanks around the separators; an empty message is nothing.
      {"  *CLS ;; :SYST:VERS?  ;", {"*CLS", "SYST:VERS?"}},
      {"WAV:SWE:MODE 'a;b';SPE 50", {"WAV:SWE:MODE", "WAV:SWE:SPE"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Paths(c.line), c.paths) << c.line;
}

// The suffix is compared by value, so "01" passes as 1, while 0 and 2 give -114. The twenty-digit
// suffix must be refused in the same way, not wrap round to some accepted number.
TEST(ScpiHeaderTest, SourceAndOutputTakeTheSuffixOneOnly) {
  struct Case {
    const char* line;
    std::vector<std::string> paths;
  } cases[] = {
      {"SOUR1:WAV?", {"SOUR:WAV?"}},
      {"source01:wav:cw 1;step?", {"SOURCE:WAV:CW", "SOURCE:WAV:STEP?"}},
      {"OUTP1?;:OUTPUT1:STAT ON", {"OUTP?", "OUTPUT:STAT"}},
      {"SOUR2:WAV?", {"error -114"}},
      {"OUTP0 ON", {"error -114"}},
      {"OUTP99999999999999999999?", {"error -114"}},
      // Other nodes are not numbered: their digits stay, an undefined header later.
      {"WAV1?;:SYST2:ERR?", {"WAV1?", "SYST2:ERR?"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Paths(c.line), c.paths) << c.line;
}

TEST(ScpiParameterTest, NumbersKeywordsAndStrings) {
  struct Case {
    const char* text;
    Parameter::Kind kind;
    double value;
    // Compared for numeric rows only, in upper case whatever was typed: "200ms" gives 200 with the
    // suffix MS, not yet scaled.
    const char* suffix;
    // Compared for the other kinds only. Character data comes back in upper case; a string keeps
    // its case, loses its outer quotes and has a doubled quote reduced to one, so 'it''s' becomes
    // it's.
    const char* chars;
  } cases[] = {
      {"1310", Parameter::Kind::Numeric, 1310, "", ""},
      {"-2", Parameter::Kind::Numeric, -2, "", ""},
      {"+1.5", Parameter::Kind::Numeric, 1.5, "", ""},
      {".5", Parameter::Kind::Numeric, 0.5, "", ""},
      {"1.310125E-6", Parameter::Kind::Numeric, 1.310125e-6, "", ""},
      {"1.3e+3nm", Parameter::Kind::Numeric, 1300, "NM", ""},
      {"1310.125 NM", Parameter::Kind::Numeric, 1310.125, "NM", ""},
      {"200ms", Parameter::Kind::Numeric, 200, "MS", ""},
      {"5 pm", Parameter::Kind::Numeric, 5, "PM", ""},
      {"1.3101 E-6", Parameter::Kind::Numeric, 1.3101e-6, "", ""},  // blanks before and in it
      {"1.3 e + 3 NM", Parameter::Kind::Numeric, 1300, "NM", ""},
      {"#H10", Parameter::Kind::Numeric, 16, "", ""},
      {"#hfF", Parameter::Kind::Numeric, 255, "", ""},
      {"#Q17", Parameter::Kind::Numeric, 15, "", ""},
      {"#B1010", Parameter::Kind::Numeric, 10, "", ""},
      {"max", Parameter::Kind::Chars, 0, "", "MAX"},
      {"Cont", Parameter::Kind::Chars, 0, "", "CONT"},
      {"'it''s'", Parameter::Kind::String, 0, "", "it's"},
      {"\"a,b\"", Parameter::Kind::String, 0, "", "a,b"},
  };
  for (const Case& c : cases) {
    MessageParser parser;
    ProgramMessage m;
    Error e;
    // Parse takes a complete message, so the parameter under test needs a header in front of it.
    ASSERT_TRUE(parser.Parse(std::string("WAV ") + c.text, &m, &e)) << c.text << ": " << e.code;
    // Fatal on failure, as the next line indexes the first parameter.
    ASSERT_EQ(m.params.size(), 1u) << c.text;
    const Parameter& p = m.params[0];
    EXPECT_EQ(p.kind, c.kind) << c.text;
    if (c.kind == Parameter::Kind::Numeric) {
      EXPECT_DOUBLE_EQ(p.value, c.value) << c.text;
      EXPECT_EQ(p.suffix, c.suffix) << c.text;
    } else {
      EXPECT_EQ(p.text, c.chars) << c.text;
    }
  }
}

// The comma inside 'x,y' does not split, which makes three parameters and not four. The blanks
// around the quoted string belong to neither neighbour.
TEST(ScpiParameterTest, SeveralParametersSplitOnCommasOutsideQuotes) {
  MessageParser parser;
  ProgramMessage m;
  Error e;
  ASSERT_TRUE(parser.Parse("*ESE 1, 'x,y' ,MIN", &m, &e));
  ASSERT_EQ(m.params.size(), 3u);
  EXPECT_EQ(m.params[1].text, "x,y");
  EXPECT_EQ(m.params[2].text, "MIN");
}

TEST(ScpiParameterTest, SuffixesScaleToTheBaseUnitOfTheirDimension) {
  struct Case {
    double value;
    const char* suffix;
    Dimension d;
    // Otherwise the value in metres or seconds, or unchanged without a dimension: 200 MS is 200 *
    // 1e-3 = 0.2. A missing suffix means the base unit already.
    double expected;  // NaN: refused with -131
  } cases[] = {
      {1310.125, "NM", Dimension::Length, 1310.125e-9},
      {1310125, "PM", Dimension::Length, 1310125e-12},
      {1.31, "UM", Dimension::Length, 1.31e-6},
      {1.31e-6, "M", Dimension::Length, 1.31e-6},
      {1.31e-6, "", Dimension::Length, 1.31e-6},
      {200, "MS", Dimension::Time, 0.2},
      {2, "S", Dimension::Time, 2},
      {2, "", Dimension::Time, 2},
      {50, "", Dimension::None, 50},
      {200, "MS", Dimension::Length, NAN},
      {1, "NM", Dimension::Time, NAN},
      {50, "NM", Dimension::None, NAN},
      {1, "KM", Dimension::Length, NAN},
  };
  for (const Case& c : cases) {
    Parameter p;
    p.value = c.value;
    p.suffix = c.suffix;
    Error e;
    const auto v = ScaledValue(p, c.d, &e);
    // NaN compares unequal even to itself, so the marker for a refused row has to be found with
    // isnan.
    if (std::isnan(c.expected)) {
      EXPECT_FALSE(v) << c.value << c.suffix;
      EXPECT_EQ(e.code, kInvalidSuffix) << c.value << c.suffix;
    } else {
      ASSERT_TRUE(v) << c.value << c.suffix;
      // Scaling may differ from the literal in the last bits, hence a comparison with a tolerance
      // of a few units in the last place.
      EXPECT_DOUBLE_EQ(*v, c.expected) << c.value << c.suffix;
    }
  }
}

TEST(ScpiParameterTest, InfinityNotANumberAndOverflowsAreNumbersOutOfRange) {
  const std::string cases[] = {
      "INF",     "ninf",     "NAN",
      "1E99999", "-1e99999", "#H1" + std::string(300, '0')};  // 16^300: beyond a double
  for (const std::string& text : cases) {
    MessageParser parser;
    ProgramMessage m;
    Error e;
    // Parsed as numbers, so that a bad value does not end the line as a syntax error would.
    ASSERT_TRUE(parser.Parse("WAV " + text, &m, &e)) << text << ": " << e.code;
    ASSERT_EQ(m.params.at(0).kind, Parameter::Kind::Numeric) << text;
    // One check covers both infinities and NaN.
    EXPECT_FALSE(std::isfinite(m.params[0].value)) << text;
    EXPECT_FALSE(ScaledValue(m.params[0], Dimension::Length, &e)) << text;
    EXPECT_EQ(e.code, kDataOutOfRange) << text;
    // Without this reset the code left by ScaledValue would satisfy the last check even if
    // BooleanValue had set none.
    e = Error{};
    EXPECT_FALSE(BooleanValue(m.params[0], &e)) << text;
    EXPECT_EQ(e.code, kDataOutOfRange) << text;
  }
}

// A number is rounded first and is true when the result is not zero: 0.4 and -0.4 round to 0 and
// are false, 0.5 rounds to 1 and is true.
TEST(ScpiParameterTest, BooleansTakeOnOffAndNumbersRoundedToWholeOnes) {
  struct Case {
    const char* text;
    std::optional<bool> value;
    int error;
  } cases[] = {
      {"ON", true, 0},
      {"off", false, 0},
      {"1", true, 0},
      {"0", false, 0},
      {"2", true, 0},
      {"-1", true, 0},
      {"0.4", false, 0},
      {"-0.4", false, 0},
      {"0.5", true, 0},
      {"YES", std::nullopt, kDataTypeError},
      {"'ON'", std::nullopt, kDataTypeError},
  };
  for (const Case& c : cases) {
    MessageParser parser;
    ProgramMessage m;
    Error e;
    ASSERT_TRUE(parser.Parse(std::string("OUTP ") + c.text, &m, &e)) << c.text;
    const auto v = BooleanValue(m.params.at(0), &e);
    EXPECT_EQ(v, c.value) << c.text;
    // The error code means something only for a refused value, which the table marks with an empty
    // optional.
    if (!c.value) {
      EXPECT_EQ(e.code, c.error) << c.text;
    }
  }
}

// After a '#' three cases are told apart: a digit starts block data, a type not taken here (-104);
// a base letter without digits is a syntax error (-102); a character foreign to the base, such as
// the 8 in #Q8, is -121.
TEST(ScpiParserErrorTest, MalformedMessagesGiveTheirStandardError) {
  struct Case {
    // A std::string and not a C string, because one row holds a NUL: cut off there, it would read
    // "WAV?", a valid query.
    std::string text;
    int code;
  } cases[] = {
      {"WAV 1.3.4", kSyntaxError},
      {"WAV 1e", kSyntaxError},
      {"WAV 1,", kSyntaxError},  // empty parameter
      {"WAV ,1", kSyntaxError},
      {"WAV 'open", kSyntaxError},  // unterminated quote
      {"WAV 'a'b", kSyntaxError},
      {"WAV::CW 1", kSyntaxError},  // empty node
      {"WA?V", kSyntaxError},
      {"*", kSyntaxError},
      {"*ID3?", kSyntaxError},
      {"1WAV", kSyntaxError},
      {"WAV @", kSyntaxError},
      {"WAV #15abcde", kDataTypeError},  // block data
      {"WAV #H", kSyntaxError},
      {"WAV #H1G", kInvalidCharacterInNumber},
      {"WAV #Q8", kInvalidCharacterInNumber},
      {"WAV #B102", kInvalidCharacterInNumber},
      {"WAV #B1.0", kInvalidCharacterInNumber},
      {"W\xC3\xA4V?", kInvalidCharacter},  // not ASCII
      {std::string("WAV?\0", 5), kInvalidCharacter},
      {"WAV\x01?", kInvalidCharacter},
      {"WAV$?", kInvalidCharacter},
      {"WAV ABCDEFGHIJKLM", kSyntaxError},  // character data is at most 12 characters
      {"W' 'x'", kInvalidCharacter},        // a quote inside a header
      {"WAV:'SWE:MODE' CONT", kSyntaxError},
      {":", kSyntaxError},
      {"?", kSyntaxError},
  };
  for (const Case& c : cases) {
    MessageParser parser;
    ProgramMessage m;
    Error e;
    EXPECT_FALSE(parser.Parse(c.text, &m, &e)) << c.text;
    EXPECT_EQ(e.code, c.code) << c.text;
  }
}

// The semicolon inside the open quote separates nothing, so the whole last message is left out of
// the pieces and reported through the error instead.
TEST(ScpiParserErrorTest, UnterminatedQuoteKeepsTheMessagesBeforeIt) {
  std::optional<Error> error;
  const auto pieces = SplitMessages("*CLS;WAV?;MODE 'x;y", &error);
  EXPECT_EQ(pieces, (std::vector<std::string>{"*CLS", "WAV?"}));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, kSyntaxError);
}

// Extra information follows the standard text after "; ", while code 3 shows its information
// alone. Quotes are doubled and the line feed becomes a blank, which keeps the answer one quoted
// string on one line.
TEST(ScpiErrorTextTest, FormatsNumberAndQuotedText) {
  struct Case {
    Error e;
    const char* text;
  } cases[] = {
      {{0, ""}, "0,\"No error\""},
      {{kHardwareError, "no answer"}, "-240,\"Hardware error; no answer\""},
      {{kUndefinedHeader, ""}, "-113,\"Undefined header\""},
      {{3, "Requested data is NOT available !"}, "3,\"Requested data is NOT available !\""},
      {{kSyntaxError, "say \"hi\"\n"}, "-102,\"Syntax error; say \"\"hi\"\" \""},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatError(c.e), c.text);
}

// One digit before the point and nine after it, with the sign written even when positive.
TEST(ScpiErrorTextTest, Nr3HasTenSignificantDigits) {
  EXPECT_EQ(FormatNr3(1.300125e-6), "+1.300125000E-06");
  EXPECT_EQ(FormatNr3(-5.5), "-5.500000000E+00");
}

TEST(ScpiStatusTest, QueueHoldsThirtyTwoThenMarksOverflow) {
  StatusModel s;
  // Errors 1 to 31 keep their places, the 32nd place becomes the overflow mark, and the later ones
  // are lost. The oldest errors survive, not the newest.
  for (int i = 1; i <= 40; ++i) s.Push(Error{kHardwareError, std::to_string(i)});
  EXPECT_EQ(s.Count(), StatusModel::kQueueSize);
  for (int i = 1; i < 32; ++i) EXPECT_EQ(s.Pop().info, std::to_string(i));
  EXPECT_EQ(s.Pop().code, kQueueOverflow);
  EXPECT_EQ(s.Pop().code, 0);  // empty: no error
}

TEST(ScpiStatusTest, EachErrorClassSetsItsEventBit) {
  struct Case {
    int code;
    uint8_t bit;
  } cases[] = {
      {kSyntaxError, StatusModel::kCommandErrorBit},
      {kUndefinedHeader, StatusModel::kCommandErrorBit},
      {kDataOutOfRange, StatusModel::kExecutionErrorBit},
      {kHardwareError, StatusModel::kExecutionErrorBit},
      {kSystemError, StatusModel::kDeviceErrorBit},
      {3, StatusModel::kDeviceErrorBit},
      {kQueryInterrupted, StatusModel::kQueryErrorBit},
  };
  for (const Case& c : cases) {
    // A new model per code, so that bits of earlier rows cannot add up in the register.
    StatusModel s;
    s.Push(Error{c.code, ""});
    EXPECT_EQ(s.ReadEsr(), c.bit) << c.code;
    EXPECT_EQ(s.ReadEsr(), 0) << "read clears it";
  }
}

TEST(ScpiStatusTest, StatusByteSummarisesQueueAndEnabledEvents) {
  StatusModel s;
  EXPECT_EQ(s.Stb(), 0);
  s.Push(Error{kDataOutOfRange, ""});
  EXPECT_EQ(s.Stb(), StatusModel::kErrorAvailable);  // execution error not enabled
  // No new error is pushed: the event latched earlier shows up as soon as its mask lets it
  // through, since the summary follows the present mask.
  s.m_ese = StatusModel::kExecutionErrorBit;
  EXPECT_EQ(s.Stb(), StatusModel::kErrorAvailable | StatusModel::kEventSummary);
  s.SetSre(StatusModel::kEventSummary);
  EXPECT_EQ(s.Stb(), StatusModel::kErrorAvailable | StatusModel::kEventSummary |
                         StatusModel::kRequestService);
  s.Clear();
  EXPECT_EQ(s.Stb(), 0);
  EXPECT_EQ(s.Count(), 0u);
}

TEST(ScpiStatusTest, ScpiRegistersLatchRisingEdgesIntoTheSummaryBits) {
  StatusModel s;
  // With the service mask open, a summary bit also raises the request-service bit, which is why
  // the two appear together below.
  s.SetSre(0xFF);
  EXPECT_EQ(s.Sre(), 0xFF & ~StatusModel::kRequestService) << "bit 6 cannot be enabled";
  // A sweep that started and ended between two looks still leaves its event.
  s.m_operation.Update(0, StatusModel::kSweeping);
  // The first argument of Update is the condition now, the second names bits that rose and fell
  // since the last look. The condition therefore reads 0 although the event is latched.
  EXPECT_EQ(s.m_operation.condition, 0);
  EXPECT_EQ(s.Stb(), 0) << "not enabled";
  s.m_operation.enable = StatusModel::kSweeping;
  // Enabling after the event is enough; the latched bit need not rise again.
  EXPECT_EQ(s.Stb(), StatusModel::kOperationSummary | StatusModel::kRequestService);
  EXPECT_EQ(s.m_operation.ReadEvent(), StatusModel::kSweeping);
  EXPECT_EQ(s.Stb(), 0) << "the event was read";
  // A condition that stays true rises once; falling sets nothing.
  s.m_questionable.enable = StatusModel::kUnitSilent;
  s.m_questionable.Update(StatusModel::kUnitSilent, 0);
  EXPECT_EQ(s.Stb(), StatusModel::kQuestionableSummary | StatusModel::kRequestService);
  EXPECT_EQ(s.m_questionable.ReadEvent(), StatusModel::kUnitSilent);
  s.m_questionable.Update(StatusModel::kUnitSilent, 0);
  s.m_questionable.Update(0, 0);
  // The event was read above, and neither the repeated condition nor its fall may latch it again.
  EXPECT_EQ(s.m_questionable.ReadEvent(), 0);
  // *CLS clears the events, STATus:PRESet the enable masks.
  s.m_questionable.Update(StatusModel::kUnitSilent, 0);
  // The condition had fallen to 0 before the last update, so that update was a new rising edge and
  // there is an event to clear.
  s.Clear();
  EXPECT_EQ(s.m_questionable.event, 0);
  EXPECT_EQ(s.m_questionable.enable, StatusModel::kUnitSilent);
  s.Preset();
  EXPECT_EQ(s.m_questionable.enable, 0);
  EXPECT_EQ(s.m_operation.enable, 0);
  // The argument says that an answer is waiting. Request service appears with it because the
  // service mask set at the start has outlived both Clear and Preset.
  EXPECT_EQ(s.Stb(true), StatusModel::kMessageAvailable | StatusModel::kRequestService);
}

}  // namespace
}  // namespace deze::scpi
