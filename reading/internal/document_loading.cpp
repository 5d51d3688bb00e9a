#include "reading/internal/document_loading.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>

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
// `already_read`, when given, holds the file's bytes as ReadRegularFile read
// them into a read buffer, which the document takes over.
pugi::xml_parse_result LoadInto(const std::string& path, const LoadingOptions& options,
                                ReadBuffer** read_buffer, pugi::xml_document& document,
                                LoadProblem& problem, FileBuffer* already_read = nullptr) {
  problem = LoadProblem{};
  if (options.print_path) std::cout << path;
  // The file system would see only the part before a NUL: another file.
  if (path.find('\0') != std::string::npos) return ResultOf(pugi::status_file_not_found);
  FileBuffer buffer;
  buffer.source = read_buffer == nullptr ? BufferSource::kOwn : BufferSource::kReadBuffer;
  pugi::xml_parse_result result = ResultOf(pugi::status_ok);
  if (already_read != nullptr) {
    buffer = *already_read;
  } else {
    result = ReadRegularFile(path, buffer, problem);
  }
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

LoadedDocument::LoadedDocument(const std::string& path, const LoadingOptions& options,
                               PieceReader& unread) {
  LoadProblem problem;
  pugi::xml_parse_result result;
  if (unread.untouched_ && unread.read_buffer_ != nullptr) {
    FileBuffer buffer{BufferSource::kReadBuffer, unread.text_, unread.size_, unread.read_buffer_};
    unread.read_buffer_ = nullptr;
    unread.untouched_ = false;
    const NodeMemoryScope node_memory;
    result = LoadInto(path, options, &read_buffer_, document_, problem, &buffer);
    // A load that failed gave its buffer back; the reader noted the input.
    if (!result) read_buffer_ = nullptr;
  } else {
    result = Load(path, options, problem);
  }
  if (!result) ThrowLoadFailure(result);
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

namespace {

// The lexical parts of a file that the piece reader steps over, as the
// parser reads them where it parses the file without an error; anything else
// makes the file one to load whole. Each returns where the part ends, or
// nullptr.

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The parser's first character of a name, or more strictly.
bool StartsName(char c) {
  const auto byte = static_cast<unsigned char>(c);
  const auto lower = static_cast<unsigned char>(byte | 0x20);
  return (lower >= 'a' && lower <= 'z') || byte == '_' || byte == ':' || byte >= 0x80;
}

bool StartsWith(const char* p, const char* end, std::string_view what) {
  return static_cast<std::size_t>(end - p) >= what.size() &&
         std::memcmp(p, what.data(), what.size()) == 0;
}

// Just after the first `what` at or after `p`.
const char* After(const char* p, const char* end, std::string_view what) {
  const void* found = ::memmem(p, static_cast<std::size_t>(end - p), what.data(), what.size());
  return found == nullptr ? nullptr : static_cast<const char*>(found) + what.size();
}

const char* AfterQuoted(const char* quote, const char* end) {
  const void* close = std::memchr(quote + 1, *quote, static_cast<std::size_t>(end - quote - 1));
  return close == nullptr ? nullptr : static_cast<const char*>(close) + 1;
}

// A tag from `p`, inside it, to just after its '>'; quoted values may hold
// any character. `closes_itself`: the tag ends with "/>".
const char* AfterTag(const char* p, const char* end, bool& closes_itself) {
  while (p != nullptr && p < end) {
    const char c = *p;
    if (c == '>') {
      closes_itself = p[-1] == '/';
      return p + 1;
    }
    p = c == '"' || c == '\'' ? AfterQuoted(p, end) : p + 1;
  }
  return nullptr;
}

// A document type declaration from just after "<!DOCTYPE", without an
// internal subset.
const char* AfterDoctype(const char* p, const char* end) {
  while (p != nullptr && p < end) {
    const char c = *p;
    if (c == '>') return p + 1;
    if (c == '[') return nullptr;
    p = c == '"' || c == '\'' ? AfterQuoted(p, end) : p + 1;
  }
  return nullptr;
}

// The root element's '<', after a byte order mark and a prolog of white
// space, processing instructions, comments and a plain document type
// declaration.
const char* RootStart(const char* p, const char* end) {
  if (StartsWith(p, end, "\xEF\xBB\xBF")) p += 3;
  while (p != nullptr) {
    while (p < end && IsSpace(*p)) ++p;
    if (end - p < 2 || *p != '<') return nullptr;
    if (StartsName(p[1])) return p;
    if (p[1] == '?') {
      p = After(p + 2, end, "?>");
    } else if (StartsWith(p, end, "<!DOCTYPE")) {
      p = AfterDoctype(p + 9, end);
    } else if (StartsWith(p, end, "<!--")) {
      p = After(p + 4, end, "-->");
    } else {
      return nullptr;
    }
  }
  return nullptr;
}

// What may precede and follow the root, copied and parsed on their own:
// more than this is loaded whole.
constexpr std::size_t kMostOutsideRoot = std::size_t{64} << 10;

pugi::xml_parse_result ParseOutsideRoot(pugi::xml_document& document, std::string& text) {
  return document.load_buffer_inplace(text.data(), text.size() + 1,
                                      ParseOptionsOf(LoadingOptions{}), pugi::encoding_auto);
}

bool ParsedAsUtf8WithOneRoot(const pugi::xml_parse_result& result,
                             const pugi::xml_document& document) {
  if (!result || result.encoding != pugi::encoding_utf8) return false;
  std::size_t elements = 0;
  for (const pugi::xml_node& node : document.children()) {
    elements += node.type() == pugi::node_element ? 1 : 0;
  }
  return elements == 1;
}

}  // namespace

PieceReader::PieceReader(const std::string& path, bool (*unreadable_root)(const char* name)) {
  failed_ = !Start(path, unreadable_root);
  if (failed_) root_.reset();
}

PieceReader::~PieceReader() {
  piece_.reset();
  root_.reset();
  if (overwritten_ != nullptr) *overwritten_ = overwritten_byte_;
  if (read_buffer_ != nullptr) ReadBuffers::Process().Return(read_buffer_);
}

bool PieceReader::Start(const std::string& path, bool (*unreadable_root)(const char* name)) {
  std::cout << path;
  if (path.find('\0') != std::string::npos) return false;
  FileBuffer buffer;
  buffer.source = BufferSource::kReadBuffer;
  LoadProblem problem;
  if (!ReadRegularFile(path, buffer, problem)) return false;
  read_buffer_ = buffer.lent;
  quorin::core::NoteInputRead(read_buffer_->capacity);
  text_ = buffer.data;
  size_ = buffer.size;
  untouched_ = true;
  // A NUL ends the text for the parser, wherever it is.
  if (std::strlen(text_) != size_) return false;
  const char* const end = text_ + size_;
  const char* const root = RootStart(text_, end);
  if (root == nullptr) return false;
  bool closes_itself = false;
  const char* const tag_end = AfterTag(root + 1, end, closes_itself);
  if (tag_end == nullptr || closes_itself) return false;
  const char* name_end = root + 1;
  while (name_end < tag_end && !IsSpace(*name_end) && *name_end != '>' && *name_end != '/') {
    ++name_end;
  }
  const std::string_view name(root + 1, static_cast<std::size_t>(name_end - root - 1));
  if (unreadable_root(std::string(name).c_str())) return false;
  // The root ends the file: its end tag, then white space only.
  const char* last = end;
  while (last > tag_end && IsSpace(last[-1])) --last;
  const char* const end_tag =
      static_cast<const char*>(::memrchr(tag_end, '<', static_cast<std::size_t>(last - tag_end)));
  if (end_tag == nullptr || last[-1] != '>' || !StartsWith(end_tag, last, "</") ||
      !StartsWith(end_tag + 2, last, name)) {
    return false;
  }
  for (const char* p = end_tag + 2 + name.size(); p < last - 1; ++p) {
    if (!IsSpace(*p)) return false;
  }
  if (static_cast<std::size_t>(tag_end - text_) + static_cast<std::size_t>(end - end_tag) >
      kMostOutsideRoot) {
    return false;
  }
  root_tag_end_ = next_ = static_cast<std::size_t>(tag_end - text_);
  root_end_ = static_cast<std::size_t>(end_tag - text_);
  // The root's children begin where its first one does: a line of the same
  // indentation, where the file has lines.
  const char* const first = static_cast<const char*>(
      std::memchr(tag_end, '<', static_cast<std::size_t>(end_tag - tag_end)));
  const char* line = first == nullptr
                         ? nullptr
                         : static_cast<const char*>(
                               ::memrchr(tag_end, '\n', static_cast<std::size_t>(first - tag_end)));
  if (line != nullptr) child_start_.assign(line, first);
  child_start_ += '<';
  // The prolog, the root's tags and the epilogue: the root as the parser
  // makes it, and the encoding as it finds it.
  outside_root_.assign(static_cast<const char*>(text_), tag_end);
  outside_root_.append(end_tag, end);
  return ParsedAsUtf8WithOneRoot(ParseOutsideRoot(root_, outside_root_), root_) &&
         root_.document_element().first_child() == nullptr;
}

// The start of the first start tag at or after `from` that begins a line as
// the root's first child does, or `end`.
const char* PieceReader::CutAt(const char* from, const char* end) const {
  const std::size_t skip = child_start_.size() - 1;
  while (from < end) {
    const void* found = ::memmem(from, static_cast<std::size_t>(end - from), child_start_.data(),
                                 child_start_.size());
    if (found == nullptr) return end;
    const char* const open = static_cast<const char*>(found) + skip;
    if (end - open > 1 && StartsName(open[1])) return open;
    from = open + 1;
  }
  return end;
}

// A piece is cut before a start tag that seems to be a child of the root's
// and parsed on its own. Where it parses, every element in it ended within
// it, so the cut lies in the root's content, between its children, and the
// piece's elements are those that the whole document's parse makes there.
// Where it does not, the cut went through a child (or the file has an error
// there): the piece is made longer, a few times, before the file is loaded
// whole. Only the declaration of a document type is parsed by the parser at
// the top of a piece and refused inside the root: it is parsed into a node,
// found and refused too.
bool PieceReader::NextPiece() {
  piece_.reset();
  if (overwritten_ != nullptr) {
    *overwritten_ = overwritten_byte_;
    overwritten_ = nullptr;
  }
  if (failed_) return false;
  char* const begin = text_ + next_;
  const char* const content_end = text_ + root_end_;
  if (begin == content_end) return false;
  constexpr int kLongerPieces = 3;
  // The longest piece that is made longer still: a piece cut only far beyond
  // kPieceBytes is not copied to be parsed again.
  constexpr std::size_t kMostPieceBytesToGrow = kPieceBytes << kLongerPieces;
  std::size_t want = kPieceBytes;
  for (int attempt = 0;; ++attempt) {
    const std::size_t left = static_cast<std::size_t>(content_end - begin);
    char* const cut = const_cast<char*>(CutAt(begin + std::min(want, left), content_end));
    // A parse changes the text in place, also where it fails: a longer piece
    // is parsed from the bytes as they were.
    const bool may_grow = cut != content_end && attempt < kLongerPieces &&
                          static_cast<std::size_t>(cut - begin) < kMostPieceBytesToGrow;
    if (may_grow) unparsed_.assign(begin, cut);
    // The byte after the piece ends its text as the end of a file does.
    untouched_ = false;
    overwritten_ = cut;
    overwritten_byte_ = *cut;
    *cut = '\0';
    const pugi::xml_parse_result result = piece_.load_buffer_inplace(
        begin, static_cast<std::size_t>(cut - begin) + 1,
        ParseOptionsOf(LoadingOptions{}) | pugi::parse_fragment | pugi::parse_doctype,
        pugi::encoding_utf8);
    if (result) {
      bool doctype = false;
      for (const pugi::xml_node& node : piece_.children()) {
        doctype = doctype || node.type() == pugi::node_doctype;
      }
      if (!doctype) {
        next_ = static_cast<std::size_t>(cut - text_);
        return true;
      }
    }
    piece_.reset();
    *cut = overwritten_byte_;
    overwritten_ = nullptr;
    if (!result && may_grow) {
      std::memcpy(begin, unparsed_.data(), unparsed_.size());
      want = static_cast<std::size_t>(cut - begin) * 2;
      continue;
    }
    failed_ = true;
    unparsed_ = std::string();
    return false;
  }
}

}  // namespace quorin::reading

pugi::xml_document LoadXml(const std::string& path) {
  quorin::reading::LoadingOptions options;
  options.embed_texts = false;
  return quorin::reading::LoadDocument(path, options);
}
