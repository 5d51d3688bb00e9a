// Where the parser keeps the nodes of documents whose nodes go back as they
// are released, and that every other document's memory is the C library's.

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "reading/internal/document_loading.h"
#include "reading/internal/element_walk.h"
#include "reading/internal/node_memory.h"
#include "test_support.h"

namespace {

using quorin::reading::DocumentForReading;
using quorin::reading::GivingNodesBack;
using quorin::reading::NodeChunksHeld;
using quorin::testing::ScratchFolder;
using quorin::testing::StreamCapture;

// 200,000 elements: some 13 MB of nodes in several chunks.
std::string ManyShortRecords() {
  std::string xml = "<Annotation>";
  for (int i = 0; i < 50000; ++i) {
    xml += "<Polygon><Index>" + std::to_string(i) +
           "</Index><Label>a</Label><Points>1 2</Points></Polygon>";
  }
  return xml + "</Annotation>";
}

class NodeMemory : public ::testing::Test {
 protected:
  ScratchFolder folder;
  const std::string path = folder.Xml(ManyShortRecords());
  StreamCapture out{std::cout};
};

TEST_F(NodeMemory, ChunksOfADocumentGoBackWithIt) {
  const std::size_t before = NodeChunksHeld();
  {
    DocumentForReading loaded(path, GivingNodesBack());
    EXPECT_GE(NodeChunksHeld(), before + 2);
  }
  // The thread keeps the chunk it was handing out from.
  EXPECT_LE(NodeChunksHeld(), before + 1);
}

TEST_F(NodeMemory, AReleasingWalkGivesChunksBackAsItGoes) {
  DocumentForReading loaded(path, GivingNodesBack());
  const std::size_t loaded_chunks = NodeChunksHeld();
  std::size_t elements = 0;
  quorin::reading::ForEachElementReleasingSubtrees(loaded.document(),
                                                   [&](const pugi::xml_node&) { ++elements; });
  EXPECT_EQ(elements, 200001u);
  EXPECT_LE(NodeChunksHeld() + 2, loaded_chunks);
}

TEST_F(NodeMemory, ADocumentFreedInAnotherThreadGivesItsChunksBack) {
  const std::size_t before = NodeChunksHeld();
  auto loaded = std::make_unique<DocumentForReading>(path, GivingNodesBack());
  std::thread([&loaded] { loaded.reset(); }).join();
  EXPECT_LE(NodeChunksHeld(), before + 1);
}

TEST_F(NodeMemory, EveryOtherDocumentUsesTheCLibrary) {
  const std::size_t before = NodeChunksHeld();
  {
    DocumentForReading loaded(path);
    pugi::xml_document own;
    ASSERT_TRUE(own.load_string(ManyShortRecords().c_str()));
    EXPECT_EQ(NodeChunksHeld(), before);
  }
  // What a caller's own parser does with the memory of a document it is handed.
  void* block = pugi::get_memory_allocation_function()(100);
  std::free(block);
}

}  // namespace
