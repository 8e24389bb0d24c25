// The room extensions' mark on a handshake line.
#include "securechannel/extension.h"

namespace securechannel {

std::string extensionMark(uint8_t version) {
  // A version above 9 has no one-digit form, so it yields no mark, just as 0 does.
  if (version == 0 || version > 9) return {};
  std::string m(ExtensionMarkPrefix);
  m.push_back(static_cast<char>('0' + version));
  return m;
}

uint8_t extensionOffered(std::string_view line) {
  const size_t n = ExtensionMarkPrefix.size() + 1;
  if (line.size() < n) return 0;
  std::string_view tail = line.substr(line.size() - n);
  // A line ending in " QMX/12" fails here: its last six bytes are "QMX/12", without the leading
  // space.
  if (!tail.starts_with(ExtensionMarkPrefix)) return 0;
  const char d = tail.back();
  return d >= '1' && d <= '9' ? static_cast<uint8_t>(d - '0') : 0;
}

}  // namespace securechannel
