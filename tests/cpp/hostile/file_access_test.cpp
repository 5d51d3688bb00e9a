// Entity definitions that point outside the file are never followed: while
// a document with external entities is loaded and read, the one file that
// the process opens is the document itself.

#include <dlfcn.h>
#include <fcntl.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coco/coco_export.h"
#include "coco/coco_test_files.h"
#include "reading/annotation_reading.h"
#include "test_support.h"

namespace {

bool recording = false;
std::vector<std::string> opened_files;

void Record(const char* path) {
  if (recording) {
    recording = false;  // the vector may allocate, and allocation must not recurse here
    opened_files.emplace_back(path);
    recording = true;
  }
}

}  // namespace

// Replace the C library's fopen and open for the whole program, the XML
// library included, and pass every call on. Files opened for writing (the
// COCO output) and folders (opened to flush them) are not reads and are not
// recorded.
extern "C" FILE* fopen(const char* path, const char* mode) {
  using Fopen = FILE* (*)(const char*, const char*);
  static const auto real_fopen = reinterpret_cast<Fopen>(::dlsym(RTLD_NEXT, "fopen"));
  if (mode[0] == 'r') Record(path);
  return real_fopen(path, mode);
}

extern "C" int open(const char* path, int flags, ...) {
  using Open = int (*)(const char*, int, ...);
  static const auto real_open = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "open"));
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0) {
    va_list arguments;
    va_start(arguments, flags);
    mode = static_cast<mode_t>(va_arg(arguments, int));
    va_end(arguments);
  }
  if ((flags & O_ACCMODE) == O_RDONLY && (flags & O_DIRECTORY) == 0) Record(path);
  return real_open(path, flags, mode);
}

namespace {

using quorin::testing::ScratchFolder;
using quorin::testing::StreamCapture;

TEST(ExternalEntityTest, LoadingOpensTheDocumentAndNothingElse) {
  ScratchFolder folder;
  const std::string secret = folder.Xml("<Secret>do not read</Secret>", "secret.xml");
  const std::string xml = folder.Xml(
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE Root [\n"
      "  <!ENTITY secret SYSTEM \"file://" +
      secret +
      "\">\n"
      "  <!ENTITY relative SYSTEM \"secret.xml\">\n"
      "  <!ENTITY % parameter SYSTEM \"file://" +
      secret +
      "\"> %parameter;\n"
      "]>\n"
      "<Root><User Time=\"&secret;\"/><LabelList><Label LabelType=\"&relative;\"/></LabelList>"
      "<Text Index=\"1\"><Content>&secret;&relative;</Content></Text></Root>");
  StreamCapture out(std::cout);
  // The first clock reading loads the time zone file; that is not the
  // document's doing.
  GetCurrentYear();

  opened_files.clear();
  recording = true;
  const AnnotationList texts = ParseTextAnnotations(xml);
  const AnnotationsByType all = GetAllAnnotations(xml);
  GenerateCOCOJson(xml, folder.File("out.json"));
  recording = false;

  EXPECT_EQ(opened_files, (std::vector<std::string>{xml, xml, xml}));
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].at("content"), "&secret;&relative;");
  EXPECT_EQ(all.at("Text"), texts);
  const std::string coco = quorin::testing::ReadBytes(folder.File("out.json"));
  EXPECT_NE(coco.find("\"name\": \"&relative;\""), std::string::npos);
  EXPECT_NE(coco.find("\"date_captured\": \"&secret;\""), std::string::npos);
  EXPECT_EQ(coco.find("do not read"), std::string::npos);
}

}  // namespace
