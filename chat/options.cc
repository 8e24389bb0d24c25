// Command-line parsing for quillmar-chat, and the page's rules for links, relay addresses and room codes.
#include "chat/options.h"

#include <cmath>
#include <cstdlib>

#include "core/text.h"

namespace chat {

const char kUsage[] =
    "usage: quillmar-chat [options] [LINK | ROOM]\n"
    "\n"
    "Joins a Quillmar conversation from a terminal: the same room, handshake and\n"
    "checks as the browser page, so either side may be a browser.\n"
    "\n"
    "  LINK                 a shared page link, http(s)://HOST/app#ROOM\n"
    "  ROOM                 a bare conversation code (with -relay, or the local relay)\n"
    "\n"
    "options:\n"
    "  -relay URL           relay address (ws://, wss://, http(s):// or a host name);\n"
    "                       default: the relay of LINK, else ws://localhost:8080/ws\n"
    "  -new                 make a new conversation code, print the link to share, join it\n"
    "  -expect FP           the peer's fingerprint (xxxx-xxxx-xxxx-xxxx); refuse any other\n"
    "  -send TEXT           send TEXT once secured, then leave (repeatable, sent in order);\n"
    "                       without it, standard input that is not a terminal is sent,\n"
    "                       one message per line\n"
    "  -wait SEC            before leaving, keep printing what arrives for SEC seconds\n"
    "                       or until the peer leaves\n"
    "  -timeout SEC         give up when not secured within SEC seconds (default: the\n"
    "                       relay's own 600-second wait for a peer)\n"
    "  -json                one JSON object per event on standard output\n"
    "  -identity FILE       identity file (default $XDG_CONFIG_HOME/quillmar/identity.json)\n"
    "  -pins FILE           pinned peers (default: pins.json beside the identity file)\n"
    "  -passphrase-file FILE\n"
    "                       the identity's passphrase: the first line of FILE (mode 0600)\n"
    "  -no-passphrase       create or use an identity file that is not encrypted\n"
    "  -cacert FILE         trust the certificates in FILE for wss:// instead of the system's\n"
    "  -insecure            wss:// without certificate or host-name checks\n"
    "  -version             print the version and exit\n"
    "  -h, -help, --help    this text\n"
    "\n"
    "The passphrase of the identity file is read from -passphrase-file, else from\n"
    "the environment variable QUILLMAR_PASSPHRASE when it is set, else from the\n"
    "terminal. Prefer the terminal or a file: a process's environment can be read\n"
    "by the same user and by root (/proc/PID/environ) for as long as the process\n"
    "lives. quillmar-chat wipes and unsets QUILLMAR_PASSPHRASE as it starts, but\n"
    "the shell or service that set it keeps it in its own environment.\n"
    "\n"
    "The first run creates the identity. Options may also be written with two\n"
    "dashes or as -name=value.\n"
    "\n"
    "In a terminal, each line typed is a message (lines pasted together go as one);\n"
    "/leave or Ctrl-D leaves.\n"
    "\n"
    "exit status: 0 ok, 1 failure, 2 bad usage, 3 relay unreachable or refusing,\n"
    "4 trust failure (identity changed, fingerprint mismatch, yourself),\n"
    "5 timeout, 6 identity file problem\n";

namespace {

std::string lowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool startsWithScheme(std::string_view t) {
  // A letter, then letters, digits, "+", "-" or ".", then "://".
  if (t.empty() || !std::isalpha(static_cast<unsigned char>(t[0]))) return false;
  size_t i = 1;
  while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '+' || t[i] == '-' || t[i] == '.')) {
    ++i;
  }
  return t.substr(i, 3) == "://";
}

// Percent-decoding as decodeURIComponent; nothing when an escape is broken.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return std::nullopt;
    }
    out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

struct SplitURL {
  std::string scheme;  // lower case
  std::string authority;
  std::string path;
  std::string fragment;
  bool hasFragment = false;
};

std::optional<SplitURL> splitURL(std::string_view text) {
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  SplitURL u;
  u.scheme = lowerASCII(std::string(text.substr(0, sep)));
  std::string_view rest = text.substr(sep + 3);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    u.hasFragment = true;
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  size_t slash = rest.find('/');
  u.authority = std::string(rest.substr(0, slash));
  u.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  // A host is required; white space, user information and escapes in it are
  // not something a relay address has.
  if (u.authority.empty() || u.authority[0] == ':' ||
      u.authority.find_first_of(" \t\r\n@%") != std::string::npos) {
    return std::nullopt;
  }
  return u;
}

