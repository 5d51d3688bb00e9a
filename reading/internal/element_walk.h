#pragma once

// Internal: the one walk over a document's elements, in document order, as
// "//Name" and "Parent//Name" XPath queries see them, without building node
// sets. It is iterative, so arbitrarily deep documents do not exhaust the
// stack. A visitor takes the element, or the element and its depth (1 for
// the children of the walk's root); one that returns bool stops the walk by
// returning false. A check for an interruption (core/interruption.h) runs
// as the walk goes.

#include <algorithm>
#include <type_traits>

#include <pugixml.hpp>

#include "core/interruption.h"
#include "reading/internal/document_loading.h"

namespace quorin::reading {
namespace walk_detail {

// Calls `visit` with the depth where it takes one; false means stop.
template <typename Visit>
bool Call(Visit& visit, const pugi::xml_node& node, int depth) {
  if constexpr (std::is_invocable_v<Visit&, const pugi::xml_node&, int>) {
    if constexpr (std::is_same_v<std::invoke_result_t<Visit&, const pugi::xml_node&, int>, bool>) {
      return visit(node, depth);
    } else {
      visit(node, depth);
      return true;
    }
  } else if constexpr (std::is_same_v<std::invoke_result_t<Visit&, const pugi::xml_node&>, bool>) {
    return visit(node);
  } else {
    visit(node);
    return true;
  }
}

// Visits every element strictly below `root`, whose depth is `root_depth`;
// `deepest` receives the greatest depth of any node below it. Returns false
// when the visitor stopped the walk.
template <typename Visit>
bool WalkBelow(const pugi::xml_node& root, int root_depth, Visit& visit, int& deepest) {
  int depth = root_depth + 1;
  deepest = root_depth;
  // A check that a visitor installs ends before the visitor returns, so the
  // thread's check at the start is its check for the whole walk.
  quorin::core::InterruptionCheck* const check = quorin::core::InterruptionCheck::OfThisThread();
  pugi::xml_node node = root.first_child();
  while (node) {
    if (check != nullptr) check->Tick();
    deepest = std::max(deepest, depth);
    if (node.type() == pugi::node_element && !Call(visit, node, depth)) {
      return false;
    }
    if (pugi::xml_node child = node.first_child()) {
      node = child;
      ++depth;
      continue;
    }
    // On to the next sibling of the node or of its nearest ancestor below
    // `root` that has one; each node's sibling is asked for once.
    for (;;) {
      if (pugi::xml_node next = node.next_sibling()) {
        node = next;
        break;
      }
      node = node.parent();
      --depth;
      if (node == root) {
        return true;
      }
    }
  }
  return true;
}

// Removes `child` and everything below it from `parent`. pugixml frees a
// subtree recursively, so a deep one is taken apart leaf by leaf instead.
inline void RemoveSubtree(pugi::xml_node parent, pugi::xml_node child, int depth) {
  constexpr int kDepthFreedAtOnce = 1000;
  if (depth >= kDepthFreedAtOnce) {
    pugi::xml_node node = child;
    for (;;) {
      while (pugi::xml_node first = node.first_child()) {
        node = first;
      }
      if (node == child) {
        break;
      }
      pugi::xml_node above = node.parent();
      above.remove_child(node);
      node = above;
    }
  }
  parent.remove_child(child);
}

}  // namespace walk_detail

// Visits every element strictly below `root`, in document order.
template <typename Visit>
void ForEachElementBelow(const pugi::xml_node& root, Visit&& visit) {
  int deepest = 0;
  walk_detail::WalkBelow(root, 0, visit, deepest);
}

// Visits the elements in the order and with the depths of
// ForEachElementBelow(document), and removes each subtree below the root
// element once all of it has been visited. A visitor that reads only an
// element's subtree and its parent finds them intact, and the memory of the
// removed nodes can hold what it makes from later elements instead of adding
// to the document's.
template <typename Visit>
void ForEachElementReleasingSubtrees(pugi::xml_document& document, Visit&& visit) {
  for (pugi::xml_node top = document.first_child(); top; top = top.next_sibling()) {
    if (top.type() != pugi::node_element) {
      continue;
    }
    walk_detail::Call(visit, top, 1);
    while (const pugi::xml_node child = top.first_child()) {
      if (child.type() == pugi::node_element) {
        walk_detail::Call(visit, child, 2);
      }
      int deepest = 2;
      walk_detail::WalkBelow(child, 2, visit, deepest);
      walk_detail::RemoveSubtree(top, child, deepest - 2);
    }
  }
}

// Visits the elements of a file read in pieces (PieceReader) in the order
// and with the depths of ForEachElementReleasingSubtrees over its whole
// document: the root, without its children, then each child of the root
// with its subtree, as each piece is parsed. A visitor that returns false
// stops the visits but not the reading, so that a file that does not parse
// is still found. Returns false when the file is to be loaded whole instead:
// what the visits made is then to be discarded.
template <typename Visit>
bool ForEachElementInPieces(PieceReader& reader, Visit&& visit) {
  if (reader.Failed()) return false;
  bool visiting = walk_detail::Call(visit, reader.Root(), 1);
  while (reader.NextPiece()) {
    quorin::core::CheckForInterruptionNow();
    for (pugi::xml_node child = reader.Piece().first_child(); visiting && child;
         child = child.next_sibling()) {
      if (child.type() != pugi::node_element) continue;
      int deepest = 2;
      visiting =
          walk_detail::Call(visit, child, 2) && walk_detail::WalkBelow(child, 2, visit, deepest);
    }
  }
  return !reader.Failed();
}

// Element names are short and most differ from the wanted one in their first
// characters; a plain loop that stops there beats a call of strcmp.
inline bool SameName(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

inline bool HasName(const pugi::xml_node& node, const char* name) {
  return SameName(node.name(), name);
}

// The first element named `name` strictly below `root` in document order, or
// an empty node.
inline pugi::xml_node FirstElementBelow(const pugi::xml_node& root, const char* name) {
  pugi::xml_node found;
  ForEachElementBelow(root, [&](const pugi::xml_node& node) {
    if (HasName(node, name)) {
      found = node;
      return false;
    }
    return true;
  });
  return found;
}

// The first child element named `name`, as the relative query "Name" selects
// it, or an empty node; xml_node::child would also find a processing
// instruction of that name.
inline pugi::xml_node FirstChildElement(const pugi::xml_node& parent, const char* name) {
  for (const pugi::xml_node& child : parent.children(name)) {
    if (child.type() == pugi::node_element) return child;
  }
  return pugi::xml_node();
}

// Calls `visit` with each child element named `name`, in document order, as
// the relative query "Name" selects them; xml_node::children(name) would
// also give a processing instruction of that name.
template <typename Visit>
void ForEachChildElement(const pugi::xml_node& parent, const char* name, Visit visit) {
  for (const pugi::xml_node& child : parent.children(name)) {
    if (child.type() == pugi::node_element) visit(child);
  }
}

inline const char* TextOf(const pugi::xml_node& element) { return element.text().as_string(""); }

}  // namespace quorin::reading
