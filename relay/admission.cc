// Address matching, X-Forwarded-For, and the connection caps.
#include "relay/admission.h"

#include "relay/text.h"

#include <boost/asio/ip/address_v6.hpp>

#include <charconv>

namespace relay {

namespace ip = boost::asio::ip;

namespace {

// Decides which address a connection counts under and whether there is room for it. ClientAddress
// picks the peer or a forwarded address, AddressKey and NetworkKey turn an address into counting
// keys, and ConnLimiter counts open connections in total, per address and per network. Admit hands
// out a Seat that holds one place until it is destroyed, and Move recounts that place under
// another address. Matching is done on IPv6 forms, so an IPv4 address and its mapped form compare
// equal.
ip::address_v6 asV6(const ip::address& a) {
  return a.is_v4() ? ip::make_address_v6(ip::v4_mapped, a.to_v4()) : a.to_v6();
}

bool prefixEqual(const ip::address_v6& a, const ip::address_v6& b, unsigned bits) {
  auto x = a.to_bytes(), y = b.to_bytes();
  // Compares whole bytes and then the remaining bits. An IPv4 /20 is stored as 116 bits: 14 full
  // bytes, then 4 bits under the mask 0xf0. Zero bits match every address.
  for (unsigned i = 0; i < 16 && bits > 0; i++) {
    unsigned take = bits >= 8 ? 8 : bits;
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - take));
    if ((x[i] & mask) != (y[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

// An X-Forwarded-For entry: an address, possibly in brackets or with a port.
std::optional<ip::address> parseEntry(std::string_view s) {
  s = TrimBlanks(s);
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(s), ec);
  if (!ec) return a;
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    a = ip::make_address(std::string(s.substr(1, close - 1)), ec);
    return ec ? std::nullopt : std::optional(a);
  }
  if (size_t colon = s.find(':'); colon != std::string_view::npos && s.rfind(':') == colon) {
    a = ip::make_address(std::string(s.substr(0, colon)), ec);
    return ec ? std::nullopt : std::optional(a);
  }
  return std::nullopt;
}

}  // namespace

// Replaces the set with the parsed entries and stops at the first bad one, which it reports
// through `bad`. The entries before it stay in the set, so a caller must check the result.
bool AddressSet::Parse(const std::vector<std::string>& entries, std::string* bad) {
  nets_.clear();
  for (const std::string& e : entries) {
    std::string_view s = e;
    size_t slash = s.find('/');
    boost::system::error_code ec;
    auto a = ip::make_address(std::string(s.substr(0, slash)), ec);
    if (ec) {
      *bad = e;
      return false;
    }
    unsigned bits = a.is_v4() ? 32 : 128;
    if (slash != std::string_view::npos) {
      std::string_view b = s.substr(slash + 1);
      unsigned v = 0;
      auto [end, fec] = std::from_chars(b.data(), b.data() + b.size(), v);
      // The whole text after the slash must be a number within the address's width: "/", "/8x" and
      // an IPv4 "/33" are all refused.
      if (fec != std::errc() || end != b.data() + b.size() || b.empty() || v > bits) {
        *bad = e;
        return false;
      }
      bits = v;
    }
    nets_.push_back({asV6(a), a.is_v4() ? bits + 96 : bits});
  }
  return true;
}

bool AddressSet::Contains(const ip::address& a) const {
  ip::address_v6 v = asV6(a);
  for (const Net& n : nets_) {
    if (prefixEqual(v, n.base, n.bits)) return true;
  }
  return false;
}

namespace {

// The address with every bit past the first `bits` cleared, written as
// "prefix/bits".
std::string prefixText(const ip::address_v6& a, unsigned bits) {
  auto b = a.to_bytes();
  for (unsigned i = 0; i < 16; i++) {
    // The number of bits to keep in byte i: all 8 before the prefix ends, the remainder in the
    // byte where it ends, 0 after it.
    unsigned keep = bits >= 8 * (i + 1) ? 8 : bits > 8 * i ? bits - 8 * i : 0;
    b[i] &= static_cast<uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
  return ip::address_v6(b).to_string() + "/" + std::to_string(bits);
}

constexpr unsigned kAddressBits6 = 64;  // one host's share of IPv6
constexpr unsigned kNetworkBits6 = 48;  // one site's
// Used only for the text of the key. NetworkKey does the masking by clearing the last byte, so the
// two must change together.
constexpr unsigned kNetworkBits4 = 24;

}  // namespace

// IPv4 addresses, mapped ones included, count singly. IPv6 counts per /64, since one host can use
// many addresses there: 2001:db8:1:2::5 gives "2001:db8:1:2::/64".
std::string AddressKey(const ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_string();
  ip::address_v6 v6 = a.to_v6();
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).to_string();
  // (A scope id is not part of to_bytes, so link-local zones fall together.)
  return prefixText(v6, kAddressBits6);
}

std::string NetworkKey(std::string_view key) {
  boost::system::error_code ec;
  std::string_view host = key.substr(0, key.find('/'));
  auto a = ip::make_address(std::string(host), ec);
  if (ec) return {};
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    b[3] = 0;  // the /24
    return ip::address_v4(b).to_string() + "/" + std::to_string(kNetworkBits4);
  }
  return prefixText(a.to_v6(), kNetworkBits6);
}

ip::address ClientAddress(const ip::address& peer, std::string_view xff, const AddressSet& trusted) {
  // A peer outside the trusted set could write anything in the header, so the header is not looked
  // at.
  if (!trusted.Contains(peer)) return peer;
  // Only the right-most entry: the one the trusted proxy itself appended for
  // the peer it saw. Everything left of it arrived in the client's own
  // header, and a client can write any address there, trusted ones included.
  while (!xff.empty()) {
    size_t comma = xff.rfind(',');
    std::string_view entry = comma == std::string_view::npos ? xff : xff.substr(comma + 1);
    xff = comma == std::string_view::npos ? std::string_view() : xff.substr(0, comma);
    if (TrimBlanks(entry).empty()) continue;  // "a, , b" and trailing commas
    auto a = parseEntry(entry);
    return a ? *a : peer;  // garbage: the proxy is all we know
  }
  return peer;
}

ConnLimiter::Seat::~Seat() { owner_->release(key_, net_); }

// Only looks, without adding map entries; the caller holds mu_. An empty key is not counted and so
// is never full, and a cap of 0 means no limit.
std::optional<Refusal> ConnLimiter::full(const std::string& key, const std::string& net) const {
  if (key.empty()) return std::nullopt;
  if (maxPerAddr_ != 0) {
    if (auto it = perAddr_.find(key); it != perAddr_.end() && it->second >= maxPerAddr_) {
      return Refusal::kConnLimitPerAddr;
    }
  }
  if (maxPerNet_ != 0 && !net.empty()) {
    if (auto it = perNet_.find(net); it != perNet_.end() && it->second >= maxPerNet_) {
      return Refusal::kConnLimitPerNet;
    }
  }
  return std::nullopt;
}

void ConnLimiter::take(const std::string& key, const std::string& net) {
  if (key.empty()) return;
  perAddr_[key]++;
  if (!net.empty()) perNet_[net]++;
}

void ConnLimiter::give(const std::string& key, const std::string& net) {
  if (key.empty()) return;
  auto drop = [](std::unordered_map<std::string, size_t>& m, const std::string& k) {
    // Erasing a count at zero keeps the maps to addresses that have connections open, instead of
    // growing with each address ever seen.
    if (auto it = m.find(k); it != m.end() && --it->second == 0) m.erase(it);
  };
  drop(perAddr_, key);
  if (!net.empty()) drop(perNet_, net);
}

// Moves the seat to another key, leaving the total alone. On refusal the old place is taken back
// under the same lock, so no other connection can have claimed it and the seat stays as it was.
std::optional<Refusal> ConnLimiter::Seat::Move(const std::string& key) {
  if (key == key_) return std::nullopt;
  std::string net = NetworkKey(key);
  std::lock_guard lock(owner_->mu_);
  // Moving within one network frees a place there first.
  owner_->give(key_, net_);
  if (auto why = owner_->full(key, net)) {
    owner_->take(key_, net_);
    return why;
  }
  owner_->take(key, net);
  key_ = key;
  net_ = std::move(net);
  return std::nullopt;
}

std::shared_ptr<ConnLimiter::Seat> ConnLimiter::Admit(const std::string& key, bool countPerAddr, Refusal* why) {
  // With countPerAddr false the seat gets an empty key: it counts towards the total only, until
  // Move gives it an address.
  std::string counted = countPerAddr ? key : std::string();
  std::string net = counted.empty() ? std::string() : NetworkKey(counted);
  {
    // Checking and counting share one lock; otherwise two connections could both take the last
    // place.
    std::lock_guard lock(mu_);
    if (maxTotal_ != 0 && total_ >= maxTotal_) {
      *why = Refusal::kConnLimit;
      return nullptr;
    }
    if (auto full = this->full(counted, net)) {
      *why = *full;
      return nullptr;
    }
    take(counted, net);
    total_++;
  }
  return std::shared_ptr<Seat>(new Seat(shared_from_this(), std::move(counted), std::move(net)));
}

// Undoes Admit using the keys the seat holds now, which may be those of a later Move. It takes mu_
// itself, unlike full, take and give, which rely on the caller's lock.
void ConnLimiter::release(const std::string& key, const std::string& net) {
  std::lock_guard lock(mu_);
  total_--;
  give(key, net);
}

size_t ConnLimiter::Open() const {
  std::lock_guard lock(mu_);
  return total_;
}

}  // namespace relay
