#pragma once

// The COCO data set builder: many annotation files become one COCO data set
// (one image per file, categories and annotation ids shared by the whole set,
// every area shape as a single polygon) that training tools can load.
//
// Files are read on several threads at once, a few files per thread ahead of
// the text, but every result is assembled in input order, so the output bytes
// depend only on the inputs and the options, never on the number of threads.
// The text is written as the files come: memory holds a few files at a time
// and, of every file, only what its image entry needs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/export.h"

// Where one annotation file's image is and how the data set names it, known
// from the paths alone, before the file is read.
//
// The worker that reads the file applies it to the image that <FileName>
// names, by this one rule. With `base` the last path component of the
// <FileName> text (ImageBaseName; a file whose base is empty names no image
// and is bad input), the image is image_folder/base, its "file_name"
// image_prefix/base (which must be UTF-8, or the file is bad input) and its
// path in the output trees tree_prefix/base; '/' joins them unless the
// folder is empty or ends with one. annotation_file and group go in as they
// are given, a text that is not UTF-8 with its bytes escaped.
struct FilePlacement {
  // The folder in which the image is looked for (for check_image).
  std::string image_folder;
  // The image's folder relative to the image root, with '/' separators;
  // empty for the root itself.
  std::string image_prefix;
  // The annotation file's path relative to the image root, written as the
  // image's "annotation_file".
  std::string annotation_file;
  // The output that the file goes into, an index of the output paths.
  std::size_t split = 0;
  // The group of files that it belongs to, written as the image's "group";
  // empty for none.
  std::string group;
  // The image's folder in the output trees (YOLO, label masks): the
  // annotation file's folders below its input folder, '/' between them,
  // never "." or "..".
  std::string tree_prefix{};
};

// A value that the image check adds to the image's entry: a text, a whole
// number, a number or an array of numbers.
using ImageValue = std::variant<std::string, std::int64_t, double, std::vector<double>>;

struct ImageMember {
  std::string key;
  ImageValue value;
};

// What the check of one image found.
struct ImageVerdict {
  ImageVerdict() = default;
  // Only a reason: the image does not fit (or, when empty, it does).
  ImageVerdict(std::string why) : reason(std::move(why)) {}  // NOLINT(google-explicit-constructor)

  // Why the image does not fit an annotation of this width and height; empty
  // when it does.
  std::string reason;
  // The image that the entry names instead (a converted copy), relative to
  // the image root with '/' separators; empty keeps file_name as placed.
  std::string file_name;
  // Members of the image's entry after "date_captured", in this order.
  std::vector<ImageMember> members;
  // The area of one pixel in square millimetres where the image gives its
  // pixel spacing, else 0; with it every annotation of the file carries
  // "area_mm2" after "area".
  double pixel_area_mm2 = 0;

  // The "pixel_spacing" member ([row, column] in mm) where the check gave
  // one, else null: the one value that every output takes the spacing from.
  const std::vector<double>* PixelSpacing() const;
};

// What the image at `image_path` is, for an annotation of this width and height.
using ImageCheck = std::function<ImageVerdict(const std::string& image_path, std::int64_t width,
                                              std::int64_t height)>;

