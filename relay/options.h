// The relay's configuration: the PORT variable, the -addr and -dir options and
// the listen-address helper the start-up log uses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace relay {

inline constexpr std::string_view kAddrHelp = "listen address";
inline constexpr std::string_view kDirHelp =
    "directory of static web assets (default: assets embedded at build time if present, else "
    "./web/static)";

struct Options {
  std::string addr;
  std::string dir;
};

// ":8080", or ":" followed by port when port is set and not empty.
std::string DefaultAddr(const char* port);

// What parsing the command line came to.
struct ParseResult {
  enum class Outcome {
    kRun,    // options parsed; run with them
    kHelp,   // -h or -help: usage printed, exit 0
    kError,  // bad command line: error and usage printed, exit 2
  };
  Outcome outcome = Outcome::kRun;
  Options options;
  // What goes to standard error: the error line (if any) and the usage.
  std::string message;
};

// Parses the arguments after the program name the way the common flag
// parsers of the Unix world do: one or two dashes, the value after "=" or as
// the next argument, parsing stops at the first non-option (or after "--");
// later occurrences of an option override earlier ones.
ParseResult ParseCommandLine(std::string_view program, const std::vector<std::string>& args,
                             const std::string& defaultAddr);

// The usage text: "Usage of <program>:" and both options with their help.
std::string Usage(std::string_view program, const std::string& defaultAddr);

// The ":port" form of a listen address shown in the second start-up line.
std::string normalizeAddr(std::string_view addr);

}  // namespace relay
