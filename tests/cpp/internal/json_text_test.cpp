// The one JSON text writer: with the JSON library's number text, byte for
// byte what nlohmann's dump gives for the same document, at every indent,
// streamed or whole; with the shortest, the same text but for digits that
// dump writes longer than they need be.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace {

using nlohmann::ordered_json;
using quorin::core::JsonTextWriter;
using quorin::core::NumberText;

constexpr NumberText kLibrary = NumberText::kJsonLibrary;

// Compares the text JsonTextWriter makes with nlohmann's dump of the same value. Render plays a
// document through the writer's calls, and Documents makes random documents from a seed, so a
// failing seed gives its document again. Further tests cover streaming in pieces, the error for
// text that is not UTF-8, and element runs joined into an array or written one after another.
// Single numbers, hand-picked or random, go through WrittenNumber, with Bits naming the value in a
// failure.
bool IsNumberArray(const ordered_json& value) {
  // An empty array is refused here, so Render writes it with BeginArray and EndArray.
  if (!value.is_array() || value.empty()) return false;
  for (const ordered_json& element : value) {
    // Integers are not floats: [1, 2.5] is refused, since read as doubles its 1 would be written
    // as 1.0, unlike dump.
    if (!element.is_number_float()) return false;
  }
  return true;
}

// Writes `value` through the writer's calls, as the library's layouts do.
void Render(JsonTextWriter& out, const ordered_json& value) {
  // This must come before the is_array branch, which would otherwise take these arrays too and
  // leave Numbers untested.
  if (IsNumberArray(value)) {
    const std::vector<double> numbers = value.get<std::vector<double>>();
    out.Numbers(numbers.data(), numbers.data() + numbers.size());
  } else if (value.is_object()) {
    out.BeginObject();
    for (const auto& [key, member] : value.items()) {
      out.Key(key.c_str());
      Render(out, member);
    }
    out.EndObject();
  } else if (value.is_array()) {
    out.BeginArray();
    for (const ordered_json& element : value) Render(out, element);
    out.EndArray();
  } else if (value.is_string()) {
    out.String(value.get<std::string>());
  } else if (value.is_number_float()) {
    // is_number is true for floats as well, so the float branch has to come first or 1.5 would be
    // cut to an integer.
    out.Number(value.get<double>());
  } else if (value.is_number()) {
    out.Integer(value.get<std::int64_t>());
  } else {
    // Whatever is left is written as null, booleans included, so a document given to Render must
    // hold none.
    out.Null();
  }
}

// Each value drawn moves random_ on, so a document depends on the seed and on the draws made
// before it.
class Documents {
 public:
  explicit Documents(unsigned seed) : random_(seed) {}

  ordered_json Value(int depth) {
    // From depth 4 on only cases 0 to 4 can be picked. These do not call Value again, which ends
    // the recursion.
    switch (Pick(depth < 4 ? 8 : 5)) {
      case 0:
        return Number();
      case 1:
        return Text();
      case 2:
        return nullptr;
      case 3:
        // Gives whole numbers from -1000000 to 999999, well inside what Render reads as int64.
        return static_cast<std::int64_t>(Pick(2000000)) - 1000000;
      case 4:
        return NumberArray();
      case 5:
      case 6: {
        ordered_json object = ordered_json::object();
        // Makes up to three members. A text drawn twice overwrites the earlier member, so the
        // object may hold fewer than were picked.
        for (int i = Pick(4); i > 0; --i) object[Text()] = Value(depth + 1);
        return object;
      }
      default: {
        ordered_json array = ordered_json::array();
        for (int i = Pick(4); i > 0; --i) array.push_back(Value(depth + 1));
        return array;
      }
    }
  }

 private:
  // Both bounds of the distribution are inclusive: Pick(3) gives 0, 1 or 2. The count must be at
  // least 1.
  int Pick(int count) { return std::uniform_int_distribution<int>(0, count - 1)(random_); }

