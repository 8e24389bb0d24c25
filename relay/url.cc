// Request-target parsing, path cleaning and escaping.
#include "relay/url.h"

#include "relay/text.h"

namespace relay {
namespace {

// Splits a request target into a decoded path and a raw query, normalises paths by their text
// alone, and escapes strings for output. The functions share no state; RouterCleanPath roots its
// input and leaves the rest to CleanPath. The prefix test here folds only the letters of s, so the
// prefix must be given in lower case.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<Target> ParseTarget(std::string_view target) {
  std::string_view rest = target;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (startsWithNoCase(rest, scheme)) {
      rest.remove_prefix(scheme.size());
      size_t end = rest.find_first_of("/?");
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
      break;
    }
  }
  if (rest.data() == target.data() && (rest.empty() || rest.front() != '/')) return std::nullopt;
  for (char c : rest) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  Target t;
  std::string_view rawPath = rest;
  // The query is cut off before decoding, so an escaped "%3F" stays part of the path.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    rawPath = rest.substr(0, q);
    t.rawQuery = std::string(rest.substr(q + 1));
  }
  auto decoded = PercentDecode(rawPath, false);
  if (!decoded) return std::nullopt;
  t.path = std::move(*decoded);
  return t;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  // buf[0, w) is the output so far; characters past w are stale but still
  // consulted when backing up over a ".." (the element boundary is a '/').
  std::string buf(n + 1, '\0');
  size_t w = 0, r = 0, dotdot = 0;
  auto append = [&](char c) { buf[w++] = c; };
  if (rooted) {
    append('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      // dotdot is the floor below which ".." may not erase. In "/a/b/../c" w goes from 4 back to
      // 2, leaving "/a", and the result is "/a/c".
      if (w > dotdot) {
        --w;
        while (w > dotdot && buf[w] != '/') --w;
      } else if (!rooted) {
        if (w > 0) append('/');
        append('.');
        append('.');
        // Raising the floor protects the ".." just kept, so "../.." stays as it is.
        dotdot = w;
      }
    } else {
      if ((rooted && w != 1) || (!rooted && w != 0)) append('/');
      for (; r < n && p[r] != '/'; ++r) append(p[r]);
    }
  }
  if (w == 0) return ".";
  return buf.substr(0, w);
}

std::string RouterCleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // Rooting before cleaning lets a leading ".." be dropped: "../a" becomes "/a".
  std::string rooted = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = CleanPath(rooted);
  if (rooted.back() == '/' && np != "/") np.push_back('/');
  return np;
}

std::string EscapePath(std::string_view p) {
  // The unreserved characters and the sub-delimiters a path keeps as they are.
  return qm::PercentEncode(p, "-_.~$&+,/:;=@");
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // "///" has shrunk to "/" by now; the cut below would leave it empty.
  if (p == "/") return "/";
  if (size_t slash = p.rfind('/'); slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

}  // namespace relay
