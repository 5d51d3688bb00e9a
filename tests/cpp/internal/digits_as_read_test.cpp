// Numbers written from the digits that their file wrote for them: the text
// is, byte for byte, what the shortest writer finds from the double, for
// every text that keeps its digits, and a number whose kept digits are not
// its value's is written from the double.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_text.h"
#include "core/plain_decimal.h"
#include "dataset/dataset_text.h"
#include "dataset/file_contribution.h"
#include "reading/internal/numbers.h"
#include "test_support.h"

namespace {

using quorin::core::JsonTextWriter;
using quorin::core::NumberText;
using quorin::core::PlainDecimal;

// The two vectors run in parallel: digits[i] is what the text held for values[i], and a number
// that was not a plain decimal still has its place there, with Kept() false.
struct Read {
  std::vector<double> values;
  std::vector<PlainDecimal> digits;
};

// The text may hold one number or a comma-separated row. The checks here are EXPECT, since a fatal
// ASSERT cannot be used in a function that returns a value; a failed read is reported and whatever
// was read is still returned, so callers check the size or Kept() before they rely on an element.
Read ReadWithDigits(const std::string& text) {
  Read read;
  std::string problem;
  EXPECT_TRUE(quorin::reading::ReadStrictNumbers(text.data(), text.size(), read.values, read.digits,
                                                 problem))
      << text << ": " << problem;
  // Written passes the digits on as a bare pointer without a length, so there must be one for each
  // value.
  EXPECT_EQ(read.digits.size(), read.values.size()) << text;
  return read;
}

// Writes the values as one JSON array without line breaks. With digits null each number's text is
// found from its double; otherwise digits points to as many elements as there are values.
// Comparing the two results for the same values is how the tests below show that the kept digits
// change nothing.
std::string Written(const std::vector<double>& values, const PlainDecimal* digits,
                    NumberText style = NumberText::kShortest) {
  JsonTextWriter out(-1, 0, style);
  out.Numbers(values.data(), values.data() + values.size(), digits);
  return out.Finish();
}

struct DigitsCase {
  const char* text;
  bool kept;            // whether the text is a plain decimal
  const char* written;  // the array's one element
};

// Signs, zeros, points, exponents and digit counts around the bound of 15.
TEST(DigitsAsRead, KeptWhereTheTextIsAPlainDecimalAndWrittenAsTheShortest) {
  // Kept says only that the digits are at hand, not that the text is copied: "0.00001" is kept and
  // still comes out as 1e-05, "100" gains its ".0", and "00012.50" loses its zeros at both ends.
  // The bound counts digits as they stand, so "000000000000001" with 15 is kept, while
  // "0.000000000000000" with 16 is not, although its value is just zero.
  const DigitsCase cases[] = {
      {"-0", true, "-0.0"},
      {"0.0", true, "0.0"},
      {"-0.000", true, "-0.0"},
      {"+0", true, "0.0"},
      {"00012.50", true, "12.5"},
      {"+12.5", true, "12.5"},
      {"-1234.5600", true, "-1234.56"},
      {"100", true, "100.0"},
      {"1200", true, "1200.0"},
      {"7871.00", true, "7871.0"},
      {"9957.664941", true, "9957.664941"},
      {"0.1", true, "0.1"},
      {"0.0001", true, "0.0001"},
      {"0.00001", true, "1e-05"},
      {"0.00000000000001", true, "1e-14"},
      {"000000000000001", true, "1.0"},
      {"123456789012345", true, "123456789012345.0"},
      {"999999999999999", true, "999999999999999.0"},
      {"1234567890.12345", true, "1234567890.12345"},
      {"-0.12345678901234", true, "-0.12345678901234"},
      {"8796093022208.5", true, "8796093022208.5"},
      // 16 and 17 digits, leading zeros counted: the double's own text.
      {"1234567890123456", false, "1.234567890123456e+15"},
      {"0.000000000000000", false, "0.0"},
      {"0.1234567890123456", false, "0.1234567890123456"},
      {"12345678901234567", false, "1.2345678901234568e+16"},
      {"0.30000000000000004", false, "0.30000000000000004"},
      // Not plain: exponents, a bare point, blanks.
      {"1e5", false, "100000.0"},
      {"-2.5E-3", false, "-0.0025"},
      {".5", false, "0.5"},
      {"5.", false, "5.0"},
      {" 1.50", false, "1.5"},
      {"1.50 ", false, "1.5"},
      {"1e300", false, "1e+300"},
      {"2.2250738585072014e-308", false, "2.2250738585072014e-308"},
  };
  for (const DigitsCase& test : cases) {
    const Read read = ReadWithDigits(test.text);
    // Fatal, because the next lines index the first element.
    ASSERT_EQ(read.values.size(), 1u) << test.text;
    EXPECT_EQ(read.digits[0].Kept(), test.kept) << test.text;
    const std::string expected = std::string("[") + test.written + "]";
    // Both ways of writing are held against the literal and not only against each other, so a
    // mistake that they share would show too.
    EXPECT_EQ(Written(read.values, read.digits.data()), expected) << test.text;
    EXPECT_EQ(Written(read.values, nullptr), expected) << test.text;
  }
}

// Random texts of every form the reader takes: signs, leading and trailing
// zeros, 1 to 19 digits on either side of the point, exponents.
TEST(DigitsAsRead, RandomTextsAreWrittenAsTheShortestWriterWritesTheirValues) {
  // A fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937_64 random(20270102);
  auto digits = [&random](int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += static_cast<char>('0' + random() % 10);
    return text;
  };
  std::size_t kept = 0;
  std::size_t numbers = 0;
  for (int line = 0; line < 20000; ++line) {
    std::string text;
    for (int i = 0; i < 16; ++i) {
      if (i > 0) text += ',';
      // The empty sign stands twice, so about half of the numbers have no sign and a quarter each
      // have a minus or a plus.
      const char* const signs[] = {"", "", "-", "+"};
      text += signs[random() % 4];
      text += std::string(random() % 8 == 0 ? random() % 4 : 0, '0');
      // At least one digit stands before the point and, below, after it, so the bare-point forms
      // ".5" and "5." do not arise here; the table above has them.
      text += digits(1 + static_cast<int>(random() % 10));
      if (random() % 4 != 0) text += "." + digits(1 + static_cast<int>(random() % 10));
      // After a fraction these zeros leave the value alone; without one they scale it, as "12"
      // followed by "00" becomes 1200.
      if (random() % 6 == 0) text += std::string(1 + random() % 5, '0');
      // The exponent runs from -20 to 19. The cast comes before the subtraction because the
      // engine's numbers are unsigned: 5 - 20 would otherwise wrap around to a huge value.
      if (random() % 16 == 0) text += "e" + std::to_string(static_cast<int>(random() % 40) - 20);
    }
    const Read read = ReadWithDigits(text);
    // Fatal, so that one fault stops at its first line of 16 numbers instead of being reported up
    // to 20000 times.
    ASSERT_EQ(Written(read.values, read.digits.data()), Written(read.values, nullptr)) << text;
    for (const PlainDecimal& number : read.digits) kept += number.Kept() ? 1 : 0;
    numbers += read.values.size();
  }
  // Both paths are taken often.
  EXPECT_GT(kept, numbers / 3);
  // If no digits were kept, both sides of the comparison above would be written from the double
  // and would agree without testing anything; the lower bound rules that out. This one makes sure
  // that some numbers, such as those with an exponent, do go the other way.
  EXPECT_LT(kept, numbers);
}

struct NotItsValueCase {
  const char* text;  // the digits kept
  double value;      // the number written beside them
  const char* written;
};

// Digits beside a number that was computed, scaled, moved, clipped or given
// another sign are not its text.
TEST(DigitsAsRead, DigitsThatAreNotTheValuesAreNotWritten) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each value differs from its digits in one respect. The zeros need the sign looked at by
  // itself, since -0.0 == 0.0 holds for doubles and a plain comparison would let "-0" pass for
  // 0.0. NaN and infinity have no JSON number and become null, whatever digits stand beside them.
  const NotItsValueCase cases[] = {
      {"1.5", 3.0, "3.0"},   {"2.25", 2.25 + 1e-12, "2.250000000001"},
      {"1.5", -1.5, "-1.5"}, {"-0", 0.0, "0.0"},
      {"0", -0.0, "-0.0"},   {"0.1", 0.1 + 0.2, "0.30000000000000004"},
      {"1.5", nan, "null"},  {"1.5", std::numeric_limits<double>::infinity(), "null"},
  };
  for (const NotItsValueCase& test : cases) {
    // Only the digits of this read are used; the value written with them comes from the case.
    const Read read = ReadWithDigits(test.text);
    // Without kept digits the case would pass by way of the double and show nothing about refusing
    // them.
    ASSERT_TRUE(read.digits[0].Kept()) << test.text;
    EXPECT_EQ(Written({test.value}, read.digits.data()), std::string("[") + test.written + "]")
        << test.text;
  }
  // The JSON library's own text never takes kept digits.
  const Read read = ReadWithDigits("9957.664941");
  // The same number and digits give 9957.664941 in the shortest style, as in the first table, so
  // the longer text here shows that the style decides before the digits do.
  EXPECT_EQ(Written(read.values, read.digits.data(), NumberText::kJsonLibrary),
            "[9957.664941000001]");
}

