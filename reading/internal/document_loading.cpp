#include "reading/internal/document_loading.h"

#include <cerrno>
#include <iostream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "reading/annotation_reading.h"

namespace quorin::reading {
namespace {

pugi::xml_parse_result Failure(pugi::xml_parse_status status) {
  pugi::xml_parse_result result;
  result.status = status;
  return result;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads exactly `size` bytes, as the parser's own file loading does: a file
// that turns out shorter is a read error.
bool ReadExactly(int fd, char* buffer, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::read(fd, buffer, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// The file is opened without blocking and examined before anything is read:
// a FIFO without a writer would block the open, a folder opens like a file
// and claims an absurd size (2^63 - 1 bytes on ext4), and a device has no end.
pugi::xml_parse_result LoadRegularFile(const std::string& path, unsigned parse_options,
                                       pugi::xml_document& document) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) {
    // A socket cannot be opened at all; it is there, but no file to read.
    struct stat status {};
    const bool unreadable_kind = ::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode);
    return Failure(unreadable_kind ? pugi::status_io_error : pugi::status_file_not_found);
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return Failure(pugi::status_io_error);
  }
  const auto size = static_cast<std::size_t>(status.st_size);
  // One byte more than the file, as the parser's own loading allocates.
  char* const contents = static_cast<char*>(pugi::get_memory_allocation_function()(size + 1));
  if (contents == nullptr) return Failure(pugi::status_out_of_memory);
  if (!ReadExactly(file.get(), contents, size)) {
    pugi::get_memory_deallocation_function()(contents);
    return Failure(pugi::status_io_error);
  }
  // Zero-terminated and handed over with the terminator, exactly as the
  // parser's own file loading hands a UTF-8 file to itself.
  contents[size] = '\0';
  return document.load_buffer_inplace_own(contents, size + 1, parse_options, pugi::encoding_auto);
}

}  // namespace

pugi::xml_parse_result LoadDocumentInto(const std::string& path, const LoadingOptions& options,
                                        pugi::xml_document& document) {
  if (options.print_path) std::cout << path;
  // The file system would see only the part before a NUL: another file.
  if (path.find('\0') != std::string::npos) return Failure(pugi::status_file_not_found);
  const unsigned parse_options =
      options.embed_texts ? pugi::parse_default | pugi::parse_embed_pcdata : pugi::parse_default;
  return LoadRegularFile(path, parse_options, document);
}

pugi::xml_document LoadDocument(const std::string& path, const LoadingOptions& options) {
  pugi::xml_document document;
  const pugi::xml_parse_result result = LoadDocumentInto(path, options, document);
  if (!result) {
    throw std::runtime_error(std::string("Failed to load xml file: ") + result.description());
  }
  return document;
}

}  // namespace quorin::reading

pugi::xml_document LoadXml(const std::string& path) {
  quorin::reading::LoadingOptions options;
  options.embed_texts = false;
  return quorin::reading::LoadDocument(path, options);
}
