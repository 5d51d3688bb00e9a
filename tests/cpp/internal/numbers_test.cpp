// The one reader of comma-separated numbers, both faces.

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reading/internal/numbers.h"
#include "test_support.h"

namespace {

using quorin::reading::AppendParsedPoints;
using quorin::reading::ReadStrictNumbers;
using quorin::testing::StreamCapture;

struct StrictCase {
  const char* name;
  const char* text;
  std::vector<double> values;  // when it reads
  const char* problem;         // nullptr: it reads
};

// GoogleTest finds this overload by its argument's namespace and prints a failing case by its
// name. Without it the parameter would be shown as raw bytes.
void PrintTo(const StrictCase& strict_case, std::ostream* out) { *out << strict_case.name; }

class StrictNumbers : public ::testing::TestWithParam<StrictCase> {};

// Runs once for each entry of the Tokens suite below. A null problem field marks a text that must
// read, and then values counts. Otherwise the message must match word for word, and the numbers
// left in the vector are not looked at.
TEST_P(StrictNumbers, TakeATokenOnlyWhenAllOfItIsANumber) {
  StreamCapture err(std::cerr);
  // Starts with a number that no case expects, so a successful read must replace what the vector
  // held. Were the numbers appended, "1," would give {99, 1} and not {1}.
  std::vector<double> values = {99.0};
  std::string problem;
  const bool read = ReadStrictNumbers(GetParam().text, values, problem);
  if (GetParam().problem == nullptr) {
    EXPECT_TRUE(read) << problem;
    EXPECT_EQ(values, GetParam().values);
  } else {
    EXPECT_FALSE(read);
    EXPECT_EQ(problem, GetParam().problem);
  }
  // The strict face speaks only through its result and the problem text, so nothing may reach
  // std::cerr, whether the read succeeds or fails.
  EXPECT_EQ(err.Text(), "");
}

// The empty cases differ by place: an empty text reads as no numbers and "1," reads as {1}, but
// the empty token at the front of ",1" is refused. The message quotes the token as it stands, so "
// nan" keeps its leading blank. Only the first bad token is named: "1,2abc" complains of "2abc".
INSTANTIATE_TEST_SUITE_P(
    Tokens, StrictNumbers,
    ::testing::Values(
        StrictCase{"PlainDecimals", "1,-2.5,+3", {1, -2.5, 3}, nullptr},
        StrictCase{"BlanksAroundNumbers", " 3 ,\t4\n", {3, 4}, nullptr},
        StrictCase{"Exponent", "1e5,2.5E-3", {1e5, 2.5e-3}, nullptr},
        StrictCase{"ManyDigits", "12345678901234567890", {12345678901234567890.0}, nullptr},
        StrictCase{"Empty", "", {}, nullptr}, StrictCase{"TrailingComma", "1,", {1}, nullptr},
        StrictCase{"EmptyToken", ",1", {}, "\"\" is not a number"},
        StrictCase{"TwoNumbers", "10 20", {}, "\"10 20\" is not a number"},
        StrictCase{"TrailingText", "1,2abc", {}, "\"2abc\" is not a number"},
        StrictCase{"TwoDecimalPoints", "1.5.3", {}, "\"1.5.3\" is not a number"},
        StrictCase{"OtherSeparator", "5;6", {}, "\"5;6\" is not a number"},
        StrictCase{"Hexadecimal", "0x10", {}, "\"0x10\" is not a number"},
        StrictCase{"SignedHexadecimalFloat", "-0X1p3", {}, "\"-0X1p3\" is not a number"},
        StrictCase{"Infinity", "inf", {}, "\"inf\" is not a finite number"},
        StrictCase{"NotANumber", " nan", {}, "\" nan\" is not a finite number"},
        StrictCase{"Overflow", "1e999", {}, "\"1e999\" is out of range"},
        StrictCase{"Underflow", "2e-400", {}, "\"2e-400\" is out of range"},
        StrictCase{"Word", "x", {}, "\"x\" is not a number"}),
    [](const ::testing::TestParamInfo<StrictCase>& info) { return std::string(info.param.name); });

// Both faces share the fast path for plain decimals; whatever path a token
// takes, its value is the one strtod gives.
TEST(Numbers, BothFacesGiveStrtodsValueForEveryDecimal) {
  // The fixed seed gives the same engine output on each run, so a failure can be repeated.
  std::mt19937_64 random(7);
  // This is the power of ten, so the printed sizes run from about 1e-8 to 1e8. With 0 to 20
  // decimals the tokens range from a lone digit to more digits than a double can hold.
  std::uniform_real_distribution<double> magnitude(-8, 8);
  std::uniform_int_distribution<int> digits(0, 20);
  std::string text;
  std::vector<double> expected;
  for (int i = 0; i < 2000; ++i) {
    std::ostringstream token;
    token.precision(digits(random));
    // Fixed notation keeps exponents out of the tokens, and every second number is negative. A
    // small value at low precision prints as "0" or "-0", which compare equal as doubles.
    token << std::fixed << std::pow(10.0, magnitude(random)) * (i % 2 == 0 ? 1 : -1);
    if (!text.empty()) text += ',';
    text += token.str();
    // The expectation comes from the printed token, not from the number that was printed, because
    // printing with few decimals has already rounded it.
    expected.push_back(std::strtod(token.str().c_str(), nullptr));
  }
  std::vector<double> strict;
  std::string problem;
  ASSERT_TRUE(ReadStrictNumbers(text, strict, problem)) << problem;
  std::vector<double> lenient;
  AppendParsedPoints(text, lenient);
  EXPECT_EQ(strict, expected);
  EXPECT_EQ(lenient, expected);
}

// The lenient face reads as std::stod reads each token on its own and
// reports what it cannot read, line by line.
TEST(Numbers, LenientFaceTakesPrefixesAndReportsTheRest) {
  StreamCapture err(std::cerr);
  std::vector<double> values;
  // Token by token: "2abc" gives its prefix 2, "x" gives the first message, "1e999" gives the
  // second, "0x10" is read as hexadecimal 16, and " 7" gives 7 after its blank. The strict face
  // refuses the first four.
  AppendParsedPoints("2abc,x,1e999,0x10, 7", values);
  EXPECT_EQ(values, (std::vector<double>{2, 16, 7}));
  EXPECT_EQ(err.Text(),
            "Invalid argument: invalid stod argument\nOut of range: stod argument out of range\n");
}

TEST(Numbers, LenientFaceSkipsQuietlyWhenAskedTo) {
  StreamCapture err(std::cerr);
  std::vector<double> values;
  // Uses the same text as the test above, so the numbers must be the same and only the two
  // messages disappear.
  AppendParsedPoints("2abc,x,1e999,0x10, 7", values, quorin::reading::UnreadableTokens::kSkipped);
  EXPECT_EQ(values, (std::vector<double>{2, 16, 7}));
  EXPECT_EQ(err.Text(), "");
}

// A slice of a larger text reads as the same text on its own: its bytes are
// copied into a buffer of exactly their size (a sanitizer catches a read past
// it), and also read where digits follow them, which must not be taken.
std::vector<std::string> HostileNumberTexts() {
  // No expected result stands beside these texts, since the test compares two ways of reading each
  // one. The text with a NUL inside is built from a character list, because a plain literal would
  // end at the NUL.
  std::vector<std::string> texts = {"",
                                    " ",
                                    ",",
                                    ",,",
                                    "1,",
                                    ",1",
                                    "1,,2",
                                    "\t1.5 , -2.25\n",
                                    "+3,-0,-0.0,0.000",
                                    "1e5,2.5E-3,1e+2,1e",
                                    "1.,.5,-.5,1..2,--1,+-1",
                                    "0x10",
                                    "-0X1p3",
                                    "0x",
                                    "inf",
                                    "-infinity",
                                    " nan",
                                    "NAN(123)",
                                    "1e999",
                                    "-1e999",
                                    "2e-400",
                                    "4.9e-324",
                                    "1.7976931348623157e308",
                                    "10 20",
                                    "1,2abc",
                                    "5;6",
                                    "1.5.3",
                                    "１２",
                                    std::string{'1', '\0', '2'},
                                    "123456789012345",
                                    "1234567890123456",
                                    "0.1234567890123456789",
                                    "12345678901234567890",
                                    std::string(10000, '9'),
                                    "0." + std::string(10000, '0') + "1",
                                    std::string(10000, '1') + "e-10000",
                                    "1," + std::string(5000, ' ') + "2",
                                    "7",
                                    "12.5",
                                    "-3e",
                                    "1e-",
                                    "  4  ,"};
  std::mt19937_64 random(11);
  const char alphabet[] = "0123456789.-+eExX, \tinfa";
  for (int i = 0; i < 2000; ++i) {
    std::string text(random() % 12, ' ');
    // The array also holds the literal's terminating NUL, and the minus one keeps it from being
    // drawn. Lengths run from 0 to 11.
    for (char& c : text) c = alphabet[random() % (sizeof alphabet - 1)];
    texts.push_back(text);
  }
  return texts;
}

TEST(Numbers, ASliceReadsAsTheSameTextOnItsOwn) {
  for (const std::string& text : HostileNumberTexts()) {
    // Cuts the trace short, as some of the texts are thousands of characters long.
    SCOPED_TRACE(text.substr(0, 40));
    std::vector<double> expected;
    std::string expected_problem;
    const bool expected_read = ReadStrictNumbers(text, expected, expected_problem);
    // For the empty text this allocates zero bytes, which still gives a pointer that may be passed
    // on but not read.
    const std::unique_ptr<char[]> exact(new char[text.size()]);
    std::copy(text.begin(), text.end(), exact.get());
    // A reader that ran past the given size would show it here: "7" would become 7999e9, and "1e-"
    // would gain the exponent digits it lacks.
    const std::string followed = text + "999e9";
    for (const char* slice : {static_cast<const char*>(exact.get()), followed.data()}) {
      std::vector<double> values = {99.0};
      std::string problem;
      const bool read = ReadStrictNumbers(slice, text.size(), values, problem);
      EXPECT_EQ(read, expected_read);
      EXPECT_EQ(problem, expected_problem);
      // After a refusal only the result and the message are compared, so the vector's contents are
      // left open.
      if (read) {
        EXPECT_EQ(values, expected);
      }
    }
  }
}

}  // namespace
