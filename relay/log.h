// The relay's log: one line per call on standard error, local date and time in front.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace relay {

// "YYYY/MM/DD HH:MM:SS " for the given moment in local time.
std::string LogPrefix(std::chrono::system_clock::time_point when);

// Writes the prefix, the message and a line feed (unless the message already
// ends in one) to standard error in one write, so lines from several threads
// never mix.
void Log(std::string_view message);

}  // namespace relay
