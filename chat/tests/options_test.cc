// Tests of quillmar-chat's command line: links, relay addresses, room codes and usage errors.
#include "chat/options.h"

#include <gtest/gtest.h>

#include "chat/net.h"

namespace chat {
namespace {

// Parses with a fixed configuration folder and home folder, so that the expected default paths do
// not depend on the machine running the tests.
qm::Result<Options> parse(std::vector<std::string> args) {
  return ParseOptions(args, std::string("/cfg"), std::string("/home/u"));
}

TEST(Options, LinksRoomsAndRelays) {
  struct Case {
    std::vector<std::string> args;
    std::string relay, room;
  } cases[] = {
      // A shared link: the relay that serves the page, the room in the fragment.
      {{"https://chat.example.org/app#abc23"}, "wss://chat.example.org/ws", "abc23"},
      {{"http://localhost:8080/app#%20my%20room%20"}, "ws://localhost:8080/ws", "my room"},
      {{"HTTPS://Chat.Example.org:8443/quillmar.html#k"}, "wss://chat.example.org:8443/ws", "k"},
      // -relay wins over the link's relay.
      {{"-relay", "ws://127.0.0.1:9/ws", "https://x.org/app#r"}, "ws://127.0.0.1:9/ws", "r"},
      // A bare room: the local relay, or -relay normalised as the page does.
      {{"  room1 "}, "ws://localhost:8080/ws", "room1"},
      {{"-relay", "chat.example.org", "r"}, "wss://chat.example.org/ws", "r"},
      {{"-relay", "localhost:8080", "r"}, "ws://localhost:8080/ws", "r"},
      {{"--relay=https://relay.example.org:443/", "r"}, "wss://relay.example.org/ws", "r"},
      {{"-relay", "http://10.0.0.1:80/custom/ws?x=1#y", "r"}, "ws://10.0.0.1/custom/ws", "r"},
      {{"-relay", "[::1]:8080", "r"}, "ws://[::1]:8080/ws", "r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    qm::Result<Options> o = parse(c.args);
    ASSERT_TRUE(o.ok()) << o.error().Message();
    EXPECT_EQ(o->relay, c.relay);
    EXPECT_EQ(o->room, c.room);
  }
}

TEST(Options, ScriptContract) {
  // Mixes both ways of giving a value, "-send one" and "-send=two". Repeated -send options add up
  // in the order given; they do not replace each other.
  qm::Result<Options> o = parse({"-send", "one", "-json", "-send=two", "-wait", "2.5", "-expect",
                                 " 1A2B-3C4D-5E6F-7A8B ", "-identity", "/tmp/id.json", "-insecure", "r"});
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(o->sends, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(o->json);
  EXPECT_TRUE(o->insecure);
  EXPECT_EQ(*o->wait, 2.5);
  // The fingerprint is stored trimmed and in lower case, so it can be typed with capitals or
  // pasted with spaces.
  EXPECT_EQ(o->expect, "1a2b-3c4d-5e6f-7a8b");
  EXPECT_EQ(o->identityFile, "/tmp/id.json");
  // No pin file was named, so it goes into the folder of the identity file: /tmp/id.json leads to
  // /tmp/pins.json.
  EXPECT_EQ(o->pinsFile, "/tmp/pins.json");

  // Without a configuration folder the default falls back to .config under the home folder; with
  // one, as in parse, that folder is used directly.
  qm::Result<Options> d = ParseOptions({"r"}, std::nullopt, std::string("/home/u"));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->identityFile, "/home/u/.config/quillmar/identity.json");
  EXPECT_EQ(parse({"r"})->identityFile, "/cfg/quillmar/identity.json");
  EXPECT_TRUE(parse({"--help"})->help);
  // Needs no room, like --help.
  EXPECT_TRUE(parse({"-version"})->version);
}

// Compares whole messages, so rewording one in the parser means changing it here too. The -send
// row is one byte over the limit: 1048576 + 1.
TEST(Options, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, "name a conversation (LINK or ROOM) or make one with -new (see --help)"},
      {{"a", "b"}, "one LINK or ROOM at most, got 2"},
      {{"-new", "r"}, "-new makes its own room; drop r"},
      {{"-frobnicate", "r"}, "unknown option -frobnicate (see --help)"},
      {{"r", "-send"}, "-send needs a value"},
      {{"-wait", "soon", "r"}, "-wait wants a number of seconds, got \"soon\""},
      {{"-wait", "-1", "r"}, "-wait wants a number of seconds, got \"-1\""},
      {{"-expect", "abcd", "r"}, "-expect wants a fingerprint like 1a2b-3c4d-5e6f-7a8b, got \"abcd\""},
      {{"-relay", "ftp://x.org", "r"}, "-relay: use a ws(s):// or http(s):// address"},
      {{"-relay", "ws://", "r"}, "-relay: not a valid relay address"},
      {{"https://x.org/app"}, "the link names no conversation (nothing after \"#\")"},
      {{"ftp://x.org/app#r"}, "not a conversation link (want http(s)://HOST/app#ROOM)"},
      {{"   "}, "please enter a room name"},
      {{"-json=maybe", "r"}, "-json takes no value"},
      {{"-insecure", "-cacert", "ca.pem", "r"}, "-insecure and -cacert exclude each other"},
      {{"-send", std::string(1048577, 'x'), "r"}, "-send text of 1048577 bytes exceeds the 1048576-byte message limit"},
  };
  for (const auto& c : cases) {
    qm::Result<Options> o = parse(c.args);
    // Labels a failure with the expected error, not with the last argument as other tests do,
    // because the first row has no arguments and back() on an empty vector is undefined.
    ASSERT_FALSE(o.ok()) << c.error;
    EXPECT_EQ(o.error().Message(), c.error);
  }
}

// The forms an option may take, and where options end.
TEST(Options, WordForms) {
  struct Case {
    std::vector<std::string> args;
    std::string room;
    bool json;
    std::vector<std::string> sends;
  } cases[] = {
      {{"r", "-json"}, "r", true, {}},  // options may follow the room
      {{"--json", "r"}, "r", true, {}},
      {{"-json=false", "r"}, "r", false, {}},
      {{"-json", "-json=0", "r"}, "r", false, {}},  // the last one counts
      {{"-json=1", "r"}, "r", true, {}},
      {{"-send", "-json", "r"}, "r", false, {"-json"}},  // a value may start with a dash
      {{"-send=", "--send=a=b", "r"}, "r", false, {"", "a=b"}},
      {{"-json", "--", "-send"}, "-send", true, {}},  // after "--" every word is positional
      {{"-"}, "-", false, {}},
  };
  for (const auto& c : cases) {
    // Prints the whole argument list, since most rows end in the same word and the last one alone
    // would not tell them apart.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    qm::Result<Options> o = parse(c.args);
    ASSERT_TRUE(o.ok()) << o.error().Message();
    EXPECT_EQ(o->room, c.room);
    EXPECT_EQ(o->json, c.json);
    EXPECT_EQ(o->sends, c.sends);
  }
  // Help takes no notice of a value, and is asked for even before a room is named.
  EXPECT_TRUE(parse({"-help=no"})->help);
  // Two rooms would be a usage error by themselves; with -h the count is not checked.
  EXPECT_TRUE(parse({"-h", "a", "b"})->help);
  // ...but a bad word after it is still an error.
  EXPECT_EQ(parse({"-h", "-wait=x"}).error().Message(), "-wait wants a number of seconds, got \"x\"");
  // Unlike -help=no, -version=0 does switch the option off, so the missing conversation is an
  // error again.
  EXPECT_EQ(parse({"-version=0"}).error().Message(),
            "name a conversation (LINK or ROOM) or make one with -new (see --help)");
  // One or two leading dashes are accepted, not three. An unknown option is quoted as typed, with
  // its dashes and value, while errors about known options use the one-dash name: --pins is
  // reported as -pins.
  EXPECT_EQ(parse({"---json", "r"}).error().Message(), "unknown option ---json (see --help)");
  EXPECT_EQ(parse({"--bogus=1", "r"}).error().Message(), "unknown option --bogus=1 (see --help)");
  EXPECT_EQ(parse({"r", "--pins"}).error().Message(), "-pins needs a value");
  EXPECT_EQ(parse({"--insecure=yes", "r"}).error().Message(), "-insecure takes no value");
}

TEST(Options, RoomCodesAndShareLinks) {
  Botan::System_RNG rng;
  std::string code = NewRoomCode(rng);
  ASSERT_EQ(code.size(), kRoomLength);
  for (char c : code) EXPECT_NE(kRoomAlphabet.find(c), std::string_view::npos) << c;
  // The way back from relay to page: wss becomes https, ws becomes http, and the path /ws becomes
  // /app.
  EXPECT_EQ(ShareLink("wss://chat.example.org/ws", "abc"), "https://chat.example.org/app#abc");
  EXPECT_EQ(ShareLink("ws://localhost:8080/ws", "my room"), "http://localhost:8080/app#my%20room");
  // A printed link leads back to the same relay and room.
  qm::Result<Link> back = ParseLink(ShareLink("ws://127.0.0.1:8080/ws", "a b%c"));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->relay, "ws://127.0.0.1:8080/ws");
  // The room holds a percent sign as well as a space. It survives only if ShareLink escapes the
  // percent sign too, since ParseLink decodes escapes.
  EXPECT_EQ(back->room, "a b%c");
}

// The host loses the brackets of an IPv6 address, while hostHeader keeps them, because a port
// follows after a colon. The query stays in the target here, although the -relay option drops it.
TEST(RelayAddress, Splits) {
  qm::Result<RelayAddress> a = ParseRelayAddress("wss://[::1]:8443/ws?room=x");
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->tls);
  EXPECT_EQ(a->host, "::1");
  EXPECT_EQ(a->port, "8443");
  EXPECT_EQ(a->target, "/ws?room=x");
  EXPECT_EQ(a->hostHeader, "[::1]:8443");
  a = ParseRelayAddress("ws://relay.example.org/ws");
  ASSERT_TRUE(a.ok());
  // The address names no port, so the scheme's default is filled in for connecting but left out of
  // the host header.
  EXPECT_EQ(a->port, "80");
  EXPECT_EQ(a->hostHeader, "relay.example.org");
  // In turn: a scheme that is not ws or wss, an empty host, a user name before the host, a port
  // above 65535, and a bracket that is never closed.
  for (const char* bad : {"http://x/ws", "ws://:80/ws", "ws://u@x/ws", "ws://x:99999/ws", "ws://[::1/ws"}) {
    EXPECT_FALSE(ParseRelayAddress(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace chat
