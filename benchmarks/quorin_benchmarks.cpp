// Times the floor that every reader pays (pugixml's load_file, and load_file
// followed by one pass over all elements) beside the library's entry points,
// on the same files.
//
//   quorin_benchmarks [benchmark flags] FILE_OR_FOLDER...
//
// A file is timed on its own; a folder stands for all of its .xml files, read
// one after the other (the many-small-files case). The library writes each
// path that it loads to standard output; that output is discarded while a
// call is timed.
//
// Before the first benchmark the program frees one block of 30 MB. The C
// library's allocator then serves blocks of up to that size from its heap and
// keeps up to twice that much free memory instead of giving it back, as it
// does in any process that has once freed a large block (the Python process
// of run_benchmarks.py has). Without it, which benchmarks fault in fresh pages
// on every iteration would depend on the ones that ran before them: a 13 MB
// load takes 30 ms in the first state and 9 ms in the second.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include "coco/coco_export.h"
#include "reading/annotation_reading.h"
#include "reading/internal/element_walk.h"

namespace {

struct Input {
  std::string name;
  std::vector<std::string> files;
  double bytes = 0;
};

Input InputFrom(const std::string& argument) {
  namespace fs = std::filesystem;
  Input input;
  const fs::path path(argument);
  input.name = path.filename().string();
  if (fs::is_directory(path)) {
    for (const fs::directory_entry& entry : fs::directory_iterator(path)) {
      if (entry.path().extension() == ".xml") {
        input.files.push_back(entry.path().string());
      }
    }
    std::sort(input.files.begin(), input.files.end());
  } else {
    input.files.push_back(argument);
  }
  for (const std::string& file : input.files) {
    input.bytes += static_cast<double>(fs::file_size(file));
  }
  return input;
}

// Discards what the library writes to std::cout while it lives.
class MutedStandardOutput {
 public:
  MutedStandardOutput() : saved_(std::cout.rdbuf(nullptr)) {}
  ~MutedStandardOutput() { std::cout.rdbuf(saved_); }
  MutedStandardOutput(const MutedStandardOutput&) = delete;
  MutedStandardOutput& operator=(const MutedStandardOutput&) = delete;

 private:
  std::streambuf* saved_;
};

void SetThroughput(benchmark::State& state, const Input& input) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.bytes));
  state.counters["MB"] = input.bytes / 1e6;
}

pugi::xml_document LoadedWithDefaults(const std::string& file) {
  pugi::xml_document document;
  if (!document.load_file(file.c_str(), pugi::parse_default, pugi::encoding_auto)) {
    throw std::runtime_error("cannot load " + file);
  }
  return document;
}

// The floor's one pass: the same walk that the readers make.
std::size_t CountElements(const pugi::xml_node& root) {
  std::size_t count = 0;
  quorin::reading::ForEachElementBelow(root, [&count](const pugi::xml_node&) { ++count; });
  return count;
}

void LoadFile(benchmark::State& state, const Input& input) {
  for (auto _ : state) {
    for (const std::string& file : input.files) {
      pugi::xml_document document = LoadedWithDefaults(file);
      benchmark::DoNotOptimize(document.first_child().name());
    }
  }
  SetThroughput(state, input);
}

void LoadFileAndElementPass(benchmark::State& state, const Input& input) {
  for (auto _ : state) {
    for (const std::string& file : input.files) {
      pugi::xml_document document = LoadedWithDefaults(file);
      benchmark::DoNotOptimize(CountElements(document));
    }
  }
  SetThroughput(state, input);
}

void GetAllAnnotationsFromPath(benchmark::State& state, const Input& input) {
  for (auto _ : state) {
    for (const std::string& file : input.files) {
      MutedStandardOutput muted;
      AnnotationsByType all = GetAllAnnotations(file);
      benchmark::DoNotOptimize(all);
    }
  }
  SetThroughput(state, input);
}

void GetAllAnnotationsFromDocument(benchmark::State& state, const Input& input) {
  std::vector<pugi::xml_document> documents;
  for (const std::string& file : input.files) {
    documents.push_back(LoadedWithDefaults(file));
  }
  for (auto _ : state) {
    for (const pugi::xml_document& document : documents) {
      AnnotationsByType all = GetAllAnnotations(document);
      benchmark::DoNotOptimize(all);
    }
  }
  SetThroughput(state, input);
}

void GenerateCOCOJsonFromPath(benchmark::State& state, const Input& input) {
  const std::string output =
      (std::filesystem::temp_directory_path() / "quorin_benchmark_coco.json").string();
  for (auto _ : state) {
    for (const std::string& file : input.files) {
      MutedStandardOutput muted;
      GenerateCOCOJson(file, output);
    }
  }
  std::remove(output.c_str());
  SetThroughput(state, input);
}

// Just under the largest threshold that the allocator adjusts itself to (32 MiB).
void FreeOneLargeBlock() {
  std::vector<char> block(30 << 20, 1);
  benchmark::DoNotOptimize(block.data());
}

void RegisterAll(const Input& input) {
  const auto add = [&input](const char* what, void (*run)(benchmark::State&, const Input&)) {
    benchmark::RegisterBenchmark((std::string(what) + "/" + input.name).c_str(), run, input)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  };
  add("LoadFile", LoadFile);
  add("LoadFileAndElementPass", LoadFileAndElementPass);
  add("GetAllAnnotations/path", GetAllAnnotationsFromPath);
  add("GetAllAnnotations/document", GetAllAnnotationsFromDocument);
  add("GenerateCOCOJson", GenerateCOCOJsonFromPath);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " [benchmark flags] FILE_OR_FOLDER...\n";
    return 2;
  }
  FreeOneLargeBlock();
  for (int i = 1; i < argc; ++i) {
    RegisterAll(InputFrom(argv[i]));
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
