#include "reading/internal/document_loading.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/per_thread.h"
#include "reading/annotation_reading.h"
#include "reading/internal/node_memory.h"
#include "reading/internal/text_position.h"

namespace quorin::reading {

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

  // From any thread: a document may be dropped by another one.
  void Return() { lent_.store(false); }
  bool lent() const { return lent_.load(); }

 private:
  // Below this size a buffer is kept whatever the file.
  static constexpr std::size_t kAlwaysKept = std::size_t{1} << 20;

  struct Free {
    void operator()(char* data) const { std::free(data); }
  };
  std::unique_ptr<char, Free> data_;
  std::size_t capacity_ = 0;
  std::atomic<bool> lent_{false};
};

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

// Where a file's bytes go: the parser's allocator, for a document that owns
// them, or the thread's kept read buffer.
enum class BufferSource { kOwn, kThread };

using ReadBufferOfThread = quorin::core::PerThread<ThreadReadBuffer>;

// A thread's buffer, once it has asked for one: the source kThread says so.
ThreadReadBuffer& ThisThreadsReadBuffer() { return *ReadBufferOfThread::Find(); }

// A file's bytes, one byte longer than the file for the terminator.
struct FileBuffer {
  BufferSource source = BufferSource::kOwn;
  char* data = nullptr;
  std::size_t size = 0;
};

char* Take(BufferSource source, std::size_t bytes) {
  if (source == BufferSource::kThread) return ThisThreadsReadBuffer().Lend(bytes);
  return static_cast<char*>(pugi::get_memory_allocation_function()(bytes));
}

void ReleaseBuffer(FileBuffer& buffer) {
  if (buffer.data == nullptr) return;
  if (buffer.source == BufferSource::kThread) {
    ThisThreadsReadBuffer().Return();
  } else {
    pugi::get_memory_deallocation_function()(buffer.data);
  }
  buffer.data = nullptr;
}

// The file is opened without blocking and examined before anything is read:
// a FIFO without a writer would block the open, a folder opens like a file
// and claims an absurd size (2^63 - 1 bytes on ext4), and a device has no end.
// Its bytes go into memory from `buffer.source` and are zero-terminated; on a
// failure nothing is left to release.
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
  buffer.data = buffer.size < SIZE_MAX ? Take(buffer.source, buffer.size + 1) : nullptr;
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

unsigned ParseOptionsOf(const LoadingOptions& options) {
  return options.embed_texts ? pugi::parse_default | pugi::parse_embed_pcdata : pugi::parse_default;
}

// Parses the `length` first bytes of `buffer` into `document`. The document
// owns a buffer of its own source from then on; the thread's buffer stays
// lent when the document loaded from it.
pugi::xml_parse_result ParseBuffer(FileBuffer& buffer, std::size_t length,
                                   pugi::xml_encoding encoding, const LoadingOptions& options,
                                   pugi::xml_document& document) {
  if (buffer.source == BufferSource::kOwn) {
    char* const data = buffer.data;
    buffer.data = nullptr;
    return document.load_buffer_inplace_own(data, length, ParseOptionsOf(options), encoding);
  }
  const pugi::xml_parse_result result =
      document.load_buffer_inplace(buffer.data, length, ParseOptionsOf(options), encoding);
  if (!result) ReleaseBuffer(buffer);
  return result;
}

// How the parser's own file loading hands it a file of `size` bytes: with a
// terminating zero only when they are UTF-8, since the conversion of any other
// encoding terminates its result itself.
struct FileHandover {
  std::size_t length;
  pugi::xml_encoding encoding;
};

// The parser guesses an encoding from four bytes at least: a shorter file is
// UTF-8 to it.
constexpr std::size_t kBytesOfEncodingGuess = 4;

// A file parsed with its terminator is parsed as the parser's file loading
// parses it when it is UTF-8, or when the zero cannot reach what the
// conversion reads: UTF-16 and UTF-32 decode whole units only. Otherwise the
// zero is one more character, or completes a last unit, or (in a file of three
// bytes) makes the encoding guessed from four: the handover to parse it again.
std::optional<FileHandover> HandoverOfLoadFile(const pugi::xml_parse_result& result,
                                               std::size_t size) {
  // Without memory for the conversion nothing was detected or parsed.
  if (result.encoding == pugi::encoding_auto) return std::nullopt;
  if (size + 1 == kBytesOfEncodingGuess) {
    if (result.encoding == pugi::encoding_utf8) return std::nullopt;
    return FileHandover{size + 1, pugi::encoding_utf8};
  }
  switch (result.encoding) {
    case pugi::encoding_utf8:
      return std::nullopt;
    case pugi::encoding_utf16_le:
    case pugi::encoding_utf16_be:
      if (size % 2 == 0) return std::nullopt;
      break;
    case pugi::encoding_utf32_le:
    case pugi::encoding_utf32_be:
      if (size % 4 != 3) return std::nullopt;
      break;
    default:
      break;
  }
  return FileHandover{size, result.encoding};
}

