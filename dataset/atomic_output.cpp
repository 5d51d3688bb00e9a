/*
 * Resolves a symbolic link to the file it names, streams the producer's pieces into a uniquely
 * named temporary file beside that file and renames it into place. System failures travel as errno
 * values and end in one exception with the path that the caller gave. The target stays untouched
 * until the rename.
 */
#include "dataset/atomic_output.h"

#include <cerrno>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorin::dataset {
namespace {

[[noreturn]] void ThrowWriteError(const std::string& path, int error) {
  throw std::runtime_error("Cannot write " + path + ": " + std::strerror(error));
}

int WriteAll(int fd, const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      // A signal that came before any byte was written is no failure; a short write goes on from
      // where it stopped.
      if (errno == EINTR) continue;
      return errno;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return 0;
}

// O_EXCL on a name of our own: two builds into one folder never share a
// temporary file.
int CreateTemporarySibling(const std::string& target, std::string& temp_path) {
  static std::atomic_uint counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp_path = target + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(counter++);
    const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// A symbolic link keeps pointing at the data set: the file that it names is
// replaced, not the link.
std::string ResolvedTarget(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string target = resolved;
  std::free(resolved);
  return target;
}

}  // namespace

void ReplaceFileAtomically(const std::string& output_path, const TextProducer& produce) {
  const std::string path = ResolvedTarget(output_path);
  struct stat status {};
  const bool exists = ::stat(path.c_str(), &status) == 0;
  if (exists && S_ISDIR(status.st_mode)) ThrowWriteError(output_path, EISDIR);
  std::string temp_path;
  const int fd = CreateTemporarySibling(path, temp_path);
  if (fd < 0) ThrowWriteError(output_path, errno);
  int error = 0;
  try {
    produce([&](const std::string& piece) {
      // After the first failure later pieces are dropped, though the producer still runs to its
      // end.
      if (error == 0) error = WriteAll(fd, piece);
    });
  } catch (...) {
    ::close(fd);
    ::unlink(temp_path.c_str());
    throw;
  }
  // The temporary file got its mode from 0666 and the umask, so an existing target's permission
  // bits are carried over.
  if (error == 0 && exists) ::fchmod(fd, status.st_mode & 07777);
  // close can report a delayed write error, so it comes before the rename; an earlier error wins.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp_path.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp_path.c_str());
    ThrowWriteError(output_path, error);
  }
}

}  // namespace quorin::dataset
