#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "coco/coco_export.h"
#include "coco/coco_text.h"
#include "reading/annotation_reading.h"

namespace {

using nlohmann::ordered_json;

const char* const kDescription = "Copyright (c) Tamsorel. All rights reserved. Quorin XML in COCO format";
const char* const kContributor = "Tamsorel";
const char* const kVersion = "1.0";

std::string ValueOr(const AnnotationRecord& record, const char* key) {
  const auto found = record.find(key);
  return found == record.end() ? std::string() : found->second;
}

std::tm LocalTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

ordered_json InfoObject() {
  ordered_json info;
  info["description"] = kDescription;
  info["url"] = nullptr;
  info["year"] = GetCurrentYear();
  info["version"] = kVersion;
  info["contributor"] = kContributor;
  info["date_created"] = GetCurrentDateFormatted();
  return info;
}

ordered_json LicenseObject() {
  ordered_json license;
  license["id"] = nullptr;
  license["name"] = nullptr;
  license["url"] = nullptr;
  return license;
}

ordered_json ImageObject(const AnnotationRecord& image, const AnnotationRecord& user) {
  ordered_json entry;
  entry["id"] = 1;
  entry["height"] = ValueOr(image, "height");
  entry["width"] = ValueOr(image, "width");
  entry["file_name"] = ValueOr(image, "file_name");
  entry["license"] = nullptr;
  entry["flickr_url"] = nullptr;
  entry["coco_url"] = nullptr;
  entry["date_captured"] = ValueOr(user, "time");
  return entry;
}

// Starts the category table afresh, so that no label of an earlier file can
// resolve an annotation of this one.
ordered_json CategoriesFromLabels(const AnnotationList& labels) {
  CategoryIdTable.clear();
  ordered_json categories = ordered_json::array();
  int id = 1;
  for (const AnnotationRecord& label : labels) {
    const std::string name = ValueOr(label, "LabelType");
    ordered_json category;
    category["id"] = id;
    category["name"] = name;
    category["supercategory"] = "";
    categories.push_back(std::move(category));
    CategoryIdTable[name] = id;
    ++id;
  }
  return categories;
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

[[noreturn]] void ThrowWriteError(const std::string& path, int error) {
  throw std::runtime_error("Failed to write COCO file: " + PrintablePath(path) + ": " +
                           std::strerror(error));
}

// Returns 0 or the errno of the failed write.
int WriteAll(int fd, const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return 0;
}

// Devices, pipes and the like cannot be replaced by a rename; they are
// written in place.
void WriteInPlace(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) ThrowWriteError(path, errno);
  const int error = WriteAll(fd, text);
  if (error != 0) {
    ::close(fd);
    ThrowWriteError(path, error);
  }
  if (::close(fd) != 0) ThrowWriteError(path, errno);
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

int CreateUniqueSibling(const std::string& target, mode_t mode, std::string& temp_path) {
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp_path = SiblingName(target, ".tmp" + std::to_string(::getpid()) + "." +
                                        std::to_string(counter++));
    const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Where a write through `path` lands: the end of its chain of symbolic links,
// which need not exist yet. Replacing that file, and not the first link,
// keeps the links as a plain write through them would.
std::string WriteTarget(const std::string& path) {
  std::string target = path;
  // As many links as the kernel follows when it resolves a path.
  for (int links = 0; links <= 40; ++links) {
    struct stat status {};
    if (::lstat(target.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return target;
    char link[PATH_MAX];
    const ssize_t length = ::readlink(target.c_str(), link, sizeof link);
    if (length < 0) ThrowWriteError(path, errno);
    if (static_cast<std::size_t>(length) == sizeof link) ThrowWriteError(path, ENAMETOOLONG);
    const std::string destination(link, static_cast<std::size_t>(length));
    const std::size_t slash = target.rfind('/');
    // A relative link is relative to the folder that holds it.
    target = (!destination.empty() && destination.front() == '/') || slash == std::string::npos
                 ? destination
                 : target.substr(0, slash + 1) + destination;
  }
  ThrowWriteError(path, ELOOP);
}

// The replacement gets the replaced file's owner and group where the caller
// may give a file away (the superuser may), and its permission bits.
void TakeOwnerAndPermissions(int fd, const struct stat& replaced) {
  if (::fchown(fd, replaced.st_uid, replaced.st_gid) != 0) {
    // Anyone else's replacement stays theirs, as a newly created file would.
  }
  ::fchmod(fd, replaced.st_mode & 07777);
}

// The target holds either its old contents or the complete new text: the text
// goes to a new file in the same folder, which is then renamed over it.
void ReplaceFileContents(const std::string& path, const std::string& text) {
  // The file system would see only the part before a NUL: another file.
  if (path.find('\0') != std::string::npos) ThrowWriteError(path, EINVAL);
  const std::string target = WriteTarget(path);
  struct stat status {};
  const bool exists = ::stat(target.c_str(), &status) == 0;
  if (exists && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
    WriteInPlace(path, text);
    return;
  }
  // The rename needs only the folder's permission; a file that the caller may
  // not write is refused as opening it for writing would be.
  if (exists && S_ISREG(status.st_mode) &&
      ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
    ThrowWriteError(path, errno);
  }
  std::string temp_path;
  // A replacement stays private until it carries the replaced file's owner
  // and permissions: what others may not read in the old file they cannot
  // read in the temporary one either.
  const int fd = CreateUniqueSibling(target, exists ? 0600 : 0666, temp_path);
  if (fd < 0) ThrowWriteError(path, errno);
  int error = WriteAll(fd, text);
  if (error == 0 && exists) TakeOwnerAndPermissions(fd, status);
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp_path.c_str(), target.c_str()) == 0) return;
  const bool rename_refused = error == 0 && errno == EBUSY;
  if (error == 0) error = errno;
  ::unlink(temp_path.c_str());
  // A file mounted over the target's name (as containers mount single files)
  // cannot be renamed over; the complete text then goes into it in place.
  if (rename_refused && exists) {
    WriteInPlace(path, text);
    return;
  }
  ThrowWriteError(path, error);
}

}  // namespace

std::string GetCurrentYear() {
  return std::to_string(LocalTimeNow().tm_year + 1900);
}

std::string GetCurrentDateFormatted() {
  const std::tm local = LocalTimeNow();
  char buffer[11];
  std::strftime(buffer, sizeof buffer, "%Y/%m/%d", &local);
  return buffer;
}

ordered_json BuildCOCODocument(const pugi::xml_document& document) {
  const AnnotationRecord image = ParseImageInformation(document);
  const AnnotationRecord user = ParseUserInformation(document);
  const AnnotationList labels = ParseLabelList(document);

  ordered_json coco;
  coco["info"] = InfoObject();
  coco["license"] = LicenseObject();
  coco["images"] = ImageObject(image, user);
  coco["categories"] = CategoriesFromLabels(labels);
  coco["masks"] = GetMasks(document);
  coco["annotations"] = GetAnnotations(document);
  return coco;
}

// The text is written without building BuildCOCODocument's JSON tree: the
// same bytes at a fraction of the time and memory.
void GenerateCOCOJson(const std::string& xml_path, const std::string& output_path) {
  ReplaceFileContents(output_path, quorin::coco::COCOFileText(xml_path));
}
