// Command-line parsing for quillmar-chat, and the page's rules for links, relay addresses and room codes.
#include "chat/options.h"

#include <cmath>
#include <cstdlib>

#include "chat/invitation.h"
#include "common/flags.h"
#include "common/limits.h"
#include "common/text.h"
#include "core/invite.h"
#include "core/text.h"

namespace chat {

// Turns the words of the command line into one checked Options value, and holds the rules by which
// links, relay addresses and room codes are read and written. ParseOptions drives the work:
// readWords matches words against the kFlags table and fills a Given, chooseRoom settles the room
// and any relay a link names, and chooseRelay weighs that relay against -relay. Only then do
// checkTogether and defaultFiles run on the filled options. The first error ends the parse and is
// returned as a qm::Error. ShareLink writes the link form that ParseLink reads back.
const char kUsage[] =
    "usage: quillmar-chat [options] [LINK | ROOM]\n"
    "\n"
    "Joins a Quillmar conversation from a terminal: the same room, handshake and\n"
    "checks as the browser page, so either side may be a browser.\n"
    "\n"
    "  LINK                 a shared page link, http(s)://HOST/app#ROOM; an invitation\n"
    "                       link (from -new or the page) also proves who made it\n"
    "  ROOM                 a bare conversation code (with -relay, or the local relay)\n"
    "\n"
    "options:\n"
    "  -relay URL           relay address (ws://, wss://, http(s):// or a host name);\n"
    "                       default: the relay of LINK, else ws://localhost:8080/ws\n"
    "  -new                 make a new conversation and an invitation link for one person,\n"
    "                       print the link, join; the link holds while this run lasts\n"
    "  -expect FP           the peer's fingerprint (xxxx-xxxx-xxxx-xxxx); refuse any other\n"
    "  -safety CODE         the safety code the other person reads to you (40 digits);\n"
    "                       refuse a peer whose code differs, else mark it verified\n"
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
    "Trust: a link made with -new, opened by the other person, verifies both of\n"
    "you to each other (\"verified by link\"); a plain code or link trusts the\n"
    "first identity seen in the room (\"trusted on first use\"). Once secured the\n"
    "safety code is shown: read it to each other, or pass it to -safety.\n"
    "\n"
    "In a terminal, each line typed is a message (lines pasted together go as one);\n"
    "/leave or Ctrl-D leaves.\n"
    "\n"
    "exit status: 0 ok, 1 failure, 2 bad usage, 3 relay unreachable or refusing,\n"
    "4 trust failure (identity changed, fingerprint or safety code mismatch, a link\n"
    "that does not match who answered, a wrong proof of your link, yourself),\n"
    "5 timeout, 6 identity file problem\n";

namespace {

// Tells a full address from a bare host with a port: in "localhost:8080" the scan stops at the
// colon, and ":80" is not "://". The casts to unsigned char are needed because the ctype functions
// are undefined for negative values, which a plain char can hold.
bool startsWithScheme(std::string_view t) {
  // A letter, then letters, digits, "+", "-" or ".", then "://".
  if (t.empty() || !std::isalpha(static_cast<unsigned char>(t[0]))) return false;
  size_t i = 1;
  while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '+' || t[i] == '-' || t[i] == '.')) {
    ++i;
  }
  // i is at most t.size() here, so substr cannot throw, and it returns fewer than three characters
  // when the text ends early, which simply compares unequal.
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
    // The length test must come first, since it keeps both index reads in range. For "%2" at i =
    // 0, i + 2 equals the size, so the escape is refused.
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return std::nullopt;
    }
    // Two hex digits are certain by now, so stoi cannot throw; "%2F" gives 47, a slash. Moving i
    // by 2, plus the loop's own step, passes the whole escape.
    out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// The pieces splitURL cuts out. The authority keeps its case and any port, the path is empty or
// starts with a slash, and a query is not kept.
struct SplitURL {
  std::string scheme;  // lower case
  std::string authority;
  std::string path;
  std::string fragment;
  bool hasFragment = false;
};

