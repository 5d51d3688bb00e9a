#pragma once

// Internal: the one place that loads annotation files. LoadXml, the path
// forms of the readers, the COCO conversion and the data set all load through
// it, so each gets the same guards: a path with a NUL names no file, and
// anything but a regular file (a folder, a FIFO, a socket, a device) is an
// unreadable file, refused without blocking and without reading from it.

#include <cstddef>
#include <string>

#include <pugixml.hpp>

#include "reading/internal/node_memory.h"

namespace quorin::reading {

struct LoadingOptions {
  // The path goes to standard output before loading, as LoadXml documents.
  bool print_path = true;
  // Each element's first character data is kept in the element itself rather
  // than in a child node of its own. Annotation files are mostly short texts
  // in small elements, so this halves the number of nodes: less memory and a
  // faster parse and walk. Readers therefore take texts through
  // xml_node::text(), which finds them in either layout. LoadXml's documents,
  // which callers hand to the document forms, keep the plain layout.
  bool embed_texts = true;
};

// Loads the file at `path` into `document`, which owns the file's bytes; the
// result says why it did not load (for a path with a NUL: file not found; for
// a file that is not a regular file: a read error).
pugi::xml_parse_result LoadDocumentInto(const std::string& path, const LoadingOptions& options,
                                        pugi::xml_document& document);

// Why a file did not load, for callers that report it as the operating system
// and an editor would.
struct LoadProblem {
  // The errno of the open or read that failed (EISDIR for a folder); 0 when
  // the file was read, or for a path with a NUL.
  int error_number = 0;
  // What a file that is there but neither a regular file nor a folder is
  // ("FIFO", "socket", "character device", "block device"), else nullptr.
  const char* special_kind = nullptr;
  // Where a file that was read but is not well-formed XML goes wrong.
  std::size_t line = 0;
  std::size_t column = 0;
};

// LoadDocumentInto that also fills `problem` when the file does not load. The
// position of a parse error is found by reading the file again: the parser
// rewrites its text as it goes.
pugi::xml_parse_result LoadDocumentInto(const std::string& path, const LoadingOptions& options,
                                        pugi::xml_document& document, LoadProblem& problem);

// LoadDocumentInto that throws std::runtime_error("Failed to load xml file: "
// and the parser's description) for a file that does not load.
pugi::xml_document LoadDocument(const std::string& path, const LoadingOptions& options);

struct ReadBuffer;

// Read buffers kept for the next loads, per copy of the library in the
// process (not per thread): at most this many bytes together, whatever the
// number of threads.
inline constexpr std::size_t kKeptReadBufferBytes = std::size_t{32} << 20;

// The bytes of the read buffers kept now, and of those lent to documents.
std::size_t KeptReadBufferBytes();
std::size_t LentReadBufferBytes();

class PieceReader;

// A document parsed in place in a read buffer of the process's, which the
// process keeps from load to load within kKeptReadBufferBytes: a file that
// fits into a kept one costs no fresh memory, so a large file's call does not
// fault in its bytes again. Its nodes are in node memory (node_memory.h), so
// they go back to the system with the document. The document's texts, and so
// anything that points into them, live as long as it does; it belongs to the
// thread that made it.
class LoadedDocument {
 public:
  // Throws as LoadDocument does.
  LoadedDocument(const std::string& path, const LoadingOptions& options);
  // Does not throw: `result` says whether the document loaded, and why not.
  LoadedDocument(const std::string& path, const LoadingOptions& options,
                 pugi::xml_parse_result& result);
  // Also fills `problem` as LoadDocumentInto does.
  LoadedDocument(const std::string& path, const LoadingOptions& options,
                 pugi::xml_parse_result& result, LoadProblem& problem);
  // Throws as LoadDocument does. The file that `unread` did not read in
  // pieces is parsed from the bytes that it read, as long as no piece
  // changed them; else it is read again.
  LoadedDocument(const std::string& path, const LoadingOptions& options, PieceReader& unread);
  ~LoadedDocument();
  LoadedDocument(const LoadedDocument&) = delete;
  LoadedDocument& operator=(const LoadedDocument&) = delete;