  double Number() {
    const double special[] = {0.0,
                              -0.0,
                              100.0,
                              0.1,
                              1e300,
                              -1e-300,
                              1e15,
                              1e16,
                              std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN()};
    // About one number in three is a special one. The 10 must match the length of the array above.
    if (Pick(3) == 0) return special[Pick(10)];
    return std::uniform_real_distribution<double>(-1e6, 1e6)(random_);
  }

  ordered_json NumberArray() {
    // Now and then a long one.
    const int length = Pick(5) == 0 ? 2000 + Pick(5000) : 1 + Pick(12);
    ordered_json array = ordered_json::array();
    // The length is 1 to 12 or 2000 to 6999, never 0, and each element is a float, so Render sends
    // the whole array to Numbers.
    for (int i = 0; i < length; ++i) array.push_back(Number());
    return array;
  }

  std::string Text() {
    const char* const pieces[] = {"a",  "key",  " ",           "\"",           "\\", "\n",
                                  "\t", "\x01", "caf\xC3\xA9", "\xE6\x97\xA5", "/",  ""};
    std::string text;
    // The 12 must match the number of pieces. Those beyond ASCII are whole UTF-8 sequences, so
    // however they are joined the strict dump does not throw.
    for (int i = Pick(4); i > 0; --i) text += pieces[Pick(12)];
    return text;
  }

  std::mt19937 random_;
};

TEST(JsonTextWriter, WritesWhatDumpWritesAtEveryIndent) {
  for (unsigned seed = 1; seed <= 200; ++seed) {
    ordered_json document = ordered_json::object();
    document["root"] = Documents(seed).Value(0);
    for (const int indent : {-1, 0, 1, 2, 4, 7}) {
      JsonTextWriter out(indent, 0, kLibrary);
      Render(out, document);
      ASSERT_EQ(out.Finish(), document.dump(indent)) << "seed " << seed << ", indent " << indent;
    }
  }
}

TEST(JsonTextWriter, StreamsTheSameTextInPieces) {
  ordered_json document = ordered_json::array();
  for (unsigned seed = 1; seed <= 60; ++seed) document.push_back(Documents(seed).Value(0));
  std::vector<std::string> pieces;
  JsonTextWriter out(
      2, [&pieces](const std::string& piece) { pieces.push_back(piece); }, kLibrary);
  Render(out, document);
  EXPECT_EQ(out.Finish(), "");
  std::string text;
  for (const std::string& piece : pieces) text += piece;
  EXPECT_EQ(text, document.dump(2));
  EXPECT_GT(pieces.size(), 1u);
}

// As the dump of a finished document, a text that is not UTF-8 fails at the
// end, with the JSON library's own error for the first such text.
TEST(JsonTextWriter, TextThatIsNotUtf8FailsAtTheEndAsDumpFails) {
  // The literal is split because a hex escape takes in every hex digit that follows, and b is one.
  // In the last text, \xC3 opens a two-byte sequence that the bracket does not continue.
  ordered_json document = {{"first", "ok"},
                           {"bad",
                            "a\xFF"
                            "b"},
                           {"worse", "\xC3("}};
  std::string expected;
  try {
    document.dump(4, ' ', false, ordered_json::error_handler_t::strict);
  } catch (const ordered_json::type_error& error) {
    expected = error.what();
  }
  JsonTextWriter out(4, 0);
  // This stands outside the try block, so an error thrown before Finish would fail the test.
  Render(out, document);
  try {
    out.Finish();
    FAIL() << "no error";
  } catch (const ordered_json::type_error& error) {
    EXPECT_EQ(error.id, 316);
    EXPECT_EQ(std::string(error.what()), expected);
  }
}

