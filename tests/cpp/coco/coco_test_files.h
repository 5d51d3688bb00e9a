#pragma once

// The conversion as the tests that inspect what lands on disk run it.

#include <iostream>
#include <string>

#include "coco/coco_export.h"
#include "test_support.h"

namespace quorin::testing {

// GenerateCOCOJson without the loaded path on standard output, which would
// only clutter the test log.
inline void ConvertQuietly(const std::string& xml_path, const std::string& output_path) {
  StreamCapture out(std::cout);
  StreamCapture err(std::cerr);
  GenerateCOCOJson(xml_path, output_path);
}

}  // namespace quorin::testing
