#pragma once

// Internal: ParsePoints into a caller's vector, so that a caller reading many
// point lists reuses one buffer.

#include <string>
#include <vector>

namespace quorin::reading {

// Appends the numbers of `text` to `values`, reporting unreadable tokens on
// the standard error stream exactly as ParsePoints does.
void AppendParsedPoints(const std::string& text, std::vector<double>& values);

}  // namespace quorin::reading
