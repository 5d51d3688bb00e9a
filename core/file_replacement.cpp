#include "core/file_replacement.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/per_thread.h"
#include "core/worker_signals.h"

namespace quorin::files {
namespace {

// Smaller replaced files are freed by the rename: a thread would cost more.
constexpr off_t kFreedAsideFrom = off_t{4} << 20;

struct FreedAsideSlot {
  ReplacedFilesFreedAside* scope = nullptr;
};

using FreedAsideOfThread = quorin::core::PerThread<FreedAsideSlot>;

struct HeldSetSlot {
  const OutputSetLock* lock = nullptr;
};

using HeldSetOfThread = quorin::core::PerThread<HeldSetSlot>;

// Every lock held in the process, for the fork handler.
struct HeldLocks {
  std::mutex mutex;
  std::vector<OutputSetLock*> locks;
};

HeldLocks& TheHeldLocks() {
  static HeldLocks* const held = new HeldLocks;  // never destroyed: fork may come at exit
  return *held;
}

void LockHeldLocks() { TheHeldLocks().mutex.lock(); }
void UnlockHeldLocks() { TheHeldLocks().mutex.unlock(); }

// The child has the forking thread alone, which holds the mutex here.
void ForgetHeldLocksInChild() {
  HeldLocks& held = TheHeldLocks();
  for (OutputSetLock* const lock : held.locks) lock->ForgetInForkedChild();
  held.locks.clear();
  if (HeldSetSlot* const slot = HeldSetOfThread::Find()) slot->lock = nullptr;
  held.mutex.unlock();
}

void HandleForks() {
  static const bool registered =
      ::pthread_atfork(&LockHeldLocks, &UnlockHeldLocks, &ForgetHeldLocksInChild) == 0;
  static_cast<void>(registered);
}

void CloseAll(std::vector<int>& fds) {
  for (const int fd : fds) ::close(fd);
  fds.clear();
}

// An exception's text ends at its first NUL, so a NUL in the path is shown
// as the two characters \0.
std::string PrintablePath(const std::string& path) {
  std::string printable;
  for (const char c : path) {
    if (c == '\0') {
      printable += "\\0";
    } else {
      printable += c;
    }
  }
  return printable;
}

// Putting new contents in place, in two steps: Stage writes the whole text
// where it can wait (a new file beside the target, or memory for a target
// that is written in place), Commit makes it the target's. A staged new file
// that is never committed is removed.
class Replacement {
 public:
  Replacement(std::string path, std::string prefix, const std::vector<FileIdentity>& inputs)
      : path_(std::move(path)), prefix_(std::move(prefix)), inputs_(inputs) {}
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
  }

  // With `keep_stream`, a device or a pipe is not staged: Commit writes to it
  // as `produce` gives the text, which then must outlive the call.
  void Stage(const TextProducer& produce, bool keep_stream);
  // Stage in three calls, for texts that are written side by side: Open
  // checks the target and readies the place for the text, Write takes its
  // pieces, Close makes the staged text whole.
  void Open();
  void Write(const std::string& piece);
  void Close();
  // Fails where another program replaced the target since Open.
  void CheckUnchanged() const;
  void Commit();
  const std::string& path() const { return path_; }

 private:
  enum class Way { kRename, kInPlace, kStream };

  [[noreturn]] void Fail(int error) const { Fail(std::strerror(error), error); }
  [[noreturn]] void Fail(const char* reason, int error = 0) const {
    throw WriteError(prefix_ + PrintablePath(path_) + ": " + reason, path_, reason, error);
  }

  std::string WriteTarget() const;
  void ProduceInPlace(const TextProducer& produce) const;
  void WriteInPlace(const std::string& text) const;
  void CopyInPlace(const std::string& source) const;
  int HeldThroughRename() const;
  void WritePiece(int fd, const std::string& piece) const;

