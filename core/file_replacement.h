#pragma once

// Internal: replacing an output file all at once. The text goes to a new file
// in the same folder, which is then renamed over the target, so the target
// holds either its old contents or the whole new text, never a part of it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorin::files {

using TextSink = std::function<void(const std::string& piece)>;
using TextProducer = std::function<void(const TextSink& write)>;
// Writes several texts side by side, writes[i] taking the pieces of the i-th.
using TextsProducer = std::function<void(const std::vector<TextSink>& writes)>;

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

// Replaces the file at `path` with what `produce` writes, piece by piece. A
// failure throws std::runtime_error with `message_prefix`, the path and the
// system's reason, and leaves the old file as it was; an exception from
// `produce` passes through, likewise leaving it. An output that is one of
// `inputs` (the files that the text is made from) is refused.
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
// `inputs`, are refused before anything is written.
void ReplaceFilesTogether(const std::vector<PendingReplacement>& files,
                          const std::string& message_prefix,
                          const std::vector<FileIdentity>& inputs = {});

// The same, with the texts of `paths` written side by side by one producer:
// every target is checked and readied before `produce` runs.
void ReplaceFilesTogether(const std::vector<std::string>& paths, const TextsProducer& produce,
                          const std::string& message_prefix,
                          const std::vector<FileIdentity>& inputs = {});

}  // namespace quorin::files
