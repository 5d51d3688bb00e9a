#pragma once

// Internal: the local calendar time, for the dates that the outputs carry.

#include <ctime>
#include <string>

namespace quorin::core {

// Now, in the local time zone.
std::tm LocalTimeNow();

// `time` as strftime writes it with `format`, which gives at most 63 bytes.
std::string FormattedTime(const std::tm& time, const char* format);

}  // namespace quorin::core