// Runs of array elements made apart, then put in place, give the text of
// the whole array: the first element of the array takes no comma.
TEST(JsonTextWriter, ElementRunsMadeApartJoinTheirArray) {
  const ordered_json elements = {{{"a", 1}}, {{"b", {1.5, 2.5}}}, {{"c", "x"}}};
  for (const int indent : {-1, 0, 3}) {
    JsonTextWriter first = JsonTextWriter::ElementRun(indent, 2, 0, kLibrary);
    Render(first, elements[0]);
    Render(first, elements[1]);
    JsonTextWriter empty = JsonTextWriter::ElementRun(indent, 2, 0, kLibrary);
    JsonTextWriter second = JsonTextWriter::ElementRun(indent, 2, 0, kLibrary);
    Render(second, elements[2]);

    JsonTextWriter out(indent, 0, kLibrary);
    out.BeginObject();
    out.Key("runs");
    out.BeginArray();
    out.AppendElementRun(empty.Finish());
    out.AppendElementRun(first.Finish());
    out.AppendElementRun(second.Finish());
    out.EndArray();
    out.EndObject();
    EXPECT_EQ(out.Finish(), ordered_json({{"runs", elements}}).dump(indent)) << indent;
  }
}

// A run written straight into the text is put in place as the same run
// appended: the array's first element takes no comma, an empty run adds
// nothing.
TEST(JsonTextWriter, ElementTextWrittenInPlaceIsTheRunAppended) {
  const ordered_json elements = {{{"a", 1}}, {{"b", {1.5, 2.5}}}};
  for (const int indent : {-1, 0, 3}) {
    std::vector<std::string> runs;
    for (const ordered_json& element : elements) {
      JsonTextWriter run = JsonTextWriter::ElementRun(indent, 2, 0, kLibrary);
      Render(run, element);
      runs.push_back(run.Finish());
    }
    JsonTextWriter out(indent, 0, kLibrary);
    out.BeginObject();
    out.Key("runs");
    out.BeginArray();
    for (const std::string& run : {std::string(), runs[0], runs[1]}) {
      const std::size_t begin = out.Size();
      out.ElementText() += run;
      out.EndElementText(begin);
    }
    out.EndArray();
    out.EndObject();
    EXPECT_EQ(out.Finish(), ordered_json({{"runs", elements}}).dump(indent)) << indent;
  }
}

// Runs that each end the object they start in, as a data set's annotation
// entries are made: one writer for all of them gives each the text that a
// writer of its own gives.
TEST(JsonTextWriter, RunsOneAfterAnotherInOneWriterAreTheRunsMadeApart) {
  const ordered_json values = {1.5, "x", {{"a", {2.5, -0.0}}}, ordered_json::array()};
  for (const int indent : {-1, 0, 3}) {
    JsonTextWriter together(indent, 0);
    // Run i fills the text from ends[i] up to ends[i + 1]; the leading 0 is the start of the first
    // run.
    std::vector<std::size_t> ends = {0};
    std::vector<std::string> apart;
    for (const ordered_json& value : values) {
      JsonTextWriter alone = JsonTextWriter::ElementRun(indent, 3, 0);
      together.StartElementRun(3);
      // BeginObject is not called: these runs start inside an object already open, which is why
      // their depth is 3 rather than 2, and EndObject closes it.
      for (JsonTextWriter* out : {&together, &alone}) {
        out->Key("value");
        Render(*out, value);
        out->EndObject();
      }
      ends.push_back(together.Size());
      apart.push_back(alone.Finish());
    }
    const std::string text = together.Finish();
    // Finish must add nothing after the last run, or the recorded ends would not cover the whole
    // text.
    ASSERT_EQ(text.size(), ends.back());
    for (std::size_t i = 0; i < apart.size(); ++i) {
      EXPECT_EQ(text.substr(ends[i], ends[i + 1] - ends[i]), apart[i]) << indent << ", " << i;
    }
  }
}

std::string WrittenNumber(double value, NumberText style = kLibrary) {
  JsonTextWriter out(-1, 0, style);
  out.Number(value);
  return out.Finish();
}

