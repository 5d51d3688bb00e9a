#include "reading/internal/document_loading.h"

#include <cerrno>
#include <iostream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "reading/annotation_reading.h"
#include "reading/internal/text_position.h"

namespace quorin::reading {
namespace {

pugi::xml_parse_result ResultOf(pugi::xml_parse_status status) {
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

const char* SpecialKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  return "special file";
}

// Records why a file of this `status` is not read.
pugi::xml_parse_result NotRegular(const struct stat& status, LoadProblem& problem) {
  if (S_ISDIR(status.st_mode)) {
    problem.error_number = EISDIR;
  } else {
    problem.special_kind = SpecialKind(status.st_mode);
  }
  return ResultOf(pugi::status_io_error);
}

// A buffer from the parser's allocator, one byte longer than the file.
struct FileBuffer {
  char* data = nullptr;
  std::size_t size = 0;
};

void ReleaseBuffer(FileBuffer& buffer) {
  if (buffer.data != nullptr) pugi::get_memory_deallocation_function()(buffer.data);
  buffer.data = nullptr;
}

// The file is opened without blocking and examined before anything is read:
// a FIFO without a writer would block the open, a folder opens like a file
// and claims an absurd size (2^63 - 1 bytes on ext4), and a device has no end.
pugi::xml_parse_result ReadRegularFile(const std::string& path, FileBuffer& buffer,
                                       LoadProblem& problem) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) {
    const int open_error = errno;
    // A socket cannot be opened at all; it is there, but no file to read.
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
      return NotRegular(status, problem);
    }
    problem.error_number = open_error;
    return ResultOf(pugi::status_file_not_found);
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) {
    problem.error_number = errno;
    return ResultOf(pugi::status_io_error);
  }
  if (!S_ISREG(status.st_mode)) return NotRegular(status, problem);
  buffer.size = static_cast<std::size_t>(status.st_size);
  buffer.data = static_cast<char*>(pugi::get_memory_allocation_function()(buffer.size + 1));
  if (buffer.data == nullptr) return ResultOf(pugi::status_out_of_memory);
  errno = 0;
  if (!ReadExactly(file.get(), buffer.data, buffer.size)) {
    // A file that turns out shorter than it claimed fails without an errno.
    problem.error_number = errno != 0 ? errno : EIO;
    ReleaseBuffer(buffer);
    return ResultOf(pugi::status_io_error);
  }
  buffer.data[buffer.size] = '\0';
  return ResultOf(pugi::status_ok);
}

bool IsParseError(pugi::xml_parse_status status) {
  return status != pugi::status_ok && status != pugi::status_file_not_found &&
         status != pugi::status_io_error && status != pugi::status_out_of_memory;
}

// Reads the file once more to place the parser's offset.
void LocateParseError(const std::string& path, const pugi::xml_parse_result& result,
                      LoadProblem& problem) {
  FileBuffer buffer;
  LoadProblem again;
  if (!ReadRegularFile(path, buffer, again)) return;
  const TextPosition position =
      PositionOfOffset(buffer.data, buffer.size, result.encoding, result.offset);
  ReleaseBuffer(buffer);
  problem.line = position.line;
  problem.column = position.column;
}

pugi::xml_parse_result LoadInto(const std::string& path, const LoadingOptions& options,
                                pugi::xml_document& document, LoadProblem& problem) {
  if (options.print_path) std::cout << path;
  // The file system would see only the part before a NUL: another file.
  if (path.find('\0') != std::string::npos) return ResultOf(pugi::status_file_not_found);
  FileBuffer buffer;
  const pugi::xml_parse_result read = ReadRegularFile(path, buffer, problem);
  if (!read) return read;
  const unsigned parse_options =
      options.embed_texts ? pugi::parse_default | pugi::parse_embed_pcdata : pugi::parse_default;
  // Handed over with the terminator, exactly as the parser's own file loading
  // hands a UTF-8 file to itself.
  return document.load_buffer_inplace_own(buffer.data, buffer.size + 1, parse_options,
                                          pugi::encoding_auto);
}

}  // namespace

pugi::xml_parse_result LoadDocumentInto(const std::string& path, const LoadingOptions& options,
                                        pugi::xml_document& document, LoadProblem& problem) {
  problem = LoadProblem{};
  const pugi::xml_parse_result result = LoadInto(path, options, document, problem);
  if (IsParseError(result.status)) LocateParseError(path, result, problem);
  return result;
}

pugi::xml_parse_result LoadDocumentInto(const std::string& path, const LoadingOptions& options,
                                        pugi::xml_document& document) {
  LoadProblem problem;
  return LoadInto(path, options, document, problem);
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
