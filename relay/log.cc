// Log lines on standard error.
#include "relay/log.h"

#include "relay/sys.h"

#include <cstdio>
#include <ctime>

namespace relay {

// Builds each log line as one string, local time first, and hands it to WriteStderr in a single
// call, so prefix and message are not written separately.
std::string LogPrefix(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  const std::tm local = LocalTime(t);
  char buf[64];
  // tm counts years from 1900 and months from 0, hence the two additions.
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

void Log(std::string_view message) {
  std::string line = LogPrefix(std::chrono::system_clock::now());
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  WriteStderr(line);
}

}  // namespace relay
