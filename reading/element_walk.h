#pragma once

// Internal helpers for finding elements the way "//Name" and "Parent//Name"
// XPath queries do, without building node sets. The walk is iterative, so
// arbitrarily deep documents do not exhaust the stack.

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
