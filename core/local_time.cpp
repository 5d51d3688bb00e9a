#include "core/local_time.h"

namespace quorin::core {

// localtime_r, unlike localtime, need not look at TZ again: tzset first, so
// that a zone set since the last call counts, as it does for localtime.
std::tm LocalTimeNow() {
  const std::time_t now = std::time(nullptr);
  tzset();
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

std::string FormattedTime(const std::tm& time, const char* format) {
  char buffer[64];
  const std::size_t length = std::strftime(buffer, sizeof buffer, format, &time);
  return std::string(buffer, length);
}

}  // namespace quorin::core
