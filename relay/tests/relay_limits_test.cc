// The relay's limits without a socket: duration and limit flags, the request
// reader over bytes in memory, client addresses behind proxies, the
// connection caps.
#include "relay/admission.h"
#include "relay/options.h"
#include "relay/request_reader.h"

#include <gtest/gtest.h>

namespace relay {
namespace {

using namespace std::chrono_literals;
using Status = RequestReader::Status;

TEST(RelayLimitFlags, DurationsCountsAndBadValues) {
  const std::pair<std::string, std::chrono::milliseconds> durations[] = {
      {"30s", 30s}, {"1m30s", 90s}, {"500ms", 500ms}, {"2h", 2h}, {"0", 0ms}, {"1.5s", 1500ms},
  };
  for (const auto& [text, want] : durations) {
    // Starting at -1 makes the "0" case meaningful: a parser that left the variable alone would
    // fail it.
    std::chrono::milliseconds got{-1};
    ASSERT_TRUE(ParseDuration(text, &got)) << text;
    EXPECT_EQ(got, want) << text;
    EXPECT_TRUE(ParseDuration(FormatDuration(got), &got)) << "round trip of " << text;
    EXPECT_EQ(got, want);
  }
  // A bare number needs a unit (just "0" may go without), the second number in "1s2" has none, and
  // "9999999h" is well formed but too large.
  for (std::string_view bad : {"", "30", "s", "-1s", "10x", "1s2", "9999999h"}) {
    std::chrono::milliseconds got{};
    EXPECT_FALSE(ParseDuration(bad, &got)) << bad;
  }

  // The proxy list is split at commas and the blank after one is trimmed; zero is accepted as a
  // value for a timeout and for a count.
  auto r = ParseCommandLine("relay",
                            {"-header-timeout=5s", "-max-conns-per-ip", "3", "--trusted-proxy=10.0.0.0/8, ::1",
                             "-write-timeout=0", "-max-waiting=0"},
                            ":8080");
  ASSERT_EQ(r.outcome, ParseResult::Outcome::kRun) << r.message;
  EXPECT_EQ(r.options.limits.headerTimeout, 5s);
  EXPECT_EQ(r.options.limits.maxConnsPerAddr, 3u);
  EXPECT_EQ(r.options.limits.writeTimeout, 0ms);
  EXPECT_EQ(r.options.limits.maxWaiting, 0u);
  EXPECT_EQ(r.options.limits.idleTimeout, Limits{}.idleTimeout) << "untouched limits keep their defaults";
  EXPECT_EQ(r.options.limits.trustedProxies, (std::vector<std::string>{"10.0.0.0/8", "::1"}));

  for (std::vector<std::string> bad : {std::vector<std::string>{"-max-conns=lots"}, {"-idle-timeout", "30"}}) {
    auto e = ParseCommandLine("relay", bad, ":8080");
    EXPECT_EQ(e.outcome, ParseResult::Outcome::kError) << bad[0];
    EXPECT_NE(e.message.find("invalid value"), std::string::npos) << e.message;
  }
  const std::string usage = Usage("relay", ":8080");
  for (const char* line : {"  -header-timeout duration\n", "(default 30s)", "  -max-conns-per-ip int\n",
                           "(default 64)", "  -trusted-proxy list\n", "  -write-timeout duration\n"}) {
    EXPECT_NE(usage.find(line), std::string::npos) << line;
  }
}

TEST(RelayRequestReader, FramingAndLimits) {
  struct Case {
    const char* name;
    std::string bytes;
    Status want;
    Refusal why;  // when refused
  };
  // The input stops inside a chunk extension that has no line end, so what follows can grow
  // without the chunk's data ever starting.
  const std::string chunkLine = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;";
  // The transfer coding is matched as a whole token, and chunked has to come last and once,
  // counted across repeated fields. The large header value fills the limit by itself, so the rest
  // pushes the head over it. The large body is refused on its declared length, 1024 * 1024 + 1,
  // with no body byte present.
  const Case cases[] = {
      {"plain GET", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", Status::kDone, {}},
      {"head not finished", "GET / HTTP/1.1\r\nHost: x\r\n", Status::kNeedMore, {}},
      {"chunked body", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       Status::kDone, {}},
      {"xchunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n", Status::kRefused,
       Refusal::kBadTransferEncoding},
      {"chunked then gzip", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       Status::kRefused, Refusal::kBadTransferEncoding},
      {"chunked twice over two fields",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       Status::kRefused, Refusal::kBadTransferEncoding},
      {"head over 64 KiB", "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeaderBytes, 'a') + "\r\n\r\n",
       Status::kRefused, Refusal::kHeadTooLarge},
      {"body over 1 MiB", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n", Status::kRefused,
       Refusal::kBodyTooLarge},
      {"endless chunk extension", chunkLine + std::string(256 * 1024, 'e'), Status::kRefused,
       Refusal::kBadRequest},
      {"garbage", "\x01\x02 nonsense\r\n\r\n", Status::kRefused, Refusal::kBadRequest},
  };
  for (const Case& c : cases) {
    // The first size hands over each input in one go; seven bytes cuts through tokens and line
    // ends, so the reader has to carry its state across calls.
    for (size_t piece : {size_t(1) << 20, size_t(7)}) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
      if (piece == 7 && c.bytes.size() > 100000) continue;  // byte-sized pieces of a huge input: slow, same path
      RequestReader reader;
      Status st = ParseRequestBytes(c.bytes, piece, reader);
      EXPECT_EQ(st, c.want);
      if (st == Status::kRefused) {
        EXPECT_EQ(reader.refusal(), c.why);
      }
    }
  }
}

// A body is counted and dropped; the request after it is read intact.
TEST(RelayRequestReader, BodyIsDroppedAndThePipelinedRequestSurvives) {
  const std::string body(200000, 'b');
  // The first request is 54 bytes of head and 200000 of body. In pieces of 4096 the 49th one,
  // ending at 200704, holds the end of the body and the whole second request, so the reader has to
  // stop inside a piece, at byte 200054.
  const std::string first = "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body;
  const std::string second = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  RequestReader reader;
  size_t used = 0;
  ASSERT_EQ(ParseRequestBytes(first + second, 4096, reader, &used), Status::kDone);
  EXPECT_EQ(used, first.size());
  EXPECT_EQ(reader.Take().target(), "/up");
  RequestReader next;
  // The joined string is a temporary that lives until this full expression ends, which covers the
  // parse; a view of it kept in a variable would dangle.
  ASSERT_EQ(ParseRequestBytes(std::string_view(first + second).substr(used), 4096, next), Status::kDone);
  EXPECT_EQ(next.Take().target(), "/next");
}

TEST(RelayAdmission, ClientAddressBehindTrustedProxies) {
  AddressSet trusted;
  std::string bad;
  ASSERT_TRUE(trusted.Parse({"127.0.0.1", "10.0.0.0/8", "fd00::/8"}, &bad));
  // Parse names the offending entry in bad. Here 33 exceeds the 32 bits of an IPv4 address, and
  // the host name further down is refused, not resolved.
  EXPECT_FALSE(AddressSet().Parse({"10.0.0.0/33"}, &bad));
  EXPECT_EQ(bad, "10.0.0.0/33");
  EXPECT_FALSE(AddressSet().Parse({"proxy.example"}, &bad));

  namespace ip = boost::asio::ip;
  const ip::address proxy = ip::make_address("127.0.0.1"), mapped = ip::make_address("::ffff:127.0.0.1");
  struct Case {
    ip::address peer;
    std::string xff, want;
  } cases[] = {
      {proxy, "198.51.100.7", "198.51.100.7"},
      {mapped, "198.51.100.7", "198.51.100.7"},          // IPv4 through a dual-stack listener
      {proxy, "1.2.3.4, 198.51.100.7", "198.51.100.7"},  // the client's own claim is ignored
      // The proxy's own entry is the last word, even a trusted address (a
      // tunnel's clients arrive on loopback): nothing left of it counts.
      {proxy, "198.51.100.7, 10.1.2.3", "10.1.2.3"},
      {proxy, "198.51.100.7, 127.0.0.1", "127.0.0.1"},
      {proxy, "198.51.100.7, 127.0.0.1, ", "127.0.0.1"},
      {proxy, "[2001:db8::1]:443", "2001:db8::/64"},
      {proxy, "", "127.0.0.1"},
      {proxy, "not-an-address", "127.0.0.1"},
      {proxy, "198.51.100.7, not-an-address", "127.0.0.1"},
      {ip::make_address("192.0.2.1"), "198.51.100.7", "192.0.2.1"},  // untrusted peer: header ignored
  };
  for (const Case& c : cases) {
    // ClientAddress drops brackets and port, and AddressKey widens IPv6 to its /64, which is why
    // "[2001:db8::1]:443" is expected as "2001:db8::/64".
    EXPECT_EQ(AddressKey(ClientAddress(c.peer, c.xff, trusted)), c.want) << c.peer << " " << c.xff;
  }
}

TEST(RelayAdmission, AddressAndNetworkKeysGroupAHostsAddresses) {
  namespace ip = boost::asio::ip;
  // For IPv6 the key is the first four groups, 64 bits, and the network the first three, 48 bits,
  // so a host that changes its lower 64 bits keeps its key.
  struct Case {
    std::string addr, key, net;
  } cases[] = {
      {"198.51.100.7", "198.51.100.7", "198.51.100.0/24"},
      {"::ffff:198.51.100.7", "198.51.100.7", "198.51.100.0/24"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64", "2001:db8:1::/48"},
      {"2001:db8:1:2::", "2001:db8:1:2::/64", "2001:db8:1::/48"},
      {"2001:db8:1:ffff::1", "2001:db8:1:ffff::/64", "2001:db8:1::/48"},
      {"fe80::1%1", "fe80::/64", "fe80::/48"},  // the zone is not part of the key
      {"::1", "::/64", "::/48"},
  };
  for (const Case& c : cases) {
    const std::string key = AddressKey(ip::make_address(c.addr));
    EXPECT_EQ(key, c.key) << c.addr;
    EXPECT_EQ(NetworkKey(key), c.net) << c.addr;
  }
  EXPECT_EQ(NetworkKey(""), "");
  EXPECT_EQ(NetworkKey("not an address"), "");
}

TEST(RelayAdmission, NetworkCapCountsEveryAddressOfTheNetwork) {
  // The caps are 100 in all, 2 for one address and 3 for one network. What Admit returns holds its
  // place until it is destroyed.
  auto caps = std::make_shared<ConnLimiter>(100, 2, 3);
  Refusal why{};
  auto a1 = caps->Admit("10.0.0.1", true, &why), a2 = caps->Admit("10.0.0.2", true, &why);
  auto a3 = caps->Admit("10.0.0.3", true, &why);
  ASSERT_TRUE(a1 && a2 && a3);
  EXPECT_FALSE(caps->Admit("10.0.0.4", true, &why));
  EXPECT_EQ(why, Refusal::kConnLimitPerNet);
  EXPECT_TRUE(caps->Admit("10.0.1.1", true, &why)) << "another /24";
  // A proxied connection moves into the full network only once it has room,
  // and a move inside one network frees its own place first.
  auto proxied = caps->Admit("p", false, &why);
  ASSERT_TRUE(proxied);
  EXPECT_EQ(proxied->Move("10.0.0.9"), Refusal::kConnLimitPerNet);
  EXPECT_EQ(a3->Move("10.0.0.9"), std::nullopt);
  a1.reset();
  EXPECT_EQ(proxied->Move("10.0.0.9"), std::nullopt);
}

TEST(RelayAdmission, ConnectionCapsInAllAndPerAddress) {
  auto caps = std::make_shared<ConnLimiter>(4, 2);
  Refusal why{};
  auto a1 = caps->Admit("a", true, &why), a2 = caps->Admit("a", true, &why);
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(caps->Admit("a", true, &why));
  EXPECT_EQ(why, Refusal::kConnLimitPerAddr);
  auto proxied = caps->Admit("p", false, &why);  // counted in the total only
  auto b = caps->Admit("b", true, &why);
  ASSERT_TRUE(proxied && b);
  // Four are open now (a1, a2, proxied, b), so the total refuses "c" although that address has
  // none.
  EXPECT_FALSE(caps->Admit("c", true, &why));
  EXPECT_EQ(why, Refusal::kConnLimit);
  // A proxied connection moves to its client's address, within that cap.
  EXPECT_EQ(proxied->Move("a"), Refusal::kConnLimitPerAddr);
  EXPECT_EQ(proxied->Move("b"), std::nullopt);
  EXPECT_EQ(b->Move("a"), Refusal::kConnLimitPerAddr);
  a1.reset();
  // Moves do not change the total: a2, proxied and b remain. That leaves room for one more, which
  // the last line uses.
  EXPECT_EQ(caps->Open(), 3u);
  EXPECT_EQ(proxied->Move("a"), std::nullopt) << "a's place was given back";
  EXPECT_TRUE(caps->Admit("c", true, &why));
}

}  // namespace
}  // namespace relay
