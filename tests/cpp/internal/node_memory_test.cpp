// Where the parser keeps the nodes of the library's own documents and their
// files' bytes: memory that goes back to the system with the document, a
// bounded cache per process, and nothing of the other threads in a forked
// child.

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/interruption.h"
#include "reading/annotation_reading.h"
#include "reading/internal/document_loading.h"
#include "reading/internal/element_walk.h"
#include "reading/internal/file_contents.h"
#include "reading/internal/node_memory.h"
#include "test_support.h"

namespace {

using quorin::reading::DocumentForReading;
using quorin::reading::KeptReadBufferBytes;
using quorin::reading::kKeptNodeChunks;
using quorin::reading::kKeptReadBufferBytes;
using quorin::reading::LentReadBufferBytes;
using quorin::reading::NodeChunksHeld;
using quorin::reading::NodeMemoryBytesHeld;
using quorin::testing::ScratchFolder;
using quorin::testing::StreamCapture;

constexpr std::size_t kChunk = std::size_t{2} << 20;

// `records` short records: for 50,000, some 13 MB of nodes in several chunks.
std::string ManyShortRecords(int records = 50000) {
  std::string xml = "<Annotation>";
  for (int i = 0; i < records; ++i) {
    xml += "<Polygon><Index>" + std::to_string(i) +
           "</Index><Label>a</Label><Points>1 2</Points></Polygon>";
  }
  return xml + "</Annotation>";
}

// Counts down from `count`; Wait() returns once it reached zero.
class Latch {
 public:
  explicit Latch(int count) : count_(count) {}
  void CountDown() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (--count_ == 0) reached_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    reached_.wait(lock, [this] { return count_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable reached_;
  int count_;
};

class DocumentMemory : public ::testing::Test {
 protected:
  ScratchFolder folder;
  const std::string path = folder.Xml(ManyShortRecords());
  StreamCapture out{std::cout};
};

TEST_F(DocumentMemory, ANodesChunksGoBackWithItsDocument) {
  const std::size_t before = NodeChunksHeld();
  {
    DocumentForReading loaded(path);
    EXPECT_GE(NodeChunksHeld(), before + 2);
    EXPECT_GT(LentReadBufferBytes(), 0u);
  }
  EXPECT_EQ(NodeChunksHeld(), before);
  EXPECT_EQ(LentReadBufferBytes(), 0u);
  EXPECT_LE(NodeMemoryBytesHeld(), kKeptNodeChunks * kChunk);
}

TEST_F(DocumentMemory, AReleasingWalkGivesChunksBackAsItGoes) {
  DocumentForReading loaded(path);
  const std::size_t loaded_chunks = NodeChunksHeld();
  std::size_t elements = 0;
  quorin::reading::ForEachElementReleasingSubtrees(loaded.document(),
                                                   [&](const pugi::xml_node&) { ++elements; });
  EXPECT_EQ(elements, 200001u);
  EXPECT_LE(NodeChunksHeld() + 2, loaded_chunks);
}

TEST_F(DocumentMemory, ADocumentFreedInAnotherThreadGivesItsChunksBack) {
  const std::size_t before = NodeChunksHeld();
  auto loaded = std::make_unique<DocumentForReading>(path);
  std::thread([&loaded] { loaded.reset(); }).join();
  EXPECT_EQ(NodeChunksHeld(), before);
  EXPECT_EQ(LentReadBufferBytes(), 0u);
}

// Each of 32 threads reads a file of 3 MiB, all at once, and stays alive: no
// thread keeps a chunk, and the kept read buffers stay within their cap. Each
// load writes its file's path to the standard output, whole.
TEST_F(DocumentMemory, ThreadsKeepNothingAndTheProcessKeepsABoundedCache) {
  const std::string three_mib = folder.Xml(ManyShortRecords(40000), "three_mib.xml");
  constexpr int kThreads = 32;
  const std::size_t before = NodeChunksHeld();
  Latch loaded(kThreads), released(kThreads), checked(1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      {
        DocumentForReading document(three_mib);
        loaded.CountDown();
        loaded.Wait();
      }
      released.CountDown();
      checked.Wait();
    });
  }
  released.Wait();
  std::string paths;
  for (int i = 0; i < kThreads; ++i) paths += three_mib;
  EXPECT_EQ(out.Text(), paths);
  EXPECT_EQ(NodeChunksHeld(), before);
  EXPECT_LE(NodeMemoryBytesHeld(), kKeptNodeChunks * kChunk);
  EXPECT_EQ(LentReadBufferBytes(), 0u);
  EXPECT_LE(KeptReadBufferBytes(), kKeptReadBufferBytes);
  EXPECT_GT(KeptReadBufferBytes(), 0u);
  checked.CountDown();
  for (std::thread& thread : threads) thread.join();
}

// A text in another encoding is converted into one block as large as the
// file: a mapping of its own, which goes with the document.
TEST_F(DocumentMemory, ABlockLargerThanAPageHasAMappingOfItsOwn) {
  const std::string utf8 = ManyShortRecords(5000);
  std::string utf16 = "\xFF\xFE";
  for (const char c : utf8) utf16 += std::string{c, '\0'};
  const std::string wide = folder.Xml(utf16, "wide.xml");
  const std::size_t before = NodeMemoryBytesHeld();
  {
    DocumentForReading loaded(wide);
    EXPECT_GE(NodeMemoryBytesHeld(), before + utf8.size());
  }
  EXPECT_LE(NodeMemoryBytesHeld(), kKeptNodeChunks * kChunk);
}

// The rest of the 2 MiB block that an own mapping begins stays its own: no
// other mapping (a large block of the C library's) can be placed there, where
// its blocks would be taken for the parser's when they are freed.
TEST(NodeMemory, NoOtherMappingShareTheBlockOfAnOwnMapping) {
  constexpr std::size_t kLargeBlock = std::size_t{100} << 10;
  void* block = nullptr;
  {
    const quorin::reading::NodeMemoryScope scope;
    block = pugi::get_memory_allocation_function()(kLargeBlock);
  }
  ASSERT_NE(block, nullptr);
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t block_start = address & ~(kChunk - 1);
  for (const std::uintptr_t offset : {std::size_t{1} << 20, kChunk - 4096}) {
    void* const wanted = reinterpret_cast<void*>(block_start + offset);
    void* const placed = ::mmap(wanted, 4096, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    EXPECT_EQ(placed, MAP_FAILED) << "offset " << offset;
    if (placed != MAP_FAILED) ::munmap(placed, 4096);
  }
  pugi::get_memory_deallocation_function()(block);
}

TEST_F(DocumentMemory, DocumentsThatCallersOwnUseTheCLibrary) {
  const std::size_t before = NodeChunksHeld();
  {
    const pugi::xml_document handed_out = LoadXml(path);
    pugi::xml_document own;
    ASSERT_TRUE(own.load_string(ManyShortRecords().c_str()));
    EXPECT_EQ(NodeChunksHeld(), before);
  }
  // What a caller's own parser does with the memory of a document it is handed.
  void* block = pugi::get_memory_allocation_function()(100);
  std::free(block);
}

// Another thread holds a document while this one forks: the child gives that
// document's chunks and read buffer back, and keeps this thread's own.
TEST_F(DocumentMemory, AForkedChildGivesBackWhatOtherThreadsHeld) {
  const std::string small = folder.Xml(ManyShortRecords(2000), "small.xml");
  Latch loaded(1), forked(1);
  std::thread holder([&] {
    DocumentForReading document(path);
    loaded.CountDown();
    forked.Wait();
  });
  loaded.Wait();
  DocumentForReading own(small);
  const std::size_t own_chunks = 1;
  ASSERT_GT(NodeChunksHeld(), own_chunks + 2);
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    int elements = 0;
    quorin::reading::ForEachElementBelow(own.document(),
                                         [&](const pugi::xml_node&) { ++elements; });
    const bool kept_own = elements == 8001 && NodeChunksHeld() == own_chunks &&
                          LentReadBufferBytes() > 0 && LentReadBufferBytes() < (1u << 20);
    const bool nothing_else = KeptReadBufferBytes() == 0 && NodeMemoryBytesHeld() <= 2 * kChunk;
    ::_exit(kept_own && nothing_else ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  forked.CountDown();
  holder.join();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

namespace {

struct WalkStopped {};

// An interruption anywhere in the reading of a file (its bytes, the walk
// over its elements) leaves no chunk and no lent read buffer behind.
TEST_F(DocumentMemory, AnInterruptedReadingGivesEverythingBack) {
  const std::size_t before = NodeChunksHeld();
  for (int checks_before_stop : {1, 2, 10, 100, 1000, 5000}) {
    int checks = 0;
    {
      const quorin::core::InterruptionCheck check(std::chrono::milliseconds(0), [&] {
        if (++checks >= checks_before_stop) throw WalkStopped();
      });
      EXPECT_THROW(quorin::reading::ReadFileQuietly(path), WalkStopped) << checks_before_stop;
    }
    EXPECT_EQ(NodeChunksHeld(), before) << "stopped at check " << checks_before_stop;
    EXPECT_EQ(LentReadBufferBytes(), 0u) << "stopped at check " << checks_before_stop;
  }
}

}  // namespace