// The body goes in unescaped, so it must be well-formed XML. The image is 100 by 80, which is what
// the clipped case below is cut to.
std::string AnnotationFile(const std::string& body) {
  return "<?xml version=\"1.0\"?>\n<Annotation><ImageInformation><FileName>a.png</FileName>"
         "<Width>100</Width><Height>80</Height></ImageInformation><User UserID=\"u\" "
         "Time=\"t\"/>" +
         body + "</Annotation>";
}

struct EntryCase {
  const char* name;
  const char* body;
  bool clip;
};

// The entries' text of a file with kept digits and with none beside its
// numbers: the same bytes at each indent, whatever made each polygon.
TEST(DigitsAsRead, AFilesEntriesAreTheSameWithTheDigitsAsWithout) {
  // The cases mix numbers with and without kept digits inside one outline (1e1, "5." and ".5" have
  // none), so the writer has to choose number by number. Others make coordinates that no text in
  // the file spells: clipping 150.75 to the width of 100, or the vertices of circles and ellipses.
  // The far-apart box spans 0.000000000000001 to 99999999999999.9, whose difference does not fit
  // in 15 digits.
  const EntryCase cases[] = {
      {"hostile coordinate texts",
       "<Polygon Label=\"a\"><Point>00012.50,+3</Point><Point>-0.000, 4.5</Point>"
       "<Point>1e1,7.250</Point><Point>5.,.5</Point><Point>20.1234567890123456,9</Point>"
       "</Polygon>",
       false},
      {"rectangle corners in any order",
       "<Rectangle Label=\"a\"><Point>40.50,30</Point><Point>10,30</Point>"
       "<Point>10.250,5.0</Point><Point>40.5,5.00</Point></Rectangle>",
       false},
      {"clipped to the image",
       "<Polygon Label=\"a\"><Point>-10.5,-3.25</Point><Point>50.5,10</Point>"
       "<Point>150.75,90.125</Point><Point>20,60.5</Point></Polygon>",
       true},
      {"reaching outside, not clipped",
       "<Polygon Label=\"a\"><Point>-10.5,-3.25</Point><Point>50.5,10</Point>"
       "<Point>150.75,90.125</Point></Polygon>",
       false},
      {"circle, ellipse and a crossing outline",
       "<Circle Label=\"a\"><Center>50.5,40.25</Center><Point>60.5,40.25</Point></Circle>"
       "<Ellipse Label=\"a\"><Center>30,30</Center><HeightPoint>30,35.5</HeightPoint>"
       "<AxisPoints><Point>20.5,30</Point><Point>39.5,30</Point></AxisPoints></Ellipse>"
       "<Ellipse Label=\"a\"><Points><Point>1.5,1</Point><Point>9.75,1</Point>"
       "<Point>5,8.125</Point></Points></Ellipse>"
       "<Polygon Label=\"a\"><Point>0,0</Point><Point>10.5,10</Point><Point>10.5,0</Point>"
       "<Point>0,10.25</Point></Polygon>",
       false},
      {"boxes of negative, long and far-apart coordinates",
       "<Polygon Label=\"a\"><Point>-12.5,-0.000001</Point><Point>-3.25,7.1234567</Point>"
       "<Point>-0.0,0.1</Point></Polygon>"
       "<Polygon Label=\"a\"><Point>0.1,0.2</Point><Point>0.7,0.3</Point>"
       "<Point>0.3,0.9</Point></Polygon>"
       "<Polygon Label=\"a\"><Point>0.000000000000001,5</Point><Point>99999999999999.9,6</Point>"
       "<Point>7,99999.999999999</Point></Polygon>"
       "<Rectangle Label=\"a\"><Point>1.0000004,2</Point><Point>3,2</Point>"
       "<Point>3,4.0000006</Point><Point>1.0000004,4.0000006</Point></Rectangle>",
       false},
      {"in masks and containers, with comments and CDATA",
       "<Mask Index=\"3\"><Polygon Label=\"a\"><Point>1.10,2</Point><!-- c -->"
       "<Point><![CDATA[8.80,2]]></Point><?pi x?><Point>5.05,9.5</Point></Polygon></Mask>"
       "<FreehandContour Label=\"a\"><Points><Point>1.5,1</Point><Group><Point>7.25,1"
       "</Point></Group><Point>4,6.0625</Point></Points></FreehandContour>",
       false},
  };
  quorin::testing::ScratchFolder folder;
  for (const EntryCase& test : cases) {
    quorin::dataset::ContributionRules rules;
    rules.clip = test.clip;
    const std::string path = folder.Xml(AnnotationFile(test.body));
    quorin::dataset::FileOutcome outcome =
        quorin::dataset::ReadAnnotationFile(path, rules, nullptr);
    ASSERT_TRUE(outcome.usable) << test.name << ": " << outcome.reason;
    quorin::dataset::FileContribution& file = outcome.contribution;
    // A file without shapes, or one that carried no digits, would make the two texts below equal
    // for no reason; this check and the next exclude both.
    ASSERT_FALSE(file.shapes.empty()) << test.name;
    ASSERT_EQ(file.numbers_as_read.size(), file.numbers.size()) << test.name;
    for (const int indent : {-1, 0, 2}) {
      quorin::dataset::FileContribution without = file;
      // Only the copy loses its digits. Its numbers stay, so its entries are written from the
      // doubles.
      without.numbers_as_read.clear();
      EXPECT_EQ(quorin::dataset::AnnotationTextsOf(file, indent).text,
                quorin::dataset::AnnotationTextsOf(without, indent).text)
          << test.name << ", indent " << indent;
    }
  }
}

