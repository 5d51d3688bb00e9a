#include "reading/internal/node_memory.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include <sys/mman.h>

#include <pugixml.hpp>

#include "core/per_thread.h"

namespace quorin::reading {
namespace {

constexpr int kChunkShift = 21;
constexpr std::size_t kChunkSize = std::size_t{1} << kChunkShift;
// The parser's pages; its larger blocks (long texts, whole buffers) are the
// C library's.
constexpr std::size_t kLargestInChunk = std::size_t{64} << 10;
constexpr std::size_t kAlignment = alignof(std::max_align_t);

constexpr std::size_t RoundedUp(std::size_t size) {
  return (size + kAlignment - 1) & ~(kAlignment - 1);
}

// At the start of each chunk. It holds one reference per block handed out
// from it and one for the thread that hands them out while it does; the
// last one released gives the chunk back.
struct Chunk {
  std::atomic<std::size_t> references;
  char* next;
  char* end;
};

char* FirstFreeByte(Chunk* chunk) {
  return reinterpret_cast<char*>(chunk) + RoundedUp(sizeof(Chunk));
}

// Which 2 MiB blocks of the address space are chunks, one bit each, in
// leaves made when a chunk first appears in their range. Deallocation asks
// here, without a lock, whether a block is a chunk's or the C library's.
constexpr int kAddressBits = 48;
constexpr int kBlocksPerLeafShift = 14;
constexpr std::size_t kBlocksPerLeaf = std::size_t{1} << kBlocksPerLeafShift;
constexpr std::size_t kWordsPerLeaf = kBlocksPerLeaf / 64;
constexpr std::size_t kLeaves = std::size_t{1}
                                << (kAddressBits - kChunkShift - kBlocksPerLeafShift);

std::atomic<std::size_t> chunks_held{0};

using Word = std::atomic<std::uint64_t>;
std::atomic<Word*> chunk_leaves[kLeaves];

struct BlockBit {
  std::size_t leaf;
  std::size_t word;
  std::uint64_t mask;
};

BlockBit BitOf(std::uintptr_t address) {
  const std::uintptr_t block = address >> kChunkShift;
  const std::size_t in_leaf = block & (kBlocksPerLeaf - 1);
  return {block >> kBlocksPerLeafShift, in_leaf / 64, std::uint64_t{1} << (in_leaf % 64)};
}

bool WithinMap(std::uintptr_t address) { return (address >> kAddressBits) == 0; }

Word* LeafFor(std::size_t leaf) {
  Word* words = chunk_leaves[leaf].load();
  if (words != nullptr) return words;
  Word* made = new (std::nothrow) Word[kWordsPerLeaf]();
  if (made == nullptr) return nullptr;
  if (chunk_leaves[leaf].compare_exchange_strong(words, made)) return made;
  delete[] made;
  return words;
}

bool IsChunk(const void* pointer) {
  const auto address = reinterpret_cast<std::uintptr_t>(pointer);
  if (!WithinMap(address)) return false;
  const BlockBit bit = BitOf(address);
  const Word* words = chunk_leaves[bit.leaf].load();
  return words != nullptr && (words[bit.word].load() & bit.mask) != 0;
}

Chunk* ChunkOf(void* pointer) {
  return reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(pointer) & ~(kChunkSize - 1));
}

// A fresh chunk aligned to its size, registered; nullptr when the system
// has no memory for it.
Chunk* NewChunk() {
  void* mapped =
      ::mmap(nullptr, 2 * kChunkSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + kChunkSize - 1) & ~(kChunkSize - 1);
  if (aligned > start) ::munmap(mapped, aligned - start);
  // The mapping always reaches past the aligned chunk: what follows it goes.
  const std::uintptr_t tail = aligned + kChunkSize;
  ::munmap(reinterpret_cast<void*>(tail), start + 2 * kChunkSize - tail);
  void* chunk_memory = reinterpret_cast<void*>(aligned);
  const BlockBit bit = BitOf(aligned);
  Word* words = WithinMap(aligned) ? LeafFor(bit.leaf) : nullptr;
  if (words == nullptr) {
    ::munmap(chunk_memory, kChunkSize);
    return nullptr;
  }
  // Faulting the chunk in as one huge page is what makes giving it back cheap.
  ::madvise(chunk_memory, kChunkSize, MADV_HUGEPAGE);
  auto* chunk = new (chunk_memory) Chunk{};
  chunk->references.store(1);
  chunk->next = FirstFreeByte(chunk);
  chunk->end = reinterpret_cast<char*>(aligned) + kChunkSize;
  words[bit.word].fetch_or(bit.mask);
  chunks_held.fetch_add(1);
  return chunk;
}

void Release(Chunk* chunk) {
  if (chunk->references.fetch_sub(1) != 1) return;
  const BlockBit bit = BitOf(reinterpret_cast<std::uintptr_t>(chunk));
  chunk_leaves[bit.leaf].load()[bit.word].fetch_and(~bit.mask);
  chunk->~Chunk();
  ::munmap(chunk, kChunkSize);
  chunks_held.fetch_sub(1);
}

// The chunk that the thread hands out blocks from, kept while the thread
// lives even when empty: small documents then reuse it.
struct ThreadNodeMemory {
  Chunk* current = nullptr;
  int scopes = 0;

  ~ThreadNodeMemory() {
    if (current != nullptr) Release(current);
  }
};

using NodeMemoryOfThread = quorin::core::PerThread<ThreadNodeMemory>;

void* Allocate(std::size_t size) {
  ThreadNodeMemory* const memory = NodeMemoryOfThread::Find();
  if (memory == nullptr || memory->scopes == 0 || size > kLargestInChunk) {
    return std::malloc(size);
  }
  const std::size_t rounded = RoundedUp(size);
  Chunk* chunk = memory->current;
  // Only this thread hands out blocks of its chunk: with none of them left,
  // it starts again from the beginning.
  if (chunk != nullptr && chunk->references.load() == 1) chunk->next = FirstFreeByte(chunk);
  if (chunk == nullptr || static_cast<std::size_t>(chunk->end - chunk->next) < rounded) {
    Chunk* fresh = NewChunk();
    if (fresh == nullptr) return std::malloc(size);
    if (chunk != nullptr) Release(chunk);
    memory->current = chunk = fresh;
  }
  void* block = chunk->next;
  chunk->next += rounded;
  chunk->references.fetch_add(1);
  return block;
}

void Deallocate(void* block) {
  if (block == nullptr) return;
  if (IsChunk(block)) {
    Release(ChunkOf(block));
  } else {
    std::free(block);
  }
}

// Before any document of this library's parser exists. Blocks allocated
// before are the C library's, which Deallocate frees as such.
const bool installed = (pugi::set_memory_management_functions(&Allocate, &Deallocate), true);

}  // namespace

// A thread without memory for its own small record keeps the C library's
// allocator.
NodeMemoryScope::NodeMemoryScope() {
  static_cast<void>(installed);
  if (ThreadNodeMemory* const memory = NodeMemoryOfThread::FindOrMake()) ++memory->scopes;
}

NodeMemoryScope::~NodeMemoryScope() {
  if (ThreadNodeMemory* const memory = NodeMemoryOfThread::Find()) --memory->scopes;
}

std::size_t NodeChunksHeld() { return chunks_held.load(); }

}  // namespace quorin::reading