  pugi::xml_document& document() { return document_; }

 private:
  pugi::xml_parse_result Load(const std::string& path, const LoadingOptions& options,
                              LoadProblem& problem);

  pugi::xml_document document_;
  // The read buffer that it was parsed in, while the document holds it.
  ReadBuffer* read_buffer_ = nullptr;
};

// A file read as its root element and then the root's content in pieces:
// runs of the root's children of some kPieceBytes of text, each parsed on its
// own into Piece() when the one before has been read, so that a large file's
// nodes never all exist at once. The pieces' elements are those that a parse
// of the whole file puts below its root, with the same names, attributes and
// texts, in document order; the root comes without its children.
//
// That holds for a UTF-8 file whose prolog holds only white space, comments,
// processing instructions and a document type declaration without an
// internal subset, whose root ends it (white space may follow), and which
// holds no NUL byte; a root that `unreadable_root` names is left alone too (a
// reader that reads the root itself needs all of its children at once). For
// any other file, and for one that does not parse, Failed() says so, at the
// start or after some pieces: the caller then loads the whole document
// (LoadedDocument, quietly), which reads it, or fails as the file deserves.
// The texts live as long as the reader; it belongs to the thread that made it.
class PieceReader {
 public:
  // Prints the path as the path forms do; never throws for the file.
  PieceReader(const std::string& path, bool (*unreadable_root)(const char* name));
  ~PieceReader();
  PieceReader(const PieceReader&) = delete;
  PieceReader& operator=(const PieceReader&) = delete;

  // The root element, without its children, or an empty node when the file
  // is not read in pieces.
  pugi::xml_node Root() const { return root_.document_element(); }

  // Parses the next piece into Piece(); false after the last one, and when
  // the file turns out not to be read in pieces.
  bool NextPiece();
  const pugi::xml_document& Piece() const { return piece_; }

  // Whether the file is to be loaded whole instead.
  bool Failed() const { return failed_; }

  // Text of the root's content in one piece, at most: a run of children
  // ends at the first child that ends past it.
  static constexpr std::size_t kPieceBytes = std::size_t{256} << 10;

 private:
  bool Start(const std::string& path, bool (*unreadable_root)(const char* name));
  const char* CutAt(const char* from, const char* end) const;

  const NodeMemoryScope node_memory_;
  std::string outside_root_;  // the prolog, the root's tags and the epilogue, parsed in root_
  pugi::xml_document root_;
  pugi::xml_document piece_;
  ReadBuffer* read_buffer_ = nullptr;
  char* text_ = nullptr;
  std::size_t size_ = 0;
  std::size_t root_tag_end_ = 0;  // just after the root's start tag
  std::size_t root_end_ = 0;      // where the root's end tag starts
  std::size_t next_ = 0;          // where the next piece starts
  // What precedes the start tag of the root's first child on its line, with
  // the '<': where the pieces are cut.
  std::string child_start_;
  // The byte after the current piece, which its parse set to NUL.
  char* overwritten_ = nullptr;
  char overwritten_byte_ = 0;
  // The current piece's bytes before its parse, while a longer one may follow.
  std::string unparsed_;
  bool failed_ = false;
  // No piece has changed the text yet (LoadedDocument parses it whole then).
  bool untouched_ = false;

  friend class LoadedDocument;
};

// How the library's own path forms load: printed, texts embedded.
class DocumentForReading : public LoadedDocument {
 public:
  explicit DocumentForReading(const std::string& path) : LoadedDocument(path, LoadingOptions{}) {}
  DocumentForReading(const std::string& path, const LoadingOptions& options)
      : LoadedDocument(path, options) {}
  DocumentForReading(const std::string& path, const LoadingOptions& options, PieceReader& unread)
      : LoadedDocument(path, options, unread) {}
};

}  // namespace quorin::reading
