#pragma once

// Annotation files for the data set tests: a small writer for whole
// annotation files around a few shapes, and builds with a fixed date.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dataset/coco_dataset.h"
#include "test_support.h"

namespace quorin::testing {

// A complete annotation file: the image section, a user, the labels and the
// body (shapes and masks).
inline std::string AnnotationXml(const std::string& file_name, const std::string& labels,
                                 const std::string& body, const std::string& width = "640",
                                 const std::string& height = "480") {
  std::string label_list;
  std::string::size_type start = 0;
  while (start <= labels.size() && !labels.empty()) {
    std::string::size_type end = labels.find(',', start);
    if (end == std::string::npos) end = labels.size();
    label_list += "<Label LabelType=\"" + labels.substr(start, end - start) + "\"/>";
    start = end + 1;
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Annotation><ImageInformation><FileName>" +
         file_name + "</FileName><Width>" + width + "</Width><Height>" + height +
         "</Height></ImageInformation><User UserID=\"u\" Time=\"2026-01-02 "
         "03:04:05\"/><LabelList>" +
         label_list + "</LabelList>" + body + "</Annotation>";
}

// A polygon of area 6 with this label and Index.
inline std::string Triangle(const std::string& label, const std::string& index = "1") {
  return "<Polygon Index=\"" + index + "\" Label=\"" + label +
         "\"><Point>0,0</Point><Point>4,0</Point><Point>4,3</Point></Polygon>";
}

// Builds with a fixed creation date, so that whole texts can be compared.
inline CocoDatasetOptions FixedDateOptions() {
  CocoDatasetOptions options;
  options.date_created = "2026-12-01";
  return options;
}

inline nlohmann::ordered_json BuildJson(const std::vector<std::string>& files,
                                        const CocoDatasetOptions& options,
                                        CocoDatasetReport& report) {
  return nlohmann::ordered_json::parse(BuildCocoDatasetText(files, options, report));
}

}  // namespace quorin::testing
