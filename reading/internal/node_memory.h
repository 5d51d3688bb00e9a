#pragma once

#include <cstddef>

// Internal: where the parser keeps the nodes of the library's own documents.
//
// The parser takes its node memory in pages of some 32 KiB. From the C
// library's heap, the pages of a document that has been walked and freed stay
// resident for the next load, which is what a caller reading file after file
// wants. A caller that turns a large file into as large a Python result wants
// them gone before it makes the objects: for a file of many short records the
// nodes take 1.5 times the file, and the file, its nodes and its objects would
// be resident at once. While a NodeMemoryScope lives, the parser's pages in
// this thread come from chunks of 2 MiB that the system backs with huge pages
// where it can; a chunk goes back to the system as soon as the last page in it
// is freed, so the nodes that a releasing walk gives up are gone when the walk
// is done. Faulting a 2 MiB chunk in costs about as much as clearing it.
//
// Every other allocation of the parser, and every allocation outside a scope
// (the documents that LoadXml hands to callers, whose own parser frees them),
// is the C library's malloc and free, as without this.

namespace quorin::reading {

class NodeMemoryScope {
 public:
  NodeMemoryScope();
  ~NodeMemoryScope();
  NodeMemoryScope(const NodeMemoryScope&) = delete;
  NodeMemoryScope& operator=(const NodeMemoryScope&) = delete;
};

// How many chunks the process holds now, each thread's current one included.
std::size_t NodeChunksHeld();

}  // namespace quorin::reading