// Checks only the shape, not which scheme it is; NormalizeRelay and ParseLink each apply their own
// list of schemes to the result.
std::optional<SplitURL> splitURL(std::string_view text) {
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  SplitURL u;
  u.scheme = qm::AsciiLower(std::string(text.substr(0, sep)));
  std::string_view rest = text.substr(sep + 3);
  // The fragment has to go first, because it runs to the end of the text and may itself hold "?"
  // or "/". From "h/app#a?b" it is "a?b"; cutting at "?" first would shorten it to "a".
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    u.hasFragment = true;
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  size_t slash = rest.find('/');
  // Without a slash, slash is npos and substr takes all of rest, so the whole remainder is the
  // authority and the path stays empty.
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

// name comes without its dash, which is added for the message.
qm::Result<double> seconds(const std::string& name, const std::string& v) {
  char* end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  // strtod reports where it stopped, so trailing text is caught: "5s" stops after one of two
  // characters. Empty text needs its own test, because there the start is also the end. isfinite
  // turns away "inf" and "nan", which strtod accepts; nan would otherwise pass both comparisons. 0
  // and 1e7 themselves are allowed.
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
      // The host name must be followed by the end, a port or a path, so "localhostile" does not
      // count as loopback. When the prefix matches but the sizes differ, t is longer than h, so
      // t[h.size()] exists.
      if (t.substr(0, h.size()) == h && (t.size() == h.size() || t[h.size()] == ':' || t[h.size()] == '/')) {
        loopback = true;
      }
    }
    text = (loopback ? "ws://" : "wss://") + text;
  }
  std::optional<SplitURL> u = splitURL(text);
  if (!u) return kInvalid;
  // Mapped before the scheme check and the default port below, so both deal with only ws and wss.
  if (u->scheme == "http") u->scheme = "ws";
  if (u->scheme == "https") u->scheme = "wss";
  if (u->scheme != "ws" && u->scheme != "wss") return kScheme;
  if (u->path.empty() || u->path == "/") u->path = "/ws";
  // Default ports are left out, as a URL's text form leaves them out.
  std::string authority = qm::AsciiLower(u->authority);
  // The port dropped depends on the final scheme: "host:443" becomes "host" under wss but keeps
  // its port under ws.
  std::string def = u->scheme == "ws" ? ":80" : ":443";
  // (An IPv6 literal ends in "]", so its last group is never taken for a port.)
  if (authority.size() > def.size() && authority.ends_with(def)) authority.resize(authority.size() - def.size());
  return u->scheme + "://" + authority + u->path;
}

// Only the scheme, authority and fragment of the link count; its path and query are ignored.
qm::Result<Link> ParseLink(std::string_view link) {
  std::optional<SplitURL> u = splitURL(core::TrimSpace(link));
  if (!u || (u->scheme != "http" && u->scheme != "https")) {
    return qm::Error::New("not a conversation link (want http(s)://HOST/app#ROOM)");
  }
  Link out;
  // The page always talks to the relay that served it, at /ws.
  out.relay = (u->scheme == "https" ? "wss://" : "ws://") + qm::AsciiLower(u->authority) + "/ws";
  std::string raw = core::TrimSpace(u->fragment);
  // A broken escape is not an error: a fragment such as "50%" is used as it stands.
  std::optional<std::string> room = percentDecode(raw);
  // Trimmed again because decoding can bring out new white space: "%20" becomes a single space,
  // then nothing, and is refused below.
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
  // "%" must be escaped because ParseLink decodes the fragment. A room literally named "a%20" is
  // written "a%2520" and comes back unchanged; left alone it would come back as "a".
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
  // Tests the length of the code, not the number of draws, so a rejected byte costs another draw
  // and never shortens the code.
  while (code.size() < kRoomLength) {
    uint8_t b = 0;
    rng.randomize(&b, 1);
    // 240 is 8 times 30, so each character has exactly 8 byte values; 45 gives index 15, "h".
    // Keeping 240 to 255 would give the first 16 characters a ninth. Changing the alphabet's
    // length means changing this bound too.
    if (b < 240) code += kRoomAlphabet[b % kRoomAlphabet.size()];
  }
  return code;
}

