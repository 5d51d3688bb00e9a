#include "core/json_text.h"

#include <algorithm>
#include <utility>

namespace quorin::core {
namespace {

using nlohmann::ordered_json;

constexpr std::size_t kPieceSize = 1 << 18;
// Numbers per dump: few enough that the array of values stays small.
constexpr std::size_t kNumbersPerDump = 2048;

bool NeedsNoEscape(const std::string& value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || byte == '"' || byte == '\\') return false;
  }
  return true;
}

// The innermost array of a wrapper made by Wrapper().
ordered_json::array_t& Innermost(ordered_json& wrapper) {
  ordered_json* array = &wrapper;
  while (!array->empty() && array->front().is_array()) array = &array->front();
  return array->get_ref<ordered_json::array_t&>();
}

// `depth` arrays of one element each around an empty array.
ordered_json Wrapper(std::size_t depth) {
  ordered_json wrapper = ordered_json::array();
  for (std::size_t level = 0; level < depth; ++level) {
    ordered_json outer = ordered_json::array();
    outer.push_back(std::move(wrapper));
    wrapper = std::move(outer);
  }
  return wrapper;
}

}  // namespace

JsonTextWriter::JsonTextWriter(int indent, std::size_t reserve) : indent_(indent) {
  out_.reserve(reserve);
}

JsonTextWriter::JsonTextWriter(int indent, files::TextSink sink)
    : indent_(indent), sink_(std::move(sink)) {
  out_.reserve(kPieceSize + kPieceSize / 4);
}

JsonTextWriter JsonTextWriter::ElementRun(int indent, std::size_t levels, std::size_t reserve) {
  JsonTextWriter run(indent, reserve);
  run.levels_.assign(levels, Level{false});
  return run;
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
  out_ += '\n';
  out_.append(depth * static_cast<std::size_t>(indent_), ' ');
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
  if (!level.empty) out_ += ',';
  level.empty = false;
  NewLine(levels_.size());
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
  out_ += ordered_json(value).dump();
}

void JsonTextWriter::Integer(std::int64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
}

void JsonTextWriter::Null() {
  BeforeValue();
  out_ += "null";
}

// Appends the elements of one dumped chunk: in the pretty form each on its
// line at depth + 1, with no line break after the last.
void JsonTextWriter::AppendNumberChunk(const double* begin, const double* end,
                                       std::size_t depth) {
  if (indent_ < 0) {
    ordered_json& numbers = wrappers_.at(0);
    auto& values = numbers.get_ref<ordered_json::array_t&>();
    values.assign(begin, end);
    const std::string text = numbers.dump();
    out_.append(text, 1, text.size() - 2);  // without the brackets
    return;
  }
  ordered_json& wrapper = wrappers_.at(depth);
  Innermost(wrapper).assign(begin, end);
  const std::string text = wrapper.dump(indent_);
  // The numbers' array stands at `depth`: its elements are the lines between
  // its opening bracket and its closing line, "\n", depth indents and "]".
  const std::size_t step = static_cast<std::size_t>(indent_);
  const std::size_t opening = 2 * depth + step * depth * (depth + 1) / 2 + 1;
  const std::size_t closing = 2 * depth + step * depth * (depth - 1) / 2 + 2 + step * depth;
  out_.append(text, opening, text.size() - opening - closing);
}

void JsonTextWriter::Numbers(const double* begin, const double* end) {
  BeforeValue();
  if (begin == end) {
    out_ += "[]";
    return;
  }
  const std::size_t depth = indent_ < 0 ? 0 : levels_.size();
  while (wrappers_.size() <= depth) wrappers_.push_back(Wrapper(wrappers_.size()));
  out_ += '[';
  for (const double* chunk = begin; chunk != end;) {
    const double* const chunk_end =
        chunk + std::min<std::size_t>(kNumbersPerDump, static_cast<std::size_t>(end - chunk));
    if (chunk != begin) out_ += ',';
    AppendNumberChunk(chunk, chunk_end, depth);
    chunk = chunk_end;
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
