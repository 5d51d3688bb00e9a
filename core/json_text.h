#pragma once

// Internal: the one writer of JSON text. It lays a document out exactly as
// nlohmann's dump does, with an indent of N blanks per level (line breaks
// even for N = 0) or compactly for a negative indent, and it streams: a
// caller makes the document value by value and never holds it as a tree.
// Strings that need escapes go through nlohmann's dump. Numbers are written
// in one of two ways (NumberText); with the library's own, the text is byte
// for byte the dump of the same document.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_replacement.h"
#include "core/plain_decimal.h"

namespace quorin::core {

// How a double becomes text. Both read back to the same double and are laid
// out as dump lays out a double (a fraction or an exponent always: "100.0",
// "1e-05", "1.5e+20"); they differ in the digits only.
enum class NumberText {
  // The fewest digits that read back to the double.
  kShortest,
  // The digits of nlohmann's dump, which are now and then one or two longer
  // ("9957.664941000001" for 9957.664941): for a layout whose bytes callers
  // compare with an earlier dump.
  kJsonLibrary,
};

class JsonTextWriter {
 public:
  // The text is kept and Finish returns it; `reserve` bytes are set aside up
  // front.
  JsonTextWriter(int indent, std::size_t reserve, NumberText numbers = NumberText::kShortest);
  // The text goes to `sink` in pieces of a few hundred kilobytes.
  JsonTextWriter(int indent, files::TextSink sink, NumberText numbers = NumberText::kShortest);

  // A writer of a run of elements for an array that another writer has open,
  // `levels` containers deep counting the array, so that runs can be made
  // apart (on other threads) and put in place with AppendElementRun. Each
  // element is written as one that follows an earlier element.
  static JsonTextWriter ElementRun(int indent, std::size_t levels, std::size_t reserve,
                                   NumberText numbers = NumberText::kShortest);
  // Puts a run's text (Finish of an ElementRun writer) in as the next
  // elements of the array this writer has open.
  void AppendElementRun(const std::string& run);
  // For a caller that writes a run of elements itself, straight into the
  // text, with no copy between: the run goes on the end of the returned
  // text, beginning as an ElementRun's (with the comma of an element that
  // follows another), and EndElementText(the Size() before it) puts it in
  // place as AppendElementRun would.
  std::string& ElementText() { return out_; }
  void EndElementText(std::size_t begin);
  // Goes on, in the same text, as an ElementRun writer `levels` deep starts:
  // many runs one after the other, each from the Size() before it on.
  void StartElementRun(std::size_t levels);
  // The length of the text that Finish will return.
  std::size_t Size() const { return out_.size(); }

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The key of the object member whose value comes next.
  void Key(const char* key);
  void String(const std::string& value);
  // Written in the writer's NumberText; null when it is not finite.
  void Number(double value);
  void Integer(std::int64_t value);
  void Null();
  // An array of numbers, each written as Number writes it.
  void Numbers(const double* begin, const double* end);
  // The same, where `as_read` holds beside each number the digits that its
  // file wrote for it: in the shortest text, a number whose kept digits are
  // its value's is written from them (the same text, found without a
  // search); any other, as Number writes it.
  void Numbers(const double* begin, const double* end, const PlainDecimal* as_read);

  // For a caller that lays out a fixed part of the text once and then copies
  // it: text put in as it stands, and values without what stands before
  // them (no comma, line or key). `depth` is the count of containers open
  // around the array, as Numbers counts them.
  void Verbatim(std::string_view text) { out_ += text; }
  void BareNumber(double value);
  void BareString(std::string_view value) { AppendString(value); }
  void BareNumbers(std::size_t depth, const double* begin, const double* end,
                   const PlainDecimal* as_read);

  // Ends the text: hands the rest to the sink, or returns the whole text. A
  // string that was not UTF-8 fails here, with the JSON library's error for
  // the first such string: as a dump of the finished document fails.
  std::string Finish();

 private:
  struct Level {
    bool empty = true;
  };

  void BeforeValue();
  void Close(char bracket);
  void NewLine(std::size_t depth);
  void SeparatedLine(std::size_t depth);
  void AppendString(std::string_view value);
  void FlushIfLarge();

  int indent_;
  NumberText numbers_;
  files::TextSink sink_;
  std::string out_;
  // A comma, a line break and as many blanks as the deepest line so far
  // needs.
  std::string separated_line_ = ",\n";
  std::vector<Level> levels_;
  bool after_key_ = false;
  std::exception_ptr first_encoding_error_;
};

// Throws the JSON library's error for a text that is not UTF-8, exactly as a
// strict dump of a document holding it would.
void RequireEncodable(const std::string& value);

// An integer as the writer writes it, for text made beside the writer.
void AppendInteger(std::string& text, std::int64_t value);

// A number as the writer writes it in its shortest text (NumberText), for
// text made beside the writer.
void AppendNumber(std::string& text, double value);

// Members of an object, for the text writer and for anything that takes the
// same calls (the COCO tree builder).
template <typename Json>
void StringMember(Json& out, const char* key, const std::string& value) {
  out.Key(key);
  out.String(value);
}

template <typename Json>
void IntegerMember(Json& out, const char* key, std::int64_t value) {
  out.Key(key);
  out.Integer(value);
}

template <typename Json>
void NullMember(Json& out, const char* key) {
  out.Key(key);
  out.Null();
}

}  // namespace quorin::core
