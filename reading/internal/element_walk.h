#pragma once

// Internal helpers for finding elements the way "//Name" and "Parent//Name"
// XPath queries do, without building node sets. The walk is iterative, so
// arbitrarily deep documents do not exhaust the stack.

#include <algorithm>
#include <type_traits>

#include <pugixml.hpp>

namespace quorin::reading {

// Visits every element strictly below `root`, in document order. A visitor
// that returns bool stops the walk by returning false.
template <typename Visit>
void ForEachElementBelow(const pugi::xml_node& root, Visit&& visit) {
  pugi::xml_node node = root.first_child();
  while (node) {
    if (node.type() == pugi::node_element) {
      if constexpr (std::is_same_v<decltype(visit(node)), bool>) {
        if (!visit(node)) {
          return;
        }
      } else {
        visit(node);
      }
    }
    if (pugi::xml_node child = node.first_child()) {
      node = child;
      continue;
    }
    while (node != root && !node.next_sibling()) {
      node = node.parent();
    }
    if (node == root) {
      return;
    }
    node = node.next_sibling();
  }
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

// Visits the elements in the order of ForEachElementBelow(document), and
// removes each subtree below the root element once all of it has been
// visited. A visitor that reads only an element's subtree and its parent finds
// them intact, and the memory of the removed nodes can hold what it makes from
// later elements instead of adding to the document's.
template <typename Visit>
void ForEachElementReleasingSubtrees(pugi::xml_document& document, Visit visit) {
  for (pugi::xml_node top = document.first_child(); top; top = top.next_sibling()) {
    if (top.type() != pugi::node_element) {
      continue;
    }
    visit(top);
    while (const pugi::xml_node child = top.first_child()) {
      // The walk of ForEachElementBelow, counting how deep the subtree goes.
      int depth = 0;
      int deepest = 0;
      pugi::xml_node node = child;
      for (;;) {
        if (node.type() == pugi::node_element) {
          visit(node);
        }
        if (pugi::xml_node first = node.first_child()) {
          node = first;
          deepest = std::max(deepest, ++depth);
          continue;
        }
        while (node != child && !node.next_sibling()) {
          node = node.parent();
          --depth;
        }
        if (node == child) {
          break;
        }
        node = node.next_sibling();
      }
      RemoveSubtree(top, child, deepest);
    }
  }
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

inline const char* TextOf(const pugi::xml_node& element) {
  return element.text().as_string("");
}

}  // namespace quorin::reading
