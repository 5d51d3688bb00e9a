#include "core/json_text.h"

#include <charconv>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

namespace quorin::core {
namespace {

using nlohmann::ordered_json;

constexpr std::size_t kPieceSize = 1 << 18;

bool NeedsNoEscape(const std::string& value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || byte == '"' || byte == '\\') return false;
  }
  return true;
}

// nlohmann's dump writes a finite double with this function of its own, into
// a buffer of 64 characters; its signature and its text are those of the
// library's version 3.
static_assert(NLOHMANN_JSON_VERSION_MAJOR == 3, "the number text follows nlohmann json 3");

void AppendDouble(std::string& text, double value) {
  if (!std::isfinite(value)) {
    text += "null";
    return;
  }
  char digits[64];
  const char* const end = nlohmann::detail::to_chars(digits, digits + sizeof digits, value);
  text.append(digits, static_cast<std::size_t>(end - digits));
}

}  // namespace

void RequireEncodable(const std::string& value) {
  if (!NeedsNoEscape(value)) {
    ordered_json(value).dump(-1, ' ', false, ordered_json::error_handler_t::strict);
  }
}

JsonTextWriter::JsonTextWriter(int indent, std::size_t reserve) : indent_(indent) {
  out_.reserve(reserve);
}

JsonTextWriter::JsonTextWriter(int indent, files::TextSink sink)
    : indent_(indent), sink_(std::move(sink)) {
  out_.reserve(kPieceSize + kPieceSize / 4);
}

JsonTextWriter JsonTextWriter::ElementRun(int indent, std::size_t levels, std::size_t reserve) {
  JsonTextWriter run(indent, reserve);
  run.StartElementRun(levels);
  return run;
}

void JsonTextWriter::StartElementRun(std::size_t levels) {
  levels_.assign(levels, Level{false});
  after_key_ = false;
}

// A run's first element starts with the comma that follows an earlier one;
// as the array's first element it goes without.
void JsonTextWriter::AppendElementRun(const std::string& run) {
  if (run.empty()) return;
  Level& level = levels_.back();
  out_.append(run, level.empty ? 1 : 0, std::string::npos);
  level.empty = false;
  FlushIfLarge();
}

void JsonTextWriter::NewLine(std::size_t depth) {
  if (indent_ < 0) return;
  const std::size_t length = 2 + depth * static_cast<std::size_t>(indent_);
  if (separated_line_.size() < length) separated_line_.resize(length, ' ');
  out_.append(separated_line_, 1, length - 1);
}

// The comma after an element and the next element's line, in one piece.
void JsonTextWriter::SeparatedLine(std::size_t depth) {
  if (indent_ < 0) {
    out_ += ',';
    return;
  }
  const std::size_t length = 2 + depth * static_cast<std::size_t>(indent_);
  if (separated_line_.size() < length) separated_line_.resize(length, ' ');
  out_.append(separated_line_, 0, length);
}

// A value starts its container's next element: a comma after the first, and
// in the pretty form its own line. The value of a member follows its key.
void JsonTextWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (level.empty) {
    NewLine(levels_.size());
  } else {
    SeparatedLine(levels_.size());
  }
  level.empty = false;
}

void JsonTextWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  levels_.push_back(Level{});
}

void JsonTextWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  levels_.push_back(Level{});
}

// A container closes on a line of its own; an empty one right after it
// opens: "{}", "[]".
void JsonTextWriter::Close(char bracket) {
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  if (!empty) NewLine(levels_.size());
  out_ += bracket;
  FlushIfLarge();
}

void JsonTextWriter::EndObject() { Close('}'); }

void JsonTextWriter::EndArray() { Close(']'); }

void JsonTextWriter::Key(const char* key) {
  BeforeValue();
  AppendString(key);
  out_ += indent_ >= 0 ? ": " : ":";
  after_key_ = true;
}

// Text that needs no escape is copied; anything else goes through the JSON
// library. Text that is not UTF-8 is remembered, not thrown, so that the
// text fails where the dump of the whole document would.
void JsonTextWriter::AppendString(const std::string& value) {
  if (NeedsNoEscape(value)) {
    out_ += '"';
    out_ += value;
    out_ += '"';
    return;
  }
  try {
    out_ += ordered_json(value).dump(-1, ' ', false, ordered_json::error_handler_t::strict);
  } catch (const ordered_json::type_error&) {
    if (!first_encoding_error_) first_encoding_error_ = std::current_exception();
  }
}

void JsonTextWriter::String(const std::string& value) {
  BeforeValue();
  AppendString(value);
}

void JsonTextWriter::Number(double value) {
  BeforeValue();
  AppendDouble(out_, value);
}

void JsonTextWriter::Integer(std::int64_t value) {
  BeforeValue();
  AppendInteger(out_, value);
}

void AppendInteger(std::string& text, std::int64_t value) {
  char digits[24];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
  text.append(digits, end.ptr);
}

void AppendNumber(std::string& text, double value) { AppendDouble(text, value); }

void JsonTextWriter::Null() {
  BeforeValue();
  out_ += "null";
}

void JsonTextWriter::Numbers(const double* begin, const double* end) {
  BeforeValue();
  if (begin == end) {
    out_ += "[]";
    return;
  }
  const std::size_t depth = levels_.size();
  out_ += '[';
  for (const double* value = begin; value != end; ++value) {
    if (value == begin) {
      NewLine(depth + 1);
    } else {
      SeparatedLine(depth + 1);
    }
    AppendDouble(out_, *value);
  }
  NewLine(depth);
  out_ += ']';
  FlushIfLarge();
}

void JsonTextWriter::FlushIfLarge() {
  if (sink_ && out_.size() >= kPieceSize) {
    sink_(out_);
    out_.clear();
  }
}

std::string JsonTextWriter::Finish() {
  if (first_encoding_error_) std::rethrow_exception(first_encoding_error_);
  if (!sink_) return std::move(out_);
  if (!out_.empty()) sink_(out_);
  out_.clear();
  return std::string();
}

}  // namespace quorin::core