// Outlines of random plain decimals, of every sign and count of places:
// their entries are the same with the digits as without.
TEST(DigitsAsRead, RandomOutlinesHaveTheSameEntriesWithTheDigitsAsWithout) {
  std::mt19937_64 random(20270102);
  std::uniform_int_distribution<int> places(0, 9);
  // At most 7 digits, or 10 once padded for 9 places, so each coordinate stays within the bound of
  // 15 and is a plain decimal.
  std::uniform_int_distribution<std::int64_t> digits(-2000000, 2000000);
  std::uniform_int_distribution<int> vertices(3, 12);
  std::string body;
  for (int shape = 0; shape < 400; ++shape) {
    body += "<Polygon Label=\"a\">";
    const int count = vertices(random);
    for (int vertex = 0; vertex < count; ++vertex) {
      body += "<Point>";
      // Two rounds make one point: x followed by the comma, then y followed by nothing.
      for (const char* separator : {",", ""}) {
        const int point_places = places(random);
        const std::int64_t value = digits(random);
        // The magnitude alone is built first and the sign put before it at the end; otherwise the
        // padding zeros would land in front of the minus.
        std::string text = std::to_string(value < 0 ? -value : value);
        // Pads so that a digit is left before the point: 42 with 5 places gets 5 + 1 - 2 = 4
        // zeros, "000042", and the point goes in at 6 - 5 = 1, giving "0.00042". The max keeps the
        // count from going negative for longer texts, which as a string length would be enormous.
        // With no places no point is written, since "5." is not a plain decimal.
        if (point_places > 0) {
          text.insert(
              0, std::string(std::max(0, point_places + 1 - static_cast<int>(text.size())), '0'));
          text.insert(text.size() - point_places, ".");
        }
        body += (value < 0 ? "-" : "") + text + separator;
      }
      body += "</Point>";
    }
    body += "</Polygon>";
  }
  quorin::testing::ScratchFolder folder;
  const std::string path = folder.Xml(AnnotationFile(body));
  const quorin::dataset::FileOutcome outcome =
      quorin::dataset::ReadAnnotationFile(path, {}, nullptr);
  ASSERT_TRUE(outcome.usable) << outcome.reason;
  const quorin::dataset::FileContribution& file = outcome.contribution;
  // Not all 400 outlines are required to become shapes, only enough of them for the comparison to
  // mean something.
  ASSERT_GT(file.shapes.size(), 300u);
  // The boxes' sizes are written from their digits too.
  std::size_t sizes_kept = 0;
  for (const quorin::dataset::ShapeContribution& shape : file.shapes) {
    // Elements 2 and 3 of the box are its width and height, which no text in the file spells out.
    const PlainDecimal* const box = shape.BoxAsRead(file.numbers, file.numbers_as_read);
    ASSERT_NE(box, nullptr);
    sizes_kept += box[2].Kept() && box[3].Kept() ? 1 : 0;
  }
  // Some sizes cannot be kept even though their coordinates are: from 0.000000001 to 2000000 is
  // 1999999.999999999, which has 16 digits. Hence more than half and not all.
  EXPECT_GT(sizes_kept, file.shapes.size() / 2);
  quorin::dataset::FileContribution without = outcome.contribution;
  without.numbers_as_read.clear();
  EXPECT_EQ(quorin::dataset::AnnotationTextsOf(outcome.contribution, -1).text,
            quorin::dataset::AnnotationTextsOf(without, -1).text);
}

