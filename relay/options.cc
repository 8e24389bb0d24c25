// Command-line parsing and the listen-address helpers.
#include "relay/options.h"

#include "common/format.h"

namespace relay {

std::string DefaultAddr(const char* port) {
  if (port != nullptr && *port != '\0') return std::string(":") + port;
  return ":8080";
}

std::string Usage(std::string_view program, const std::string& defaultAddr) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  out += "  -addr string\n    \t" + std::string(kAddrHelp);
  if (!defaultAddr.empty()) out += " (default " + qm::Quote(defaultAddr) + ")";
  out += "\n";
  out += "  -dir string\n    \t" + std::string(kDirHelp) + "\n";
  return out;
}

ParseResult ParseCommandLine(std::string_view program, const std::vector<std::string>& args,
                             const std::string& defaultAddr) {
  ParseResult r;
  r.options.addr = defaultAddr;
  auto fail = [&](std::string err) {
    r.outcome = ParseResult::Outcome::kError;
    r.message = err + "\n" + Usage(program, defaultAddr);
    return r;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // first non-option ends parsing
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the options
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    std::string value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    std::string* target = nullptr;
    if (name == "addr") {
      target = &r.options.addr;
    } else if (name == "dir") {
      target = &r.options.dir;
    } else if (name == "h" || name == "help") {
      r.outcome = ParseResult::Outcome::kHelp;
      r.message = Usage(program, defaultAddr);
      return r;
    } else {
      return fail("flag provided but not defined: -" + name);
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    *target = value;
  }
  return r;
}

std::string normalizeAddr(std::string_view addr) {
  if (addr.empty()) return ":";
  if (addr.front() == ':') return std::string(addr);
  if (size_t colon = addr.rfind(':'); colon != std::string_view::npos) {
    return std::string(addr.substr(colon));
  }
  return ":" + std::string(addr);
}

}  // namespace relay