namespace {

// What the words of the command line say, before they are checked together.
struct Given {
  // Flags write here directly, except for -relay; room, invite and relay are filled in after all
  // words have been read.
  Options options;
  std::string relayText;  // -relay as typed
  std::vector<std::string> positional;
};

// Builds a failure. A default-constructed qm::Error means success, which is why the functions here
// return {} when all is well and callers test the result as a condition.
qm::Error usage(std::string text) { return qm::Error::New(std::move(text)); }

// How an option is written.
enum class Form {
  kSwitch,    // bare, or =true/=1/=false/=0
  kPresence,  // bare; a value after "=" is ignored ("-help=x" still helps)
  kValue,     // takes a value: after "=", else the next word
};

// One row of the option table. applyFlag uses toggle or take according to form without a null
// check, so a kSwitch or kPresence row must set toggle and a kValue row must set take.
struct Flag {
  std::string_view name;
  Form form;
  bool Options::*toggle = nullptr;  // kSwitch, kPresence
  qm::Error (*take)(Given&, std::string_view name, const std::string& value) = nullptr;  // kValue
};

// The field is a template argument, so each instance is an ordinary function that fits Flag::take.
// Giving the option twice keeps the last value.
template <std::string Options::*field>
qm::Error store(Given& g, std::string_view, const std::string& v) {
  g.options.*field = v;
  return {};
}

// The field is written only after the number parses. Being optional, it keeps "not given" apart
// from an explicit 0.
template <std::optional<double> Options::*field>
qm::Error storeSeconds(Given& g, std::string_view name, const std::string& v) {
  qm::Result<double> s = seconds(std::string(name), v);
  if (!s.ok()) return s.error();
  g.options.*field = *s;
  return {};
}

// Names are listed without dashes and must match in full; abbreviations are not recognised.
const Flag kFlags[] = {
    {"h", Form::kPresence, &Options::help},
    {"help", Form::kPresence, &Options::help},
    {"version", Form::kSwitch, &Options::version},
    {"new", Form::kSwitch, &Options::newRoom},
    {"json", Form::kSwitch, &Options::json},
    {"insecure", Form::kSwitch, &Options::insecure},
    {"no-passphrase", Form::kSwitch, &Options::noPassphrase},
    {"relay", Form::kValue, nullptr,
     [](Given& g, std::string_view, const std::string& v) {
       // Kept as typed; chooseRelay normalises it later and puts "-relay:" before any error.
       g.relayText = v;
       return qm::Error();
     }},
    {"expect", Form::kValue, nullptr,
     [](Given& g, std::string_view, const std::string& v) {
       // Lower case matters: fingerprintShaped, called from checkTogether, accepts only a to f in
       // lower case.
       g.options.expect = qm::AsciiLower(core::TrimSpace(v));
       return qm::Error();
     }},
    {"safety", Form::kValue, nullptr,
     [](Given& g, std::string_view, const std::string& v) {
       // People write the groups with spaces, dashes or nothing between them.
       g.options.safety = core::SafetyDigits(v);
       if (g.options.safety.size() == kSafetyCodeDigits) return qm::Error();
       return usage("-safety wants the " + std::to_string(kSafetyCodeDigits) +
                    " digits of a safety code (eight groups of five), got \"" + v + "\"");
     }},
    {"send", Form::kValue, nullptr,
     [](Given& g, std::string_view, const std::string& v) {
       // Appends where the other value options overwrite, so repeated -send texts keep their
       // order.
       g.options.sends.push_back(v);
       return qm::Error();
     }},
    {"wait", Form::kValue, nullptr, &storeSeconds<&Options::wait>},
    {"timeout", Form::kValue, nullptr, &storeSeconds<&Options::timeout>},
    {"identity", Form::kValue, nullptr, &store<&Options::identityFile>},
    {"pins", Form::kValue, nullptr, &store<&Options::pinsFile>},
    {"cacert", Form::kValue, nullptr, &store<&Options::caFile>},
    {"passphrase-file", Form::kValue, nullptr, &store<&Options::passphraseFile>},
};

const Flag* findFlag(std::string_view name) {
  for (const Flag& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

qm::Error applyFlag(const Flag& f, const qm::FlagWord& word, const std::vector<std::string>& args, size_t& i,
                    Given& g) {
  switch (f.form) {
    case Form::kPresence:
      g.options.*f.toggle = true;
      return {};
    case Form::kSwitch: {
      std::optional<bool> on = qm::SwitchValue(word.value);
      if (!on) return usage("-" + word.name + " takes no value");
      // Assigns rather than only setting, so a later -json=false undoes an earlier -json.
      g.options.*f.toggle = *on;
      return {};
    }
    case Form::kValue: {
      std::optional<std::string> v = qm::FlagValue(word, args, i);
      if (!v) return usage("-" + word.name + " needs a value");
      return f.take(g, word.name, *v);
    }
  }
  return {};
}

// Options and positional words may come in any order; "--" makes every
// word after it positional.
qm::Result<Given> readWords(const std::vector<std::string>& args) {
  Given g;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // The + 1 skips the "--" itself; if it is the last word, the range is empty and nothing is
      // added.
      g.positional.insert(g.positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    std::optional<qm::FlagWord> word = qm::SplitFlagWord(a);
    if (!word) {
      g.positional.push_back(a);
      continue;
    }
    const Flag* f = findFlag(word->name);
    if (f == nullptr) return usage("unknown option " + a + " (see --help)");
    // i goes by reference so that a value taken from the next word is stepped over here and not
    // read again as a word of its own.
    if (qm::Error err = applyFlag(*f, *word, args, i, g)) return err;
  }
  return g;
}

// The room, and the relay a link names (empty for a bare room or -new).
qm::Result<std::string> chooseRoom(Given& g) {
  Options& o = g.options;
  if (g.positional.size() > 1) return usage("one LINK or ROOM at most, got " + std::to_string(g.positional.size()));
  if (g.positional.empty()) {
    if (!o.newRoom) return usage("name a conversation (LINK or ROOM) or make one with -new (see --help)");
    return std::string();
  }
  const std::string& p = g.positional[0];
  if (o.newRoom) return usage("-new makes its own room; drop " + p);
  // "://" anywhere in the word makes it a link, so a bare room name cannot contain it.
  if (p.find("://") != std::string::npos) {
    qm::Result<Link> l = ParseLink(p);
    if (!l.ok()) return l.error();
    o.room = l->room;
    o.invite = TakeInvitation(o.room);
    // ParseLink has already refused an empty room, so this catches a fragment that TakeInvitation
    // leaves with no room name.
    if (o.room.empty()) return qm::Error::New("the link names no conversation (nothing after \"#\")");
    return l->relay;
  }
  o.room = core::TrimSpace(p);
  o.invite = TakeInvitation(o.room);
  if (o.room.empty()) return usage("please enter a room name");
  return std::string();
}

// -relay wins over the link's relay; the local relay is the last resort.
qm::Result<std::string> chooseRelay(const std::string& relayText, const std::string& linkRelay) {
  // An empty -relay value counts as not given and falls through to the link's relay. That one is
  // used as it is, since ParseLink already built a full ws or wss address.
  if (!relayText.empty()) {
    qm::Result<std::string> r = NormalizeRelay(relayText);
    if (!r.ok()) return usage("-relay: " + r.error().Message());
    return r;
  }
  if (!linkRelay.empty()) return linkRelay;
  return std::string(kDefaultRelay);
}

// The shape of a fingerprint; anything else could never match.
bool fingerprintShaped(std::string_view fp) {
  // Four groups of four digits and three dashes make 19 characters; i % 5 == 4 picks out the
  // dashes at 4, 9 and 14.
  bool ok = fp.size() == 19;
  for (size_t i = 0; ok && i < fp.size(); ++i) {
    char c = fp[i];
    ok = (i % 5 == 4) ? c == '-' : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
  return ok;
}

// Runs after all words are read, so the order in which options were typed makes no difference.
qm::Error checkTogether(const Options& o) {
  if (!o.expect.empty() && !fingerprintShaped(o.expect)) {
    return usage("-expect wants a fingerprint like 1a2b-3c4d-5e6f-7a8b, got \"" + o.expect + "\"");
  }
  for (const std::string& s : o.sends) {
    // size() counts bytes, not characters, so text outside ASCII reaches the limit sooner.
    if (s.size() > qm::kMaxMessageBytes) {
      return usage("-send text of " + std::to_string(s.size()) + " bytes exceeds the " +
                   std::to_string(qm::kMaxMessageBytes) + "-byte message limit");
    }
  }
  if (o.insecure && !o.caFile.empty()) return usage("-insecure and -cacert exclude each other");
  return {};
}

// The identity under the configuration folder, the pins beside the identity.
qm::Error defaultFiles(Options& o, const std::optional<std::string>& xdgConfigHome,
                       const std::optional<std::string>& home) {
  // The environment matters only when -identity is absent, so naming the file works even without
  // HOME.
  if (o.identityFile.empty()) {
    std::string base;
    // A relative XDG_CONFIG_HOME is ignored, as if it were unset, and HOME is tried next.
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
    // Must follow the block above, because the folder comes from the final identity path:
    // "/a/id.json" gives "/a/pins.json", and a bare "id.json" gives "pins.json" in the working
    // directory.
    size_t slash = o.identityFile.rfind('/');
    o.pinsFile = (slash == std::string::npos ? std::string() : o.identityFile.substr(0, slash + 1)) + "pins.json";
  }
  return {};
}

}  // namespace

qm::Result<Options> ParseOptions(const std::vector<std::string>& args, std::optional<std::string> xdgConfigHome,
                                 std::optional<std::string> home) {
  // All words are read before help is considered, so an unknown option is still an error alongside
  // -help.
  qm::Result<Given> given = readWords(args);
  if (!given.ok()) return given.error();
  Options& o = given->options;
  // Help and the version need no conversation.
  if (o.help || o.version) return o;
  // Must come before chooseRelay, which needs the relay found in the link; an empty string means
  // there was none.
  qm::Result<std::string> linkRelay = chooseRoom(*given);
  if (!linkRelay.ok()) return linkRelay.error();
  qm::Result<std::string> relay = chooseRelay(given->relayText, *linkRelay);
  if (!relay.ok()) return relay.error();
  o.relay = *relay;
  if (qm::Error err = checkTogether(o)) return err;
  if (qm::Error err = defaultFiles(o, xdgConfigHome, home)) return err;
  return o;
}

}  // namespace chat