struct DifferenceCase {
  const char* larger;
  const char* smaller;
  const char* difference;  // nullptr: none kept
};

// The exact difference of two plain decimals, at the places of the one with
// more, where it is a plain decimal itself.
TEST(DigitsAsRead, TheDifferenceOfTwoPlainDecimalsIsExact) {
  // The doubles 0.3 - 0.1 give 0.19999999999999998, while the digits give 0.2. The bound of 15
  // digits holds for the result too: 500000000000000 twice over is 10^15, with 16 digits, and is
  // not kept, while one less is. A negative difference, or an operand whose digits were not kept,
  // gives none.
  const DifferenceCase cases[] = {
      {"7.5", "2.25", "5.25"},
      {"0.3", "0.1", "0.2"},
      {"-1.5", "-4", "2.5"},
      {"3", "-0.125", "3.125"},
      {"-0", "0", "0.0"},
      {"2", "2.000", "0.0"},
      {"1", "2", nullptr},
      {"99999999999999.9", "0.000000000000001", nullptr},
      {"500000000000000", "-500000000000000", nullptr},
      {"499999999999999", "-500000000000000", "999999999999999.0"},
      {"1e1", "2", nullptr},
  };
  for (const DifferenceCase& test : cases) {
    const Read larger = ReadWithDigits(test.larger);
    const Read smaller = ReadWithDigits(test.smaller);
    const PlainDecimal difference = PlainDecimal::Difference(larger.digits[0], smaller.digits[0]);
    ASSERT_EQ(difference.Kept(), test.difference != nullptr)
        << test.larger << " - " << test.smaller;
    if (test.difference == nullptr) continue;
    // Holds for "-0" less "0" as well: a difference of zero carries no minus.
    EXPECT_FALSE(difference.Negative());
    // Digits beside a value that is not theirs are not written, so the matching double is made
    // from them: 525 with 2 places is 525 / 100 = 5.25. Up to 15 digits and these small powers of
    // ten are exact as doubles, so the division rounds only once.
    const double value =
        static_cast<double>(difference.Digits()) / std::pow(10.0, difference.Places());
    EXPECT_EQ(Written({value}, &difference), std::string("[") + test.difference + "]")
        << test.larger << " - " << test.smaller;
  }
}

// The first case's outline as the data set writes it.
TEST(DigitsAsRead, AnOutlineIsWrittenInTheFewestDigits) {
  quorin::testing::ScratchFolder folder;
  const std::string path = folder.Xml(
      AnnotationFile("<Polygon Label=\"a\"><Point>00012.50,+3</Point><Point>-0.000,4.50</Point>"
                     "<Point>1e1,7.250</Point></Polygon>"));
  const quorin::dataset::FileOutcome outcome =
      quorin::dataset::ReadAnnotationFile(path, {}, nullptr);
  ASSERT_TRUE(outcome.usable) << outcome.reason;
  const std::string text = quorin::dataset::AnnotationTextsOf(outcome.contribution, -1).text;
  // Looks for the outline alone, as the entry holds other fields too. The x and y alternate in one
  // flat list; 10.0 comes from "1e1" by way of its double, the others from their digits, and
  // "-0.000" keeps its sign.
  EXPECT_NE(text.find("\"segmentation\":[[12.5,3.0,-0.0,4.5,10.0,7.25]]"), std::string::npos)
      << text;
}

}  // namespace