qm::Result<double> seconds(const std::string& name, const std::string& v) {
  char* end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  if (v.empty() || end != v.c_str() + v.size() || !std::isfinite(d) || d < 0 || d > 1e7) {
    return qm::Error::New("-" + name + " wants a number of seconds, got \"" + v + "\"");
  }
  return d;
}

}  // namespace

qm::Result<std::string> NormalizeRelay(std::string_view typed) {
  static const qm::Error kInvalid = qm::Error::New("not a valid relay address");
  static const qm::Error kScheme = qm::Error::New("use a ws(s):// or http(s):// address");
  std::string text = core::TrimSpace(typed);
  if (text.empty()) return kInvalid;
  if (!startsWithScheme(text)) {
    std::string_view t = text;
    bool loopback = false;
    for (std::string_view h : {"localhost", "127.0.0.1", "[::1]"}) {
      if (t.substr(0, h.size()) == h && (t.size() == h.size() || t[h.size()] == ':' || t[h.size()] == '/')) {
        loopback = true;
      }
    }
    text = (loopback ? "ws://" : "wss://") + text;
  }
  std::optional<SplitURL> u = splitURL(text);
  if (!u) return kInvalid;
  if (u->scheme == "http") u->scheme = "ws";
  if (u->scheme == "https") u->scheme = "wss";
  if (u->scheme != "ws" && u->scheme != "wss") return kScheme;
  if (u->path.empty() || u->path == "/") u->path = "/ws";
  // Default ports are left out, as a URL's text form leaves them out.
  std::string authority = lowerASCII(u->authority);
  std::string def = u->scheme == "ws" ? ":80" : ":443";
  // (An IPv6 literal ends in "]", so its last group is never taken for a port.)
  if (authority.size() > def.size() && authority.ends_with(def)) authority.resize(authority.size() - def.size());
  return u->scheme + "://" + authority + u->path;
}

qm::Result<Link> ParseLink(std::string_view link) {
  std::optional<SplitURL> u = splitURL(core::TrimSpace(link));
  if (!u || (u->scheme != "http" && u->scheme != "https")) {
    return qm::Error::New("not a conversation link (want http(s)://HOST/app#ROOM)");
  }
  Link out;
  // The page always talks to the relay that served it, at /ws.
  out.relay = (u->scheme == "https" ? "wss://" : "ws://") + lowerASCII(u->authority) + "/ws";
  std::string raw = core::TrimSpace(u->fragment);
  std::optional<std::string> room = percentDecode(raw);
  out.room = core::TrimSpace(room ? *room : raw);
  if (out.room.empty()) return qm::Error::New("the link names no conversation (nothing after \"#\")");
  return out;
}

std::string ShareLink(std::string_view relay, std::string_view room) {
  std::string_view rest = relay;
  std::string scheme = "http://";
  if (rest.substr(0, 6) == "wss://") {
    scheme = "https://";
    rest.remove_prefix(6);
  } else if (rest.substr(0, 5) == "ws://") {
    rest.remove_prefix(5);
  }
  std::string_view authority = rest.substr(0, rest.find('/'));
  // Conversation codes need no escaping; other room names get the page's
  // own encoding of a fragment (spaces and "%" escaped).
  std::string frag;
  for (char c : room) {
    if (c == ' ') {
      frag += "%20";
    } else if (c == '%') {
      frag += "%25";
    } else {
      frag += c;
    }
  }
  return scheme + std::string(authority) + "/app#" + frag;
}

std::string NewRoomCode(Botan::RandomNumberGenerator& rng) {
  // Bytes of 240 and above are drawn again so that each of the 30
  // characters is equally likely (256 is not a multiple of 30).
  std::string code;
  while (code.size() < kRoomLength) {
    uint8_t b = 0;
    rng.randomize(&b, 1);
    if (b < 240) code += kRoomAlphabet[b % kRoomAlphabet.size()];
  }
  return code;
}

