#include "reading/internal/document_loading.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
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
// `load(fd, size)` reads and parses it.
template <typename Load>
pugi::xml_parse_result WithRegularFile(const std::string& path, Load load) {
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
  return load(file.get(), static_cast<std::size_t>(status.st_size));
}

// Reads the file into `contents` (one byte more than the file, as the
// parser's own loading allocates) and zero-terminates it, so that it is handed
// to the parser with the terminator, exactly as the parser's own file loading
// hands a UTF-8 file to itself.
bool ReadTerminated(int fd, char* contents, std::size_t size) {
  if (!ReadExactly(fd, contents, size)) return false;
  contents[size] = '\0';
  return true;
}

pugi::xml_parse_result LoadIntoOwnBuffer(int fd, std::size_t size, unsigned parse_options,
                                         pugi::xml_document& document) {
  char* const contents = static_cast<char*>(pugi::get_memory_allocation_function()(size + 1));
  if (contents == nullptr) return Failure(pugi::status_out_of_memory);
  if (!ReadTerminated(fd, contents, size)) {
    pugi::get_memory_deallocation_function()(contents);
    return Failure(pugi::status_io_error);
  }
  return document.load_buffer_inplace_own(contents, size + 1, parse_options, pugi::encoding_auto);
}

// The read buffer that a thread keeps from load to load (LoadedDocument).
class ThreadReadBuffer {
 public:
  // Memory for `size` bytes, or nullptr when there is none; the buffer is
  // lent until Return. A buffer much larger than the file goes back to the
  // system first, so a thread keeps a large one only while it reads large files.
  char* Lend(std::size_t size) {
    const bool fits = capacity_ >= size && (size >= capacity_ / 4 || capacity_ <= kAlwaysKept);
    if (!fits) {
      data_.reset();
      capacity_ = 0;
      data_.reset(static_cast<char*>(std::malloc(size)));
      if (data_ == nullptr) return nullptr;
      capacity_ = size;
    }
    lent_ = true;
    return data_.get();
  }

  void Return() { lent_ = false; }
  bool lent() const { return lent_; }

 private:
  // Below this size a buffer is kept whatever the file.
  static constexpr std::size_t kAlwaysKept = std::size_t{1} << 20;

  struct Free {
    void operator()(char* data) const { std::free(data); }
  };
  std::unique_ptr<char, Free> data_;
  std::size_t capacity_ = 0;
  bool lent_ = false;
};

ThreadReadBuffer& ThisThreadsReadBuffer() {
  thread_local ThreadReadBuffer buffer;
  return buffer;
}

pugi::xml_parse_result LoadIntoThreadBuffer(int fd, std::size_t size, unsigned parse_options,
                                            pugi::xml_document& document) {
  ThreadReadBuffer& buffer = ThisThreadsReadBuffer();
  char* const contents = size < SIZE_MAX ? buffer.Lend(size + 1) : nullptr;
  if (contents == nullptr) return Failure(pugi::status_out_of_memory);
  if (!ReadTerminated(fd, contents, size)) {
    buffer.Return();
    return Failure(pugi::status_io_error);
  }
  const pugi::xml_parse_result result =
      document.load_buffer_inplace(contents, size + 1, parse_options, pugi::encoding_auto);
  if (!result) buffer.Return();
  return result;
}

unsigned ParseOptionsOf(const LoadingOptions& options) {
  return options.embed_texts ? pugi::parse_default | pugi::parse_embed_pcdata
                             : pugi::parse_default;
}

// The checks before a file is opened; an empty result lets the load go on.
pugi::xml_parse_result RefusedPath(const std::string& path, const LoadingOptions& options) {
  if (options.print_path) std::cout << path;
  // The file system would see only the part before a NUL: another file.
  if (path.find('\0') != std::string::npos) return Failure(pugi::status_file_not_found);
  return Failure(pugi::status_ok);
}

[[noreturn]] void ThrowLoadFailure(const pugi::xml_parse_result& result) {
  throw std::runtime_error(std::string("Failed to load xml file: ") + result.description());
}

}  // namespace

pugi::xml_parse_result LoadDocumentInto(const std::string& path, const LoadingOptions& options,
                                        pugi::xml_document& document) {
  if (const pugi::xml_parse_result refused = RefusedPath(path, options); !refused) return refused;
  return WithRegularFile(path, [&](int fd, std::size_t size) {
    return LoadIntoOwnBuffer(fd, size, ParseOptionsOf(options), document);
  });
}

pugi::xml_document LoadDocument(const std::string& path, const LoadingOptions& options) {
  pugi::xml_document document;
  const pugi::xml_parse_result result = LoadDocumentInto(path, options, document);
  if (!result) ThrowLoadFailure(result);
  return document;
}

LoadedDocument::LoadedDocument(const std::string& path, const LoadingOptions& options) {
  pugi::xml_parse_result result;
  Load(path, options, result);
  if (!result) ThrowLoadFailure(result);
}

LoadedDocument::LoadedDocument(const std::string& path, const LoadingOptions& options,
                               pugi::xml_parse_result& result) {
  Load(path, options, result);
}

void LoadedDocument::Load(const std::string& path, const LoadingOptions& options,
                          pugi::xml_parse_result& result) {
  result = RefusedPath(path, options);
  if (result) {
    result = WithRegularFile(path, [&](int fd, std::size_t size) {
      if (ThisThreadsReadBuffer().lent()) {
        return LoadIntoOwnBuffer(fd, size, ParseOptionsOf(options), document_);
      }
      const pugi::xml_parse_result loaded =
          LoadIntoThreadBuffer(fd, size, ParseOptionsOf(options), document_);
      holds_thread_buffer_ = static_cast<bool>(loaded);
      return loaded;
    });
  }
}

LoadedDocument::~LoadedDocument() {
  document_.reset();
  if (holds_thread_buffer_) ThisThreadsReadBuffer().Return();
}

}  // namespace quorin::reading

pugi::xml_document LoadXml(const std::string& path) {
  quorin::reading::LoadingOptions options;
  options.embed_texts = false;
  return quorin::reading::LoadDocument(path, options);
}
