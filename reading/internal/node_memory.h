#pragma once

#include <cstddef>

// Internal: where the parser keeps the nodes of the library's own documents.
//
// The parser takes its node memory in pages of some 32 KiB. From the C
// library's heap, the pages of a freed document stay in the heap of the
// thread that took them (the C library keeps one per thread), so that a
// process whose threads have read large files keeps gigabytes it no longer
// uses. While a NodeMemoryScope lives, the parser's memory in this thread
// comes instead from chunks of 2 MiB that the system backs with huge pages
// where it can, and blocks larger than a page from mappings of their own. A
// chunk goes back to the system as soon as the last block in it is freed, so
// that a document's nodes are gone when it is, and those that a releasing
// walk gives up are gone when the walk is done. Up to kKeptNodeChunks empty
// chunks are kept for the next documents, for all threads together; a forked
// child gives back every chunk but those of the thread that forked.
//
// Every allocation outside a scope (the documents that LoadXml hands to
// callers, whose own parser frees them) is the C library's malloc and free.

namespace quorin::reading {

// Empty chunks kept for reuse, per copy of the library in the process:
// 16 MiB at most.
inline constexpr std::size_t kKeptNodeChunks = 8;

class NodeMemoryScope {
 public:
  NodeMemoryScope();
  ~NodeMemoryScope();
  NodeMemoryScope(const NodeMemoryScope&) = delete;
  NodeMemoryScope& operator=(const NodeMemoryScope&) = delete;

 private:
  bool counted_ = false;
};

// How many chunks and own mappings hold blocks now (the kept empty chunks
// aside).
std::size_t NodeChunksHeld();

// The bytes of every chunk and own mapping, the kept chunks included.
std::size_t NodeMemoryBytesHeld();

}  // namespace quorin::reading