struct CocoDatasetOptions {
  // Threads that read files, at most 1024; 0 takes one per hardware thread.
  unsigned workers = 0;
  // Bytes that the files being read and those read ahead of the writing may
  // take together; 0 takes an eighth of the machine's memory. A file that
  // needs more than the budget is read alone.
  std::size_t memory_budget = 0;
  // With pin_categories, exactly these names in this order are the
  // categories, and a shape with any other label is bad input. Otherwise the
  // categories are every label name in the order first seen across the files.
  bool pin_categories = false;
  std::vector<std::string> categories;
  // With pin_categories: a shape with another label is dropped and counted
  // instead of making its file bad input.
  bool ignore_unknown = false;
  // Label -> category, applied before the categories are found or checked:
  // several labels may name one category; an empty category drops the
  // label's shapes (counted in the report). Other labels stay as they are.
  std::map<std::string, std::string> label_map;
  // None, or one per file. Without them, file_name is the <FileName> text as
  // it is and images carry no "annotation_file"; with them, two files whose
  // file_name is the same make the later one bad input.
  std::vector<FilePlacement> placements;
  // With placements, called for each usable file's image, in input order on
  // the calling thread as each file's turn comes; a reason makes the file bad
  // input. An exception thrown from it stops the build.
  ImageCheck check_image;
  // Called on the calling thread once every file has been taken, before the
  // text is finished (work that the image checks started ends there). An
  // exception thrown from it stops the build, leaving the outputs as they were.
  std::function<void()> images_finished;
  // Polygons that reach outside the image are cut to it; the box and the
  // area are those of the cut polygon.
  bool clip = false;
  // Leave bad files out and list them in the report instead of stopping.
  bool skip_bad = false;
  // Indent of the JSON text, at most 16; negative gives the compact form.
  int indent = -1;
  // The creation stamp of "info"; empty takes today's local date. A fixed
  // stamp makes two builds of the same inputs byte for byte identical.
  std::string date_created;
  // Called on the calling thread, not on the workers, with the number of files
  // finished so far, a few times a second and once at the end. An exception
  // thrown from it stops the workers and leaves the build with that exception.
  std::function<void(std::size_t done, std::size_t total)> progress;
  // Asked from any thread, between files and between pieces of the text;
  // true stops the build (std::runtime_error "the build was cancelled"),
  // leaving the output as it was.
  std::function<bool()> cancelled;
};

// What one build writes beside, or in place of, the COCO data set.
struct DatasetOutputs {
  // Names of OutputFormats: "coco", "yolo", "masks"; each once.
  std::vector<std::string> formats{"coco"};
  // With "coco": its files, one per split.
  std::vector<std::string> coco_paths;
  // With "yolo" or "masks": the folder of their trees.
  std::string folder;
  // One name per split, the folders of the trees below their format's own.
  std::vector<std::string> split_names;
  // The folder that a converted image's name (ImageVerdict::file_name) is
  // relative to: the YOLO tree links the converted image there.
  std::string image_root;
  // YOLO: "detect" (class cx cy w h) or "segment" (class and outline).
  std::string yolo_task = "detect";
  // Masks: besides each semantic mask, a 16-bit mask of shape numbers.
  bool instance_masks = false;
  // Masks: each semantic mask also as a NIfTI-1 image (.nii.gz), one slice.
  bool nifti_masks = false;
  // Keep in the report what a page of the data set draws (CocoDatasetReport::gallery).
  bool gallery = false;
};

// What a page of the data set draws of one shape and of one image: the
// values of their COCO entries.
struct GalleryShape {
  int category_id = 0;
  std::string kind;
  std::string index;
  std::string description;
  std::vector<double> polygon;
  std::array<double, 4> bbox{};
  double area = 0;
  double area_mm2 = 0;  // 0 where the image gives no pixel spacing
};

struct GalleryImage {
  std::size_t split = 0;
  std::size_t id = 0;
  std::string file_name;
  std::string annotation_file;
  std::int64_t width = 0;
  std::int64_t height = 0;
  // The image's "pixel_spacing" where the image check gave one.
  std::vector<double> pixel_spacing;
  std::vector<GalleryShape> shapes;
};

struct SkippedFile {
  std::string path;
  std::string reason;
  // Where a file that is not well-formed XML goes wrong, from 1; 0 for
  // every other reason.
  std::size_t line = 0;
  std::size_t column = 0;
};

// A shape that went in changed, or was left out, for its geometry.
struct DatasetWarning {
  std::string path;
  std::string message;  // names the kind and the Index
};

using CategoryCounts = std::vector<std::pair<std::string, std::size_t>>;

struct SplitCounts {
  std::size_t images = 0;
  std::size_t annotations = 0;
  CategoryCounts per_category;  // every category, in category order
};

