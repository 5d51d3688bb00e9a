#pragma once

// Internal: the one reader of comma-separated numbers. Two faces share its
// tokenizer and its fast path: the lenient face of ParsePoints, and a strict
// face for callers that must not take a token for a number unless all of it
// is one.

#include <cstddef>
#include <string>
#include <vector>

#include "core/plain_decimal.h"

namespace quorin::reading {

enum class UnreadableTokens {
  kReported,  // a line on the standard error stream for each, as ParsePoints does
  kSkipped,   // left out without a word
};

// Appends the numbers of `text` to `values` as ParsePoints reads them: each
// token as std::stod reads it on its own (the longest numeric prefix); a token
// that gives no number is left out, and reported as `unreadable` says.
void AppendParsedPoints(const std::string& text, std::vector<double>& values,
                        UnreadableTokens unreadable = UnreadableTokens::kReported);

// Reads `text` into `values` (cleared first) and prints nothing. A token is
// a number only when all of it, but for blanks around it, is a finite decimal
// number; the first token that is not makes this return false with
// `problem` naming it, e.g. "\"2abc\" is not a number".
bool ReadStrictNumbers(const std::string& text, std::vector<double>& values, std::string& problem);

// ReadStrictNumbers of the `size` bytes at `text`, which need not be followed
// by a terminating zero (a slice of a larger text): the same numbers, the
// same refusals and the same problem.
bool ReadStrictNumbers(const char* text, std::size_t size, std::vector<double>& values,
                       std::string& problem);

// The same, and beside each number (in `digits`, cleared first) the digits of
// its text where that text is a plain decimal (core/plain_decimal.h); none
// kept for any other.
bool ReadStrictNumbers(const char* text, std::size_t size, std::vector<double>& values,
                       std::vector<core::PlainDecimal>& digits, std::string& problem);

}  // namespace quorin::reading
