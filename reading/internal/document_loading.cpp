#include "reading/internal/document_loading.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/interruption.h"
#include "core/memory_release.h"
#include "reading/annotation_reading.h"
#include "reading/internal/node_memory.h"
#include "reading/internal/text_position.h"

namespace quorin::reading {

// A read buffer: one mapping of the system's, this header at its start.
struct ReadBuffer {
  std::size_t capacity;  // bytes after the header
  std::size_t mapped;
  pthread_t borrower;  // while it is lent
  ReadBuffer* previous;
  ReadBuffer* next;

  char* data();
};

namespace {

constexpr std::size_t kBufferHeader =
    (sizeof(ReadBuffer) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);

}  // namespace

char* ReadBuffer::data() { return reinterpret_cast<char*>(this) + kBufferHeader; }

namespace {

// The read buffers of the whole process: those lent to a load, and those kept
// for the next ones, at most kKeptReadBufferBytes together. A buffer is kept
// so that a large file's next call does not fault in its bytes again; one
// much larger than the file in hand is not lent for it, so that it stays for
// large files. The buffers go back to the system when the cap would be
// passed (the oldest first), and in a forked child, where only the buffer of
// a load on the thread that forked is still in use.
class ReadBuffers {
 public:
  ReadBuffers() {
    lent_.previous = lent_.next = &lent_;
    ::pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild);
  }

  static ReadBuffers& Process() {
    static ReadBuffers* const buffers = new ReadBuffers();
    return *buffers;
  }

  // A buffer of at least `size` bytes, or nullptr when there is no memory.
  ReadBuffer* Lend(std::size_t size) {
    ReadBuffer* buffer = TakeKept(size);
    if (buffer == nullptr) buffer = Map(size);
    if (buffer == nullptr) return nullptr;
    const std::lock_guard<std::mutex> lock(mutex_);
    buffer->borrower = ::pthread_self();
    Link(buffer);
    lent_bytes_ += buffer->mapped;
    return buffer;
  }

  // From any thread: a document may be dropped by another one.
  void Return(ReadBuffer* buffer) {
    ReadBuffer* evicted[kMostKeptBuffers + 1];
    std::size_t evictions = 0;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      Unlink(buffer);
      lent_bytes_ -= buffer->mapped;
      if (buffer->mapped > kKeptReadBufferBytes) {
        evicted[evictions++] = buffer;
      } else {
        while (kept_count_ == kMostKeptBuffers ||
               kept_bytes_ + buffer->mapped > kKeptReadBufferBytes) {
          evicted[evictions++] = RemoveKept(0);
        }
        kept_[kept_count_++] = buffer;
        kept_bytes_ += buffer->mapped;
      }
    }
    for (std::size_t i = 0; i < evictions; ++i) Unmap(evicted[i]);
  }

  std::size_t KeptBytes() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return kept_bytes_;
  }

  std::size_t LentBytes() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return lent_bytes_;
  }

 private:
  static constexpr std::size_t kMostKeptBuffers = 64;
  // Below this size a buffer is lent whatever the file.
  static constexpr std::size_t kAlwaysLent = std::size_t{1} << 20;

  ReadBuffer* TakeKept(std::size_t size) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::size_t best = kept_count_;
    for (std::size_t i = 0; i < kept_count_; ++i) {
      const std::size_t capacity = kept_[i]->capacity;
      const bool fits = capacity >= size && (size >= capacity / 4 || capacity <= kAlwaysLent);
      if (fits && (best == kept_count_ || capacity < kept_[best]->capacity)) best = i;
    }
    return best == kept_count_ ? nullptr : RemoveKept(best);
  }

  ReadBuffer* RemoveKept(std::size_t index) {
    ReadBuffer* const buffer = kept_[index];
    for (std::size_t i = index + 1; i < kept_count_; ++i) kept_[i - 1] = kept_[i];
    --kept_count_;
    kept_bytes_ -= buffer->mapped;
    return buffer;
  }

  static ReadBuffer* Map(std::size_t size) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    if (size > SIZE_MAX - kBufferHeader - page) return nullptr;
    const std::size_t mapped = (kBufferHeader + size + page - 1) / page * page;
    void* memory =
        ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    ::madvise(memory, mapped, MADV_HUGEPAGE);
    auto* buffer = new (memory) ReadBuffer{};
    buffer->capacity = mapped - kBufferHeader;
    buffer->mapped = mapped;
    return buffer;
  }

  static void Unmap(ReadBuffer* buffer) {
    const std::size_t mapped = buffer->mapped;
    buffer->~ReadBuffer();
    ::munmap(buffer, mapped);
  }

  void Link(ReadBuffer* buffer) {
    buffer->next = lent_.next;
    buffer->previous = &lent_;
    lent_.next->previous = buffer;
    lent_.next = buffer;
  }

  static void Unlink(ReadBuffer* buffer) {
    buffer->previous->next = buffer->next;
    buffer->next->previous = buffer->previous;
  }

  static void BeforeFork() { Process().mutex_.lock(); }
  static void AfterForkInParent() { Process().mutex_.unlock(); }

  // The loads of the other threads are gone with them.
  static void AfterForkInChild() {
    ReadBuffers& buffers = Process();
    const pthread_t self = ::pthread_self();
    for (ReadBuffer* buffer = buffers.lent_.next; buffer != &buffers.lent_;) {
      ReadBuffer* const next = buffer->next;
      if (!::pthread_equal(buffer->borrower, self)) {
        Unlink(buffer);
        buffers.lent_bytes_ -= buffer->mapped;
        Unmap(buffer);
      }
      buffer = next;
    }
    while (buffers.kept_count_ > 0) Unmap(buffers.RemoveKept(buffers.kept_count_ - 1));
    buffers.mutex_.unlock();
  }

  std::mutex mutex_;
  ReadBuffer lent_{};                        // the head of the list of lent buffers
  ReadBuffer* kept_[kMostKeptBuffers] = {};  // the oldest first
  std::size_t kept_count_ = 0;
  std::size_t kept_bytes_ = 0;
  std::size_t lent_bytes_ = 0;
};

}  // namespace