struct CocoDatasetReport {
  std::size_t files = 0;
  std::size_t images = 0;
  std::size_t annotations = 0;
  std::size_t categories = 0;
  std::vector<SkippedFile> skipped;
  // Annotations that have no place in a COCO segmentation, by element name.
  std::map<std::string, std::size_t> left_out;
  // Shapes left out for their label (the label map, or ignore_unknown), by label.
  std::map<std::string, std::size_t> dropped;
  // In input order.
  std::vector<DatasetWarning> warnings;
  CategoryCounts per_category;  // every category, in category order
  // Per category, the LabelColor ("#rrggbb") that every label list entry of
  // its labels that gives a colour gives; a category whose entries disagree
  // or give none is not in it.
  std::map<std::string, std::string> category_colors;
  std::vector<SplitCounts> splits;  // one per output
  // Threads that read the files: fewer than asked for when the system
  // refused to start more.
  std::size_t workers = 0;
  // Every output written, files and folders, format by format.
  std::vector<std::string> written;
  // Images that an output tree refers to, (image, where its link goes), for
  // the caller to link or copy: the file writer writes no links.
  std::vector<std::pair<std::string, std::string>> image_links;
  // Shapes that an output could not hold, by format (a YOLO outline needs
  // three points): as left_out, counted once per format.
  std::map<std::string, std::size_t> not_written;
  // With DatasetOutputs::gallery, every image in input order.
  std::vector<GalleryImage> gallery;
};

// A file that cannot go into the data set: it does not load, lacks the user
// section, has no whole-number width or height, or holds a bad shape. Its
// text is "path: reason", or "path:line:column: reason" for a file that is
// not well-formed XML.
class QUORIN_API CocoDatasetInputError : public std::runtime_error {
 public:
  CocoDatasetInputError(const std::string& path, const std::string& reason, std::size_t line = 0,
                        std::size_t column = 0);
  const std::string& path() const noexcept { return path_; }
  const std::string& reason() const noexcept { return reason_; }
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }

 private:
  std::string path_;
  std::string reason_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

// The last path component of a <FileName> text, '/' and '\\' both being
// separators; empty when that is empty, "." or "..".
QUORIN_API std::string ImageBaseName(const std::string& file_name);

// The annotation files that `inputs` name, in order: a file as it is, a
// folder as every *.xml file below it, in byte order of their paths. Throws
// CocoDatasetInputError for an input that does not exist or holds a NUL, a
// folder without any .xml file and a folder (or subfolder) that cannot be
// read, naming that folder.
QUORIN_API std::vector<std::string> ListAnnotationFiles(const std::vector<std::string>& inputs);

// The same listing, but a subfolder that cannot be read is listed with its
// reason instead of failing, and its siblings are still searched.
struct AnnotationFiles {
  std::vector<std::string> files;
  std::vector<SkippedFile> unreadable;
  // Per input, in order: whether it is a folder, and how many of `files` it
  // gave (the files of each input follow those of the one before).
  struct Origin {
    bool folder = false;
    std::size_t files = 0;
  };
  std::vector<Origin> origins;
};
QUORIN_API AnnotationFiles FindAnnotationFiles(const std::vector<std::string>& inputs);

// The data set of `files` as JSON text. Throws CocoDatasetInputError for the
// first bad file in input order unless options.skip_bad is set.
QUORIN_API std::string BuildCocoDatasetText(const std::vector<std::string>& files,
                                            const CocoDatasetOptions& options,
                                            CocoDatasetReport& report);

// Builds the data set and replaces `output_path` with it in one step: the text
// goes to a new file in the same folder, which is renamed over the target, so
// a failed build leaves the target as it was. Throws std::runtime_error when
// the output cannot be written.
QUORIN_API CocoDatasetReport WriteCocoDataset(const std::vector<std::string>& files,
                                              const std::string& output_path,
                                              const CocoDatasetOptions& options);

// The same with one output per split: each file goes into the output that
// its placement names (all into the first without placements), every output
// a complete data set with the same categories; image and annotation ids are
// those of the whole set. Every output is written to a new file first; only
// when all are written are they renamed over their targets, one after the
// other. Should a rename fail, the outputs before it are already replaced,
// the error names them, and the others are left as they were.
QUORIN_API CocoDatasetReport WriteCocoDatasetSplits(const std::vector<std::string>& files,
                                                    const std::vector<std::string>& output_paths,
                                                    const CocoDatasetOptions& options);

// Every format of `outputs` from one read of the files. The JSON outputs are
// replaced together at the end, as WriteCocoDatasetSplits replaces them;
// each file of a tree is replaced in one step as its turn comes, so a failed
// build leaves every file whole but the tree may hold the files before the
// failure. The tree formats need placements.
QUORIN_API CocoDatasetReport WriteDataset(const std::vector<std::string>& files,
                                          const DatasetOutputs& outputs,
                                          const CocoDatasetOptions& options);
