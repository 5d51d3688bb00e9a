#pragma once

// Internal: the Make function of each output format's writer.

#include <memory>

#include "dataset/dataset_writer.h"

namespace quorin::dataset {

std::unique_ptr<DatasetWriter> MakeCocoWriter(const WriterSetup& setup);
std::unique_ptr<DatasetWriter> MakeYoloWriter(const WriterSetup& setup);
std::unique_ptr<DatasetWriter> MakeMaskWriter(const WriterSetup& setup);

}  // namespace quorin::dataset