qm::Result<Options> ParseOptions(const std::vector<std::string>& args, std::optional<std::string> xdgConfigHome,
                                 std::optional<std::string> home) {
  Options o;
  std::string relayText;
  std::vector<std::string> positional;
  auto usage = [](std::string text) { return qm::Error::New(std::move(text)); };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      positional.push_back(a);
      continue;
    }
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::optional<std::string> inlineValue;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      inlineValue = name.substr(eq + 1);
      name.resize(eq);
    }
    auto value = [&]() -> qm::Result<std::string> {
      if (inlineValue) return *inlineValue;
      if (i + 1 >= args.size()) return usage("-" + name + " needs a value");
      return args[++i];
    };
    auto flag = [&](bool& f) -> qm::Error {
      if (inlineValue) {
        if (*inlineValue == "true" || *inlineValue == "1") {
          f = true;
        } else if (*inlineValue == "false" || *inlineValue == "0") {
          f = false;
        } else {
          return usage("-" + name + " takes no value");
        }
        return qm::Error();
      }
      f = true;
      return qm::Error();
    };
    qm::Error err;
    if (name == "h" || name == "help") {
      o.help = true;
    } else if (name == "version") {
      err = flag(o.version);
    } else if (name == "new") {
      err = flag(o.newRoom);
    } else if (name == "json") {
      err = flag(o.json);
    } else if (name == "insecure") {
      err = flag(o.insecure);
    } else if (name == "no-passphrase") {
      err = flag(o.noPassphrase);
    } else if (name == "relay" || name == "expect" || name == "send" || name == "wait" || name == "timeout" ||
               name == "identity" || name == "pins" || name == "cacert" || name == "passphrase-file") {
      qm::Result<std::string> v = value();
      if (!v.ok()) return v.error();
      if (name == "relay") {
        relayText = *v;
      } else if (name == "expect") {
        o.expect = lowerASCII(core::TrimSpace(*v));
      } else if (name == "send") {
        o.sends.push_back(*v);
      } else if (name == "identity") {
        o.identityFile = *v;
      } else if (name == "pins") {
        o.pinsFile = *v;
      } else if (name == "cacert") {
        o.caFile = *v;
      } else if (name == "passphrase-file") {
        o.passphraseFile = *v;
      } else {
        qm::Result<double> s = seconds(name, *v);
        if (!s.ok()) return s.error();
        (name == "wait" ? o.wait : o.timeout) = *s;
      }
    } else {
      return usage("unknown option " + a + " (see --help)");
    }
    if (err) return err;
  }
  if (o.help || o.version) return o;

  if (positional.size() > 1) return usage("one LINK or ROOM at most, got " + std::to_string(positional.size()));
  std::string linkRelay;
  if (!positional.empty()) {
    if (o.newRoom) return usage("-new makes its own room; drop " + positional[0]);
    const std::string& p = positional[0];
    if (p.find("://") != std::string::npos) {
      qm::Result<Link> l = ParseLink(p);
      if (!l.ok()) return l.error();
      linkRelay = l->relay;
      o.room = l->room;
    } else {
      o.room = core::TrimSpace(p);
      if (o.room.empty()) return usage("please enter a room name");
    }
  } else if (!o.newRoom) {
    return usage("name a conversation (LINK or ROOM) or make one with -new (see --help)");
  }
  if (!relayText.empty()) {
    qm::Result<std::string> r = NormalizeRelay(relayText);
    if (!r.ok()) return usage("-relay: " + r.error().Message());
    o.relay = *r;
  } else if (!linkRelay.empty()) {
    o.relay = linkRelay;
  } else {
    o.relay = std::string(kDefaultRelay);
  }
  if (!o.expect.empty()) {
    // The shape of a fingerprint; anything else can never match.
    bool ok = o.expect.size() == 19;
    for (size_t i = 0; ok && i < o.expect.size(); ++i) {
      char c = o.expect[i];
      ok = (i % 5 == 4) ? c == '-' : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    }
    if (!ok) return usage("-expect wants a fingerprint like 1a2b-3c4d-5e6f-7a8b, got \"" + o.expect + "\"");
  }
  for (const std::string& s : o.sends) {
    if (s.size() > 1048576) {
      return usage("-send text of " + std::to_string(s.size()) + " bytes exceeds the 1048576-byte message limit");
    }
  }
  if (o.insecure && !o.caFile.empty()) return usage("-insecure and -cacert exclude each other");

  if (o.identityFile.empty()) {
    std::string base;
    if (xdgConfigHome && !xdgConfigHome->empty() && (*xdgConfigHome)[0] == '/') {
      base = *xdgConfigHome;
    } else if (home && !home->empty()) {
      base = *home + "/.config";
    } else {
      return usage("no HOME or XDG_CONFIG_HOME: name the identity file with -identity");
    }
    o.identityFile = base + "/quillmar/identity.json";
  }
  if (o.pinsFile.empty()) {
    size_t slash = o.identityFile.rfind('/');
    o.pinsFile = (slash == std::string::npos ? std::string() : o.identityFile.substr(0, slash + 1)) + "pins.json";
  }
  return o;
}

}  // namespace chat