  const std::string path_;
  const std::string prefix_;
  const std::vector<FileIdentity>& inputs_;
  Way way_ = Way::kRename;
  std::string target_;
  bool exists_ = false;
  struct stat replaced_ {};  // the replaced file's status, where it exists
  struct stat seen_ {};      // the target's status at Open, where it exists
  std::string temp_path_;
  int fd_ = -1;                           // kRename: the open temporary file
  std::string text_;                      // kInPlace, kStream: the whole text
  const TextProducer* stream_ = nullptr;  // kStream without a staged text
};

// Returns 0 or the errno of the failed write.
int WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

// The target's name with the suffix, the name shortened where needed so that
// the suffix cannot push it past the longest name a folder entry may have:
// a target whose name is itself close to that limit can still be replaced.
std::string SiblingName(const std::string& target, const std::string& suffix) {
  const std::size_t slash = target.rfind('/');
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t name_length = target.size() - name_start;
  const std::size_t kept = std::min<std::size_t>(name_length, NAME_MAX - suffix.size());
  return target.substr(0, name_start + kept) + suffix;
}

// O_EXCL on a name of our own: two writers into one folder never share a
// temporary file.
int CreateUniqueSibling(const std::string& target, mode_t mode, std::string& temp_path) {
  static std::atomic_uint counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp_path =
        SiblingName(target, ".tmp" + std::to_string(::getpid()) + "." + std::to_string(counter++));
    const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// The replacement gets the replaced file's owner and group where the caller
// may give a file away (the superuser may), and its permission bits.
void TakeOwnerAndPermissions(int fd, const struct stat& replaced) {
  if (::fchown(fd, replaced.st_uid, replaced.st_gid) != 0) {
    // Anyone else's replacement stays theirs, as a newly created file would.
  }
  ::fchmod(fd, replaced.st_mode & 07777);
}

// The folder that holds the entry `path` names.
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The kernel follows a symbolic link that lies in a sticky folder which
// anyone may write to (/tmp) only for the link's owner or the folder's owner:
// anyone else could have planted it there. The chain is followed here, in
// user space, so the same rule is applied here.
bool MayFollowLink(const std::string& link, const struct stat& link_status) {
  const std::string folder = FolderOf(link);
  struct stat folder_status {};
  if (::stat(folder.c_str(), &folder_status) != 0) return false;
  const bool sticky_and_world_writable =
      (folder_status.st_mode & S_ISVTX) != 0 && (folder_status.st_mode & S_IWOTH) != 0;
  if (!sticky_and_world_writable) return true;
  const uid_t follower = ::geteuid();
  return link_status.st_uid == follower || link_status.st_uid == folder_status.st_uid;
}

// Where a write through `path` lands: the end of its chain of symbolic
// links, which need not exist yet. Replacing that file, and not the first
// link, keeps the links as a plain write through them would. Sets `error`
// where the chain cannot be followed.
std::string FollowedLinks(const std::string& path, int& error) {
  std::string target = path;
  // As many links as the kernel follows when it resolves a path.
  for (int links = 0; links <= 40; ++links) {
    struct stat status {};
    if (::lstat(target.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return target;
    if (!MayFollowLink(target, status)) {
      error = EACCES;
      return target;
    }
    char link[PATH_MAX];
    const ssize_t length = ::readlink(target.c_str(), link, sizeof link);
    if (length < 0 || static_cast<std::size_t>(length) == sizeof link) {
      error = length < 0 ? errno : ENAMETOOLONG;
      return target;
    }
    const std::string destination(link, static_cast<std::size_t>(length));
    const std::size_t slash = target.rfind('/');
    // A relative link is relative to the folder that holds it.
    target = (!destination.empty() && destination.front() == '/') || slash == std::string::npos
                 ? destination
                 : target.substr(0, slash + 1) + destination;
  }
  error = ELOOP;
  return target;
}

std::string Replacement::WriteTarget() const {
  int error = 0;
  std::string target = FollowedLinks(path_, error);
  if (error != 0) Fail(error);
  return target;
}

bool SameVersion(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Devices, pipes and the like cannot be replaced by a rename; they are
// written in place.
void Replacement::ProduceInPlace(const TextProducer& produce) const {
  const int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) Fail(errno);
  try {
    produce([this, fd](const std::string& piece) { WritePiece(fd, piece); });
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) Fail(errno);
}

// A file mounted over the target's name (as containers mount single files)
// cannot be renamed over; the complete text, already in `source`, then goes
// into it in place.
void Replacement::CopyInPlace(const std::string& source) const {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) Fail(errno);
  const int out = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (out < 0) {
    const int error = errno;
    ::close(in);
    Fail(error);
  }
  char buffer[1 << 16];
  int error = 0;
  for (;;) {
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errno;
    if (got <= 0) break;
    error = WriteAll(out, buffer, static_cast<std::size_t>(got));
    if (error != 0) break;
  }
  ::close(in);
  if (error == 0 && ::fsync(out) != 0) error = errno;
  if (::close(out) != 0 && error == 0) error = errno;
  if (error != 0) Fail(error);
}

// A file that may be written in a folder that may not (a read-only folder, or
// one mounted over a single file): no new file can be made beside it, so once
// the whole text is ready it goes into the file itself. Its space is taken
// first, so that a full disk fails before the old contents are touched.
void Replacement::WriteInPlace(const std::string& text) const {
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) Fail(errno);
  int error = 0;
  const int reserved = ::posix_fallocate(fd, 0, static_cast<off_t>(text.size()));
  if (reserved != 0 && reserved != EOPNOTSUPP && reserved != EINVAL) error = reserved;
  if (error == 0) error = WriteAll(fd, text.data(), text.size());
  if (error == 0 && ::ftruncate(fd, static_cast<off_t>(text.size())) != 0) error = errno;
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) Fail(error);
}

// The replaced file, open, where a scope frees it aside and it is large
// enough for that; -1 otherwise. An O_PATH descriptor needs no permission to
// read the file.
int Replacement::HeldThroughRename() const {
  if (!exists_ || replaced_.st_size < kFreedAsideFrom) return -1;
  if (ReplacedFilesFreedAside::OnThisThread() == nullptr) return -1;
  return ::open(target_.c_str(), O_PATH | O_CLOEXEC);
}

void FreeKeptAside() {
  if (ReplacedFilesFreedAside* const scope = ReplacedFilesFreedAside::OnThisThread()) {
    scope->FreeKept();
  }
}

// After the rename the folder holds the new entry; flushing it makes the
// rename itself survive a power loss. Some file systems cannot flush a folder,
// which changes nothing about the outcome.
void SyncFolderOf(const std::string& path) {
  const std::string folder = FolderOf(path);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool CannotCreateBeside(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// Devices, pipes and FIFOs are written in place: at the commit, as the text
// comes, or from memory.
void Replacement::Stage(const TextProducer& produce, bool keep_stream) {
  Open();
  if (way_ == Way::kStream && keep_stream) {
    stream_ = &produce;
    return;
  }
  produce([this](const std::string& piece) { Write(piece); });
  Close();
}

void Replacement::Open() {
  // The file system would see only the part before a NUL: another file.
  if (path_.find('\0') != std::string::npos) Fail(EINVAL);
  // What the kernel reaches through the path decides first: a device, a pipe
  // or a FIFO is written in place. Its chain of links need not end in a name
  // that can be opened (/dev/stdout leads to /proc/self/fd/1, which reads
  // back as "pipe:[N]").
  struct stat reached {};
  if (::stat(path_.c_str(), &reached) == 0) {
    if (S_ISDIR(reached.st_mode)) Fail(EISDIR);
    // Writing over a file that is being read would destroy it.
    const FileIdentity identity{reached.st_dev, reached.st_ino};
    if (std::find(inputs_.begin(), inputs_.end(), identity) != inputs_.end()) {
      Fail("the output is also an input");
    }
    if (!S_ISREG(reached.st_mode)) {
      way_ = Way::kStream;
      return;
    }
  }
  target_ = WriteTarget();
  struct stat status {};
  exists_ = ::stat(target_.c_str(), &status) == 0;
  if (exists_) seen_ = status;
  if (exists_ && S_ISDIR(status.st_mode)) Fail(EISDIR);
  if (exists_ && !S_ISREG(status.st_mode)) {
    way_ = Way::kStream;
    return;
  }
  // The rename needs only the folder's permission; a file that the caller may
  // not write is refused as opening it for writing would be.
  if (exists_ && ::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) {
    Fail(errno);
  }
  // A replacement stays private until it carries the replaced file's owner
  // and permissions: what others may not read in the old file they cannot
  // read in the temporary one either.
  std::string temp_path;
  const int fd = CreateUniqueSibling(target_, exists_ ? 0600 : 0666, temp_path);
  if (fd < 0) {
    if (exists_ && CannotCreateBeside(errno)) {
      way_ = Way::kInPlace;
      return;
    }
    Fail(errno);
  }
  fd_ = fd;
  temp_path_ = temp_path;
  if (exists_) replaced_ = status;
  way_ = Way::kRename;
}

void Replacement::Write(const std::string& piece) {
  if (way_ != Way::kRename) {
    text_ += piece;
  } else {
    WritePiece(fd_, piece);
  }
}

// A failed write (a full disk) ends the text at once: what would follow it
// could not be kept either.
void Replacement::WritePiece(int fd, const std::string& piece) const {
  if (const int error = WriteAll(fd, piece.data(), piece.size()); error != 0) Fail(error);
}

void Replacement::Close() {
  if (way_ != Way::kRename) return;
  int error = 0;
  if (exists_) TakeOwnerAndPermissions(fd_, replaced_);
  // The new contents reach the disk before the rename makes them the file's.
  if (::fsync(fd_) != 0) error = errno;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) Fail(error);
}

// A program that takes no lock (or an older build) may have put a file of its
// own at the target meanwhile; renaming over it would lose it unseen.
void Replacement::CheckUnchanged() const {
  if (way_ == Way::kStream) return;
  struct stat now {};
  const bool exists = ::stat(target_.c_str(), &now) == 0;
  if (exists == exists_ && (!exists || SameVersion(now, seen_))) return;
  Fail("another program changed it while this one was writing it; it is left as that one made it");
}

void Replacement::Commit() {
  if (way_ == Way::kStream) {
    if (stream_ != nullptr) return ProduceInPlace(*stream_);
    return ProduceInPlace([this](const TextSink& write) { write(text_); });
  }
  if (way_ == Way::kInPlace) return WriteInPlace(text_);
  const int held = HeldThroughRename();
  if (::rename(temp_path_.c_str(), target_.c_str()) == 0) {
    temp_path_.clear();
    if (held >= 0) ReplacedFilesFreedAside::OnThisThread()->Keep(held);
    SyncFolderOf(target_);
    return;
  }
  const int error = errno;
  if (held >= 0) ::close(held);
  if (error == EBUSY && exists_) {
    CopyInPlace(temp_path_);
    return;
  }
  Fail(error);
}

// The paths of the replaced files, for a message.
std::string Listed(const std::vector<std::unique_ptr<Replacement>>& replacements,
                   std::size_t count) {
  std::string listed;
  for (std::size_t i = 0; i < count; ++i) {
    listed += (i == 0 ? "" : ", ") + PrintablePath(replacements[i]->path());
  }
  return listed;
}

bool FileSystemKeepsNoLocks(int error) {
  return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL;
}

// The locked descriptor of the output set whose first output is
// `first_output`, and in `lock_path` the lock file that this writer removes
// at the end; -1 where no lock is taken. A failure that the replacement meets
// too (a missing folder) is left to it, which names it as it names others.
int LockOutputSet(const std::string& first_output, const std::string& message_prefix,
                  std::string& lock_path) {
  struct stat reached {};
  if (first_output.find('\0') != std::string::npos) return -1;
  if (::stat(first_output.c_str(), &reached) == 0 && !S_ISREG(reached.st_mode)) return -1;
  int error = 0;
  const std::string target = FollowedLinks(first_output, error);
  if (error != 0) return -1;
  const std::string candidate = SiblingName(target, ".lock");
  // A writer that got the lock on a lock file that its holder removed
  // meanwhile takes the new one; a few rounds settle it.
  for (int attempt = 0; attempt < 100; ++attempt) {
    bool own_file = true;
    int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && CannotCreateBeside(errno)) {
      own_file = false;
      fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int refused = errno;
      ::close(fd);
      if (refused == EINTR) continue;
      if (FileSystemKeepsNoLocks(refused)) return -1;
      const std::string reason = refused == EWOULDBLOCK
                                     ? "another writer is writing it now (it holds " +
                                           PrintablePath(own_file ? candidate : target) + ")"
                                     : std::string(std::strerror(refused));
      throw WriteError(message_prefix + PrintablePath(first_output) + ": " + reason, first_output,
                       reason, refused);
    }
    if (!own_file) return fd;
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && ::lstat(candidate.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      lock_path = candidate;
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

}  // namespace

OutputSetLock::OutputSetLock(const std::string& first_output, const std::string& message_prefix) {
  HeldSetSlot* const slot = HeldSetOfThread::FindOrMake();
  if (slot == nullptr) throw std::bad_alloc();
  if (slot->lock != nullptr) return;  // this thread writes a set already
  HandleForks();
  fd_ = LockOutputSet(first_output, message_prefix, lock_path_);
  if (fd_ >= 0) {
    HeldLocks& held = TheHeldLocks();
    const std::lock_guard<std::mutex> guard(held.mutex);
    try {
      held.locks.push_back(this);
    } catch (...) {
      ForgetInForkedChild();  // closes without removing: the next writer takes it over
      throw;
    }
  }
  slot->lock = this;
  registered_ = true;
}

void OutputSetLock::ForgetInForkedChild() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  lock_path_.clear();
}

OutputSetLock::~OutputSetLock() {
  if (registered_) HeldSetOfThread::Find()->lock = nullptr;
  if (fd_ < 0) return;
  {
    HeldLocks& held = TheHeldLocks();
    const std::lock_guard<std::mutex> guard(held.mutex);
    held.locks.erase(std::find(held.locks.begin(), held.locks.end(), this));
  }
  // Removed while it is still held: a writer that opened it meanwhile finds,
  // once it has the lock, that the name is gone, and takes a new file. A
  // file of that name that holds anything is someone's own, and stays.
  struct stat held {};
  if (!lock_path_.empty() && ::fstat(fd_, &held) == 0 && held.st_size == 0) {
    ::unlink(lock_path_.c_str());
  }
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  struct stat status {};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &status) != 0) {
    return std::nullopt;
  }
  return FileIdentity{status.st_dev, status.st_ino};
}