// Seventeen significant digits tell any two finite doubles apart, and %a shows the exact binary
// value.
std::string Bits(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g (%a)", value, value);
  return text;
}

// The values next to each side of `value`, and itself.
void AddWithNeighbours(std::vector<double>& values, double value) {
  values.push_back(std::nextafter(value, -std::numeric_limits<double>::infinity()));
  values.push_back(value);
  values.push_back(std::nextafter(value, std::numeric_limits<double>::infinity()));
}

std::vector<double> HardNumbers() {
  const double infinity = std::numeric_limits<double>::infinity();
  std::vector<double> values = {0.0,
                                -0.0,
                                std::numeric_limits<double>::denorm_min(),
                                -std::numeric_limits<double>::denorm_min(),
                                std::nextafter(DBL_MIN, 0.0),
                                DBL_MIN,
                                -DBL_MIN,
                                DBL_MAX,
                                -DBL_MAX,
                                DBL_EPSILON,
                                1.0,
                                -1.0,
                                100.0,
                                -1.5,
                                0.1,
                                -0.1,
                                0.1 + 0.2,
                                1.0 / 3.0,
                                -2.0 / 3.0,
                                6681.59,
                                24727.6,
                                123456789012345.0,
                                1234567890123456.0,
                                12345678901234567.0,
                                infinity,
                                -infinity,
                                std::numeric_limits<double>::quiet_NaN()};
  // Around the powers of ten where the text goes from fixed to exponent
  // form, and a little beyond.
  for (int exponent = -8; exponent <= 24; ++exponent) {
    const double power = std::pow(10.0, exponent);
    AddWithNeighbours(values, power);
    AddWithNeighbours(values, -power);
  }
  // Integers up to 2^53, from where not every integer is a double, and on.
  for (int exponent = 50; exponent <= 66; ++exponent) {
    const double power = std::ldexp(1.0, exponent);
    AddWithNeighbours(values, power);
    // At 2^50 the neighbours are 2^50 - 0.125 and 2^50 + 0.25, so whole steps add new values. At
    // 2^53 adding 1 rounds back to 2^53 itself.
    values.push_back(power - 1.0);
    values.push_back(power + 1.0);
  }
  return values;
}

TEST(JsonTextWriter, WritesEachHardNumberAsDumpDoes) {
  for (const double value : HardNumbers()) {
    EXPECT_EQ(WrittenNumber(value), ordered_json(value).dump()) << Bits(value);
  }
}

// Any 64 bits, and numbers as the files hold them: a few decimals, or whole.
TEST(JsonTextWriter, WritesRandomNumbersAsDumpDoes) {
  std::mt19937_64 random(20261224);
  std::uniform_int_distribution<std::int64_t> whole(-(std::int64_t{1} << 62),
                                                    std::int64_t{1} << 62);
  std::uniform_int_distribution<int> decimals(0, 8);
  for (int i = 0; i < 300000; ++i) {
    // Taken as a double, random bits reach every exponent, and also infinities and NaN, which JSON
    // text can only give as null.
    const std::uint64_t bits = random();
    double any;
    std::memcpy(&any, &bits, sizeof any);
    // The multiplication binds first, so the shift is 0 to 48 bits in steps of six, spreading
    // sizes from about 2^62 down to 2^14.
    const double integer = static_cast<double>(whole(random) >> decimals(random) * 6);
    // The shift leaves at most 2^32 in size, which is then scaled down: 668159 with two decimals
    // gives 6681.59.
    const double decimal =
        static_cast<double>(whole(random) >> 30) / std::pow(10.0, decimals(random));
    for (const double value : {any, integer, decimal}) {
      ASSERT_EQ(WrittenNumber(value), ordered_json(value).dump()) << Bits(value);
    }
  }
}

}  // namespace

struct ShortestCase {
  double value;
  const char* text;
};

