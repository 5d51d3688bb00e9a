#include "reading/internal/node_memory.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <pugixml.hpp>

#include "core/per_thread.h"

namespace quorin::reading {
namespace {

constexpr int kChunkShift = 21;
constexpr std::size_t kChunkSize = std::size_t{1} << kChunkShift;
// The parser's pages go into chunks; its larger blocks (long texts, whole
// buffers) into mappings of their own.
constexpr std::size_t kLargestInChunk = std::size_t{64} << 10;
constexpr std::size_t kAlignment = alignof(std::max_align_t);

constexpr std::size_t RoundedUp(std::size_t size, std::size_t to) {
  return (size + to - 1) & ~(to - 1);
}

// At the start of each chunk and of each own mapping. A chunk holds one
// reference per block handed out from it and one for the thread that hands
// them out while it does; the last one released gives it back. An own
// mapping holds its one block.
struct Chunk {
  std::atomic<std::size_t> references;
  char* next;
  char* end;
  std::size_t mapped;    // usable bytes: kChunkSize for a chunk
  std::size_t reserved;  // bytes of address space, the whole first 2 MiB at least
  pthread_t owner;       // the thread that hands its blocks out
};

constexpr std::size_t kHeader = RoundedUp(sizeof(Chunk), kAlignment);

char* FirstFreeByte(Chunk* chunk) { return reinterpret_cast<char*>(chunk) + kHeader; }

// Which 2 MiB blocks of the address space begin a chunk or an own mapping,
// one bit each, in leaves made when a chunk first appears in their range.
// Deallocation asks here, without a lock, whether a block is ours or the C
// library's.
constexpr int kAddressBits = 48;
constexpr int kBlocksPerLeafShift = 14;
constexpr std::size_t kBlocksPerLeaf = std::size_t{1} << kBlocksPerLeafShift;
constexpr std::size_t kWordsPerLeaf = kBlocksPerLeaf / 64;
constexpr std::size_t kLeaves = std::size_t{1}
                                << (kAddressBits - kChunkShift - kBlocksPerLeafShift);

std::atomic<std::size_t> chunks_held{0};
std::atomic<std::size_t> bytes_held{0};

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

// Every block lies in the first 2 MiB of its mapping.
Chunk* ChunkOf(void* pointer) {
  return reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(pointer) & ~(kChunkSize - 1));
}

std::size_t PageSize() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// A fresh mapping of `bytes` (a multiple of the page size) aligned to 2 MiB,
// registered and owned by this thread; nullptr when the system has no memory
// for it.
// The bit of its first 2 MiB block says that every address in that block is
// ours. A mapping shorter than the block therefore keeps the rest of it as
// inaccessible address space: were it free, the system could place another
// mapping there (a large block of the C library's), whose blocks Deallocate
// would then take for this one's.
Chunk* NewMapping(std::size_t bytes) {
  const std::size_t reserved = bytes < kChunkSize ? kChunkSize : bytes;
  void* mapped = ::mmap(nullptr, reserved + kChunkSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = RoundedUp(start, kChunkSize);
  if (aligned > start) ::munmap(mapped, aligned - start);
  // The mapping always reaches past the aligned one: what follows it goes.
  const std::uintptr_t tail = aligned + reserved;
  const std::uintptr_t mapped_end = start + reserved + kChunkSize;
  if (mapped_end > tail) ::munmap(reinterpret_cast<void*>(tail), mapped_end - tail);
  void* memory = reinterpret_cast<void*>(aligned);
  if (reserved > bytes &&
      ::mprotect(reinterpret_cast<char*>(memory) + bytes, reserved - bytes, PROT_NONE) != 0) {
    ::munmap(memory, reserved);
    return nullptr;
  }
  const BlockBit bit = BitOf(aligned);
  Word* words = WithinMap(aligned) ? LeafFor(bit.leaf) : nullptr;
  if (words == nullptr) {
    ::munmap(memory, reserved);
    return nullptr;
  }
  // Faulting a chunk in as one huge page is what makes giving it back cheap.
  ::madvise(memory, bytes, MADV_HUGEPAGE);
  auto* chunk = new (memory) Chunk{};
  chunk->references.store(1);
  chunk->next = FirstFreeByte(chunk);
  chunk->end = reinterpret_cast<char*>(aligned) + bytes;
  chunk->mapped = bytes;
  chunk->reserved = reserved;
  chunk->owner = ::pthread_self();
  words[bit.word].fetch_or(bit.mask);
  chunks_held.fetch_add(1);
  bytes_held.fetch_add(bytes);
  return chunk;
}

void Unmap(Chunk* chunk) {
  const BlockBit bit = BitOf(reinterpret_cast<std::uintptr_t>(chunk));
  chunk_leaves[bit.leaf].load()[bit.word].fetch_and(~bit.mask);
  const std::size_t bytes = chunk->mapped;
  const std::size_t reserved = chunk->reserved;
  chunk->~Chunk();
  ::munmap(chunk, reserved);
  chunks_held.fetch_sub(1);
  bytes_held.fetch_sub(bytes);
}

// The empty chunks kept for the next documents of any thread.
struct KeptChunks {
  std::mutex mutex;
  Chunk* chunks[kKeptNodeChunks] = {};
  std::size_t count = 0;
};

KeptChunks& Kept() {
  static KeptChunks* const kept = new KeptChunks();
  return *kept;
}

Chunk* KeptChunkOrNew() {
  KeptChunks& kept = Kept();
  {
    const std::lock_guard<std::mutex> lock(kept.mutex);
    if (kept.count > 0) {
      Chunk* chunk = kept.chunks[--kept.count];
      chunk->references.store(1);
      chunk->next = FirstFreeByte(chunk);
      chunk->owner = ::pthread_self();
      return chunk;
    }
  }
  return NewMapping(kChunkSize);
}

void Release(Chunk* chunk) {
  if (chunk->references.fetch_sub(1) != 1) return;
  if (chunk->mapped == kChunkSize) {
    KeptChunks& kept = Kept();
    const std::lock_guard<std::mutex> lock(kept.mutex);
    if (kept.count < kKeptNodeChunks) {
      kept.chunks[kept.count++] = chunk;
      return;
    }
  }
  Unmap(chunk);
}

// The chunk that the thread hands out blocks from while it is in a scope.
struct ThreadNodeMemory {
  Chunk* current = nullptr;
  int scopes = 0;

  void LetGo() {
    if (current != nullptr) Release(current);
    current = nullptr;
  }

  ~ThreadNodeMemory() { LetGo(); }
};

using NodeMemoryOfThread = quorin::core::PerThread<ThreadNodeMemory>;

void* AllocateOwnMapping(std::size_t size) {
  Chunk* const mapping = NewMapping(RoundedUp(kHeader + size, PageSize()));
  if (mapping == nullptr) return std::malloc(size);
  return FirstFreeByte(mapping);
}

void* Allocate(std::size_t size) {
  ThreadNodeMemory* const memory = NodeMemoryOfThread::Find();
  if (memory == nullptr || memory->scopes == 0) return std::malloc(size);
  if (size > kLargestInChunk) return AllocateOwnMapping(size);
  const std::size_t rounded = RoundedUp(size, kAlignment);
  Chunk* chunk = memory->current;
  // Only this thread hands out blocks of its chunk: with none of them left,
  // it starts again from the beginning.
  if (chunk != nullptr && chunk->references.load() == 1) chunk->next = FirstFreeByte(chunk);
  if (chunk == nullptr || static_cast<std::size_t>(chunk->end - chunk->next) < rounded) {
    Chunk* fresh = KeptChunkOrNew();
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

// In a forked child only the thread that forked runs: the blocks of every
// other thread's chunks belong to documents that no thread will free, and the
// kept chunks to nobody. They go back to the system.
void GiveBackOtherThreadsChunks() {
  const pthread_t self = ::pthread_self();
  for (std::size_t leaf = 0; leaf < kLeaves; ++leaf) {
    Word* const words = chunk_leaves[leaf].load();
    if (words == nullptr) continue;
    for (std::size_t word = 0; word < kWordsPerLeaf; ++word) {
      std::uint64_t bits = words[word].load();
      while (bits != 0) {
        const int bit = __builtin_ctzll(bits);
        bits &= bits - 1;
        const std::uintptr_t block = (leaf << kBlocksPerLeafShift) | (word * 64 + bit);
        auto* chunk = reinterpret_cast<Chunk*>(block << kChunkShift);
        if (!::pthread_equal(chunk->owner, self)) Unmap(chunk);
      }
    }
  }
}

void BeforeFork() { Kept().mutex.lock(); }
void AfterForkInParent() { Kept().mutex.unlock(); }
void AfterForkInChild() {
  KeptChunks& kept = Kept();
  for (std::size_t i = 0; i < kept.count; ++i) kept.chunks[i]->owner = pthread_t{};
  kept.count = 0;
  kept.mutex.unlock();
  GiveBackOtherThreadsChunks();
}

// Before any document of this library's parser exists. Blocks allocated
// before are the C library's, which Deallocate frees as such.
const bool installed = [] {
  pugi::set_memory_management_functions(&Allocate, &Deallocate);
  static_cast<void>(Kept());
  ::pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild);
  return true;
}();

}  // namespace

// A thread without memory for its own small record keeps the C library's
// allocator.
NodeMemoryScope::NodeMemoryScope() {
  static_cast<void>(installed);
  if (ThreadNodeMemory* const memory = NodeMemoryOfThread::FindOrMake()) {
    ++memory->scopes;
    counted_ = true;
  }
}

// The thread keeps no chunk between documents: what the document took goes
// when the document does.
NodeMemoryScope::~NodeMemoryScope() {
  ThreadNodeMemory* const memory = NodeMemoryOfThread::Find();
  if (!counted_ || memory == nullptr) return;
  if (--memory->scopes == 0) memory->LetGo();
}

std::size_t NodeChunksHeld() {
  KeptChunks& kept = Kept();
  const std::lock_guard<std::mutex> lock(kept.mutex);
  return chunks_held.load() - kept.count;
}

std::size_t NodeMemoryBytesHeld() { return bytes_held.load(); }

}  // namespace quorin::reading