void ReplaceFileContents(const std::string& path, const TextProducer& produce,
                         const std::string& message_prefix,
                         const std::vector<FileIdentity>& inputs) {
  const OutputSetLock lock(path, message_prefix);
  Replacement replacement(path, message_prefix, inputs);
  replacement.Stage(produce, true);
  replacement.CheckUnchanged();
  replacement.Commit();
  FreeKeptAside();
}

void ReplaceFilesTogether(const std::vector<std::string>& paths, const TextsProducer& produce,
                          const std::string& message_prefix,
                          const std::vector<FileIdentity>& inputs) {
  // Each output's path is looked at once; an earlier one of the same name or
  // file is found by lookup, not by going through them all again.
  std::unordered_map<std::string, std::size_t> first_of_path;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> first_of_file;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::size_t earlier = first_of_path.emplace(paths[i], i).first->second;
    if (const std::optional<FileIdentity> identity = IdentityOf(paths[i])) {
      const auto file = first_of_file.emplace(std::make_pair(identity->device, identity->inode), i);
      earlier = std::min(earlier, file.first->second);
    }
    if (earlier != i) {
      throw std::runtime_error(message_prefix + PrintablePath(paths[i]) + ": the same file as " +
                               PrintablePath(paths[earlier]));
    }
  }
  std::optional<OutputSetLock> lock;
  if (!paths.empty()) lock.emplace(paths.front(), message_prefix);
  std::vector<std::unique_ptr<Replacement>> replacements;
  replacements.reserve(paths.size());
  std::vector<TextSink> writes;
  writes.reserve(paths.size());
  for (const std::string& path : paths) {
    replacements.push_back(std::make_unique<Replacement>(path, message_prefix, inputs));
    Replacement& replacement = *replacements.back();
    replacement.Open();
    writes.push_back([&replacement](const std::string& piece) { replacement.Write(piece); });
  }
  produce(writes);
  for (const std::unique_ptr<Replacement>& replacement : replacements) replacement->Close();
  for (const std::unique_ptr<Replacement>& replacement : replacements) {
    replacement->CheckUnchanged();
  }
  for (std::size_t i = 0; i < replacements.size(); ++i) {
    try {
      replacements[i]->Commit();
    } catch (const std::runtime_error& error) {
      if (i == 0) throw;
      throw std::runtime_error(std::string(error.what()) +
                               " (replaced already: " + Listed(replacements, i) + ")");
    }
  }
  FreeKeptAside();
}