// The digits that dump writes longer than they need be are the only
// difference; the layout (point, exponent form and its sign and two digits)
// stays the library's.
TEST(JsonTextWriter, WritesTheShortestNumberText) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const ShortestCase cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {100.0, "100.0"},
      {12300000.0, "12300000.0"},
      {9957.664941, "9957.664941"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3.0, "0.3333333333333333"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000123, "0.000123"},
      {123456789012345.0, "123456789012345.0"},
      {1e15, "1e+15"},
      {1.5e20, "1.5e+20"},
      {8796093022208.5, "8796093022208.5"},
      // A circle's vertex, an area, and around the six decimals tried first.
      {23705.821, "23705.821"},
      {28868.584376, "28868.584376"},
      {0.000999, "0.000999"},
      {0.1234567, "0.1234567"},
      {-4.0000001, "-4.0000001"},
      {8796092.5, "8796092.5"},
      {9000000.5, "9000000.5"},
      {12345678.000001, "12345678.000001"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {-DBL_MIN, "-2.2250738585072014e-308"},
      {nan, "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const ShortestCase& test : cases) {
    EXPECT_EQ(WrittenNumber(test.value, NumberText::kShortest), test.text) << Bits(test.value);
  }
  EXPECT_EQ(WrittenNumber(9957.664941), "9957.664941000001");
}

// The significant digits of a number's text, without leading or trailing
// zeros: "0.00120" and "1.2e-03" both have "12".
std::string SignificantDigits(const std::string& text) {
  std::string digits;
  for (const char c : text) {
    if (c == 'e' || c == 'E') break;
    if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) digits += c;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits;
}

// The fewest significant digits of any text that reads back to `value`,
// found by trying every precision of printf.
std::size_t FewestDigits(double value) {
  for (int precision = 0; precision < 17; ++precision) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*e", precision, value);
    if (std::strtod(text, nullptr) == value) return SignificantDigits(text).size();
  }
  return 17;
}

// A number's text with each digit of its significand shown as "d".
std::string Layout(std::string text) {
  for (char& c : text) {
    if (c == 'e') break;
    if (c >= '0' && c <= '9') c = 'd';
  }
  return text;
}

// Any 64 bits, and numbers as the files hold them: each text reads back to
// its double, has the fewest digits that any such text has, and is laid out
// as dump's own wherever dump's digits are as few (the digits themselves may
// differ in the last place where two texts are equally near).
TEST(JsonTextWriter, EveryShortestNumberReadsBackWithTheFewestDigits) {
  std::mt19937_64 random(20270101);
  std::uniform_int_distribution<std::int64_t> whole(-(std::int64_t{1} << 62),
                                                    std::int64_t{1} << 62);
  std::uniform_int_distribution<int> decimals(0, 12);
  std::vector<double> values = HardNumbers();
  for (int i = 0; i < 100000; ++i) {
    const std::uint64_t bits = random();
    double any;
    std::memcpy(&any, &bits, sizeof any);
    values.push_back(any);
    values.push_back(static_cast<double>(whole(random) >> decimals(random) * 5));
    values.push_back(static_cast<double>(whole(random) >> 30) / std::pow(10.0, decimals(random)));
    values.push_back(std::uniform_real_distribution<double>(0.0, 4096.0)(random));
  }
  for (const double value : values) {
    if (!std::isfinite(value)) continue;
    const std::string text = WrittenNumber(value, NumberText::kShortest);
    const std::string library = WrittenNumber(value);
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), value) << text << " for " << Bits(value);
    ASSERT_EQ(ordered_json::parse(text).get<double>(), value) << text;
    ASSERT_EQ(SignificantDigits(text).size(), FewestDigits(value))
        << text << " for " << Bits(value);
    if (SignificantDigits(library).size() == SignificantDigits(text).size()) {
      ASSERT_EQ(Layout(text), Layout(library)) << text << " for " << Bits(value);
    }
  }
}