// Loads `path` into `document` with its bytes from `source`, exactly as the
// parser's own file loading would. Every load comes here.
pugi::xml_parse_result LoadInto(const std::string& path, const LoadingOptions& options,
                                BufferSource source, pugi::xml_document& document,
                                LoadProblem& problem) {
  problem = LoadProblem{};
  if (options.print_path) std::cout << path;
  // The file system would see only the part before a NUL: another file.
  if (path.find('\0') != std::string::npos) return ResultOf(pugi::status_file_not_found);
  FileBuffer buffer;
  buffer.source = source;
  pugi::xml_parse_result result = ReadRegularFile(path, buffer, problem);
  if (!result) return result;
  // Most files are UTF-8: handed over with the terminator, as the parser's
  // file loading hands them, and detected once.
  result = ParseBuffer(buffer, buffer.size + 1, pugi::encoding_auto, options, document);
  if (const std::optional<FileHandover> handover = HandoverOfLoadFile(result, buffer.size)) {
    // The parse may have changed the bytes in place: they are read again.
    document.reset();
    ReleaseBuffer(buffer);
    result = ReadRegularFile(path, buffer, problem);
    if (!result) return result;
    result = ParseBuffer(buffer, std::min(handover->length, buffer.size + 1), handover->encoding,
                         options, document);
  }
  if (IsParseError(result.status)) LocateParseError(path, result, problem);
  return result;
}

[[noreturn]] void ThrowLoadFailure(const pugi::xml_parse_result& result) {
  throw std::runtime_error(std::string("Failed to load xml file: ") + result.description());
}

}  // namespace

pugi::xml_parse_result LoadDocumentInto(const std::string& path, const LoadingOptions& options,
                                        pugi::xml_document& document, LoadProblem& problem) {
  return LoadInto(path, options, BufferSource::kOwn, document, problem);
}

pugi::xml_parse_result LoadDocumentInto(const std::string& path, const LoadingOptions& options,
                                        pugi::xml_document& document) {
  LoadProblem problem;
  return LoadDocumentInto(path, options, document, problem);
}

pugi::xml_document LoadDocument(const std::string& path, const LoadingOptions& options) {
  pugi::xml_document document;
  const pugi::xml_parse_result result = LoadDocumentInto(path, options, document);
  if (!result) ThrowLoadFailure(result);
  return document;
}

LoadedDocument::LoadedDocument(const std::string& path, const LoadingOptions& options) {
  LoadProblem problem;
  const pugi::xml_parse_result result = Load(path, options, problem);
  if (!result) ThrowLoadFailure(result);
}

LoadedDocument::LoadedDocument(const std::string& path, const LoadingOptions& options,
                               pugi::xml_parse_result& result) {
  LoadProblem problem;
  result = Load(path, options, problem);
}

LoadedDocument::LoadedDocument(const std::string& path, const LoadingOptions& options,
                               pugi::xml_parse_result& result, LoadProblem& problem) {
  result = Load(path, options, problem);
}

pugi::xml_parse_result LoadedDocument::Load(const std::string& path, const LoadingOptions& options,
                                            LoadProblem& problem) {
  // A thread without memory for its buffer's record reads into a buffer of
  // the document's own.
  ThreadReadBuffer* const kept = ReadBufferOfThread::FindOrMake();
  const BufferSource source =
      kept == nullptr || kept->lent() ? BufferSource::kOwn : BufferSource::kThread;
  std::optional<NodeMemoryScope> node_memory;
  if (options.give_nodes_back) node_memory.emplace();
  const pugi::xml_parse_result result = LoadInto(path, options, source, document_, problem);
  if (source == BufferSource::kThread && result) thread_buffer_ = kept;
  return result;
}

LoadedDocument::~LoadedDocument() {
  document_.reset();
  if (thread_buffer_ != nullptr) thread_buffer_->Return();
}

LoadingOptions GivingNodesBack() {
  LoadingOptions options;
  options.give_nodes_back = true;
  return options;
}

}  // namespace quorin::reading

pugi::xml_document LoadXml(const std::string& path) {
  quorin::reading::LoadingOptions options;
  options.embed_texts = false;
  return quorin::reading::LoadDocument(path, options);
}