void ReplaceFilesTogether(const std::vector<PendingReplacement>& files,
                          const std::string& message_prefix,
                          const std::vector<FileIdentity>& inputs) {
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const PendingReplacement& file : files) paths.push_back(file.path);
  ReplaceFilesTogether(
      paths,
      [&files](const std::vector<TextSink>& writes) {
        for (std::size_t i = 0; i < files.size(); ++i) files[i].produce(writes[i]);
      },
      message_prefix, inputs);
}

ReplacedFilesFreedAside::ReplacedFilesFreedAside() {
  if (FreedAsideSlot* const slot = FreedAsideOfThread::FindOrMake()) {
    outer_ = slot->scope;
    slot->scope = this;
    registered_ = true;
  }
}

ReplacedFilesFreedAside* ReplacedFilesFreedAside::OnThisThread() {
  const FreedAsideSlot* const slot = FreedAsideOfThread::Find();
  return slot == nullptr ? nullptr : slot->scope;
}

void ReplacedFilesFreedAside::Keep(int fd) noexcept {
  try {
    kept_.push_back(fd);
  } catch (...) {
    ::close(fd);
  }
}

void ReplacedFilesFreedAside::FreeKept() {
  if (kept_.empty()) return;
  WaitForCloser();
  closing_.swap(kept_);
  try {
    const quorin::core::SignalsBlockedForNewThreads signals_blocked;
    closer_ = std::thread([this] { CloseAll(closing_); });
  } catch (const std::system_error&) {
    CloseAll(closing_);
  }
}

void ReplacedFilesFreedAside::WaitForCloser() {
  if (closer_.joinable()) closer_.join();
}

void ReplacedFilesFreedAside::Finish() {
  if (finished_) return;
  finished_ = true;
  WaitForCloser();
  CloseAll(kept_);
  if (registered_) FreedAsideOfThread::Find()->scope = outer_;
}

}  // namespace quorin::files