std::size_t KeptReadBufferBytes() { return ReadBuffers::Process().KeptBytes(); }

std::size_t LentReadBufferBytes() { return ReadBuffers::Process().LentBytes(); }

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
// It goes in pieces, so that a caller's check for an interruption runs
// between them.
bool ReadExactly(int fd, char* buffer, std::size_t size) {
  constexpr std::size_t kPiece = std::size_t{16} << 20;
  while (size > 0) {
    quorin::core::CheckForInterruptionNow();
    const ssize_t got = ::read(fd, buffer, std::min(size, kPiece));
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
// them, or a read buffer of the process's.
enum class BufferSource { kOwn, kReadBuffer };

// A file's bytes, one byte longer than the file for the terminator.
struct FileBuffer {
  BufferSource source = BufferSource::kOwn;
  char* data = nullptr;
  std::size_t size = 0;
  ReadBuffer* lent = nullptr;  // for kReadBuffer
};

char* Take(FileBuffer& buffer, std::size_t bytes) {
  if (buffer.source == BufferSource::kOwn) {
    return static_cast<char*>(pugi::get_memory_allocation_function()(bytes));
  }
  buffer.lent = ReadBuffers::Process().Lend(bytes);
  return buffer.lent == nullptr ? nullptr : buffer.lent->data();
}

void ReleaseBuffer(FileBuffer& buffer) {
  if (buffer.data == nullptr) return;
  if (buffer.source == BufferSource::kReadBuffer) {
    ReadBuffers::Process().Return(buffer.lent);
    buffer.lent = nullptr;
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
  buffer.data = buffer.size < SIZE_MAX ? Take(buffer, buffer.size + 1) : nullptr;
  if (buffer.data == nullptr) return ResultOf(pugi::status_out_of_memory);
  errno = 0;
  bool read = false;
  try {
    read = ReadExactly(file.get(), buffer.data, buffer.size);
  } catch (...) {
    // An interruption between two pieces: the buffer goes back with it.
    ReleaseBuffer(buffer);
    throw;
  }
  if (!read) {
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
// owns a buffer of its own source from then on; a read buffer stays lent
// when the document loaded from it.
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

// Loads `path` into `document` exactly as the parser's own file loading
// would, with its bytes in a buffer of the document's own, or, given
// `read_buffer`, in a read buffer that stays lent there while the document
// lives. Every load comes here.
pugi::xml_parse_result LoadInto(const std::string& path, const LoadingOptions& options,
                                ReadBuffer** read_buffer, pugi::xml_document& document,
                                LoadProblem& problem) {
  problem = LoadProblem{};
  if (options.print_path) std::cout << path;
  // The file system would see only the part before a NUL: another file.
  if (path.find('\0') != std::string::npos) return ResultOf(pugi::status_file_not_found);
  FileBuffer buffer;
  buffer.source = read_buffer == nullptr ? BufferSource::kOwn : BufferSource::kReadBuffer;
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
  if (read_buffer != nullptr && result) *read_buffer = buffer.lent;
  return result;
}

[[noreturn]] void ThrowLoadFailure(const pugi::xml_parse_result& result) {
  throw std::runtime_error(std::string("Failed to load xml file: ") + result.description());
}

}  // namespace

pugi::xml_parse_result LoadDocumentInto(const std::string& path, const LoadingOptions& options,
                                        pugi::xml_document& document, LoadProblem& problem) {
  return LoadInto(path, options, nullptr, document, problem);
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
  const NodeMemoryScope node_memory;
  const pugi::xml_parse_result result = LoadInto(path, options, &read_buffer_, document_, problem);
  if (read_buffer_ != nullptr) quorin::core::NoteInputRead(read_buffer_->capacity);
  return result;
}

LoadedDocument::~LoadedDocument() {
  document_.reset();
  if (read_buffer_ != nullptr) ReadBuffers::Process().Return(read_buffer_);
}

}  // namespace quorin::reading

pugi::xml_document LoadXml(const std::string& path) {
  quorin::reading::LoadingOptions options;
  options.embed_texts = false;
  return quorin::reading::LoadDocument(path, options);
}
