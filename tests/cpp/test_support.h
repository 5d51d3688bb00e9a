#pragma once

// Helpers shared by the C++ tests: documents from inline XML, and capture of
// what the library writes to the standard streams.

#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <pugixml.hpp>

namespace quorin::testing {

// A document parsed with the same options as the loader uses.
inline pugi::xml_document DocumentFrom(const std::string& xml) {
  pugi::xml_document document;
  const pugi::xml_parse_result result =
      document.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_auto);
  if (!result) {
    throw std::invalid_argument(std::string("test XML does not parse: ") + result.description());
  }
  return document;
}

inline std::string DataPath(const std::string& name) {
  return std::string(QUORIN_TEST_DATA_DIR) + "/" + name;
}

// Redirects a standard stream into a string for the lifetime of the object.
class StreamCapture {
 public:
  explicit StreamCapture(std::ostream& stream) : stream_(stream), saved_(stream.rdbuf(buffer_.rdbuf())) {}
  ~StreamCapture() { stream_.rdbuf(saved_); }
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;
  std::string Text() const { return buffer_.str(); }

 private:
  std::ostream& stream_;
  std::ostringstream buffer_;
  std::streambuf* saved_;
};

}  // namespace quorin::testing
