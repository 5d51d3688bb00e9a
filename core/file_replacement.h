#pragma once

// Internal: replacing an output file all at once. The text goes to a new file
// in the same folder, which is then renamed over the target, so the target
// holds either its old contents or the whole new text, never a part of it.

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorin::files {

using TextSink = std::function<void(const std::string& piece)>;
using TextProducer = std::function<void(const TextSink& write)>;
// Writes several texts side by side, writes[i] taking the pieces of the i-th.
using TextsProducer = std::function<void(const std::vector<TextSink>& writes)>;

// A write that failed. The message is the caller's prefix, the path and the
// reason; `error_number` is the system's error where the reason is one, else 0.
class WriteError : public std::runtime_error {
 public:
  WriteError(const std::string& message, std::string path, std::string reason, int error_number)
      : std::runtime_error(message),
        path_(std::move(path)),
        reason_(std::move(reason)),
        error_number_(error_number) {}
  const std::string& path() const noexcept { return path_; }
  const std::string& reason() const noexcept { return reason_; }
  int error_number() const noexcept { return error_number_; }

 private:
  std::string path_;
  std::string reason_;
  int error_number_;
};

// Which file a path reaches, links followed: the same identity is the same
// file under any name.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode;
  }
};

// The identity of the file at `path`; none where nothing is there.
std::optional<FileIdentity> IdentityOf(const std::string& path);

// The files of one output set (a data set's splits and its report page) are
// written by one writer at a time: it holds an exclusive flock on a lock file
// beside the first output (`train.json` gives `train.json.lock`), from before
// its first new file is made until its last one is renamed into place, and
// removes the lock file as it lets go. Another writer that asks for a held
// lock does not wait: it fails at once (WriteError, before it has made or
// read anything), so that two builds of one set with different options never
// both claim to have written it. Where the folder takes no new file, the
// first output itself carries the lock; a device or a pipe, and a file system
// without locks, take none.
//
// One lock lives on the thread that takes it; while it does, every
// replacement on that thread belongs to its set and takes no lock of its own.
class OutputSetLock {
 public:
  OutputSetLock(const std::string& first_output, const std::string& message_prefix);
  ~OutputSetLock();
  OutputSetLock(const OutputSetLock&) = delete;
  OutputSetLock& operator=(const OutputSetLock&) = delete;

  // For the fork handler: a forked child closes its copy of the lock's
  // descriptor, so that it neither holds the set nor lets go of it for the
  // parent, and takes a lock of its own when it writes.
  void ForgetInForkedChild() noexcept;

 private:
  int fd_ = -1;
  std::string lock_path_;  // removed at the end; empty when the output carries the lock
  bool registered_ = false;
};

// Replaces the file at `path` with what `produce` writes, piece by piece. A
// failure throws WriteError (a std::runtime_error) with `message_prefix`, the path and the
// system's reason, and leaves the old file as it was; an exception from
// `produce` passes through, likewise leaving it. An output that is one of
// `inputs` (the files that the text is made from) is refused. A target that
// another program replaced after this replacement began is left as that one
// wrote it, and the replacement fails. The output set lock of `path` is held
// throughout, unless the thread holds one already.
void ReplaceFileContents(const std::string& path, const TextProducer& produce,
                         const std::string& message_prefix,
                         const std::vector<FileIdentity>& inputs = {});

struct PendingReplacement {
  std::string path;
  TextProducer produce;
};

// Replaces several files together, as far as a file system allows: first
// every new text is written whole (to a new file beside its target, or into
// memory for a target that is written in place), and a failure there leaves
// every target as it was; then they are put in place one after the other. A
// failure in that second step (a rename refused) leaves the targets before
// it replaced and the others as they were; its message names the replaced
// ones. Two paths that reach one file, and an output that is one of
// `inputs`, are refused before anything is written; so is a target that
// another program replaced while the texts were written, before any rename.
// The set's lock is the first path's, unless the thread holds one already.
void ReplaceFilesTogether(const std::vector<PendingReplacement>& files,
                          const std::string& message_prefix,
                          const std::vector<FileIdentity>& inputs = {});

// The same, with the texts of `paths` written side by side by one producer:
// every target is checked and readied before `produce` runs.
void ReplaceFilesTogether(const std::vector<std::string>& paths, const TextsProducer& produce,
                          const std::string& message_prefix,
                          const std::vector<FileIdentity>& inputs = {});

// While one lives on a thread, a large file that this thread's replacements
// rename a new text over is freed off the thread. The rename itself would
// give its pages back (milliseconds for tens of megabytes), so the old file is
// kept open through the rename and closed by a thread of its own once the
// replacement is done; the caller's own work meanwhile (turning a report into
// Python objects) overlaps with it. Finish, or the end of the object, waits
// for that thread; no file is held open past it. A scope belongs to the
// thread that made it and ends there.
class ReplacedFilesFreedAside {
 public:
  ReplacedFilesFreedAside();
  ~ReplacedFilesFreedAside() { Finish(); }
  ReplacedFilesFreedAside(const ReplacedFilesFreedAside&) = delete;
  ReplacedFilesFreedAside& operator=(const ReplacedFilesFreedAside&) = delete;

  void Finish();

  // For the replacements: the scope open on this thread, or nullptr.
  static ReplacedFilesFreedAside* OnThisThread();
  // Keeps `fd`, open on a replaced file, until it is freed aside.
  void Keep(int fd) noexcept;
  // Starts closing what is kept, on a thread of its own where one can start.
  void FreeKept();

 private:
  void WaitForCloser();

  bool registered_ = false;
  bool finished_ = false;
  ReplacedFilesFreedAside* outer_ = nullptr;  // the scope this one is inside
  std::vector<int> kept_;
  std::vector<int> closing_;  // the closer's, until it is joined
  std::thread closer_;
};

}  // namespace quorin::files
