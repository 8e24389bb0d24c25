// Who is asking: the client address of a connection (from a trusted proxy's
// X-Forwarded-For header where the operator named the proxy), and the caps on
// connections in all and per address.
#pragma once

#include "relay/refusal.h"

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace relay {

// Addresses and CIDR prefixes ("127.0.0.1", "10.0.0.0/8", "::1", "fd00::/8").
class AddressSet {
 public:
  // Fails (false, *bad set to the entry) on an entry that is not an address
  // or prefix.
  bool Parse(const std::vector<std::string>& entries, std::string* bad);
  bool Contains(const boost::asio::ip::address& a) const;
  bool empty() const { return nets_.empty(); }

 private:
  struct Net {
    boost::asio::ip::address_v6 base;  // IPv4 stored mapped
    unsigned bits;
  };
  std::vector<Net> nets_;
};

// The text that identifies a client for the per-address caps: an IPv4
// address as it stands (IPv4-mapped IPv6 written as IPv4), an IPv6 address
// as its /64 ("2001:db8:1:2::/64"), zone identifier dropped. One host is
// handed a whole /64, so counting its addresses one by one would give it
// 2^64 allowances.
std::string AddressKey(const boost::asio::ip::address& a);

// The wider group an address key belongs to, for the per-network caps: the
// IPv4 /24 or the IPv6 /48 ("198.51.100.0/24", "2001:db8:1::/48"); empty for
// a key that is not an address (nothing is counted for it).
std::string NetworkKey(std::string_view addressKey);

// The client address of a request that came from peer: the peer itself,
// unless it is a trusted proxy; then the right-most X-Forwarded-For entry,
// the one that proxy appended (entries further left are the client's own
// claims and never count, even when they name a trusted address). xff holds
// every X-Forwarded-For value in order, joined by ",".
boost::asio::ip::address ClientAddress(const boost::asio::ip::address& peer, std::string_view xff,
                                       const AddressSet& trusted);

// Counts open connections in all, per client address and per client network
// (AddressKey, NetworkKey). Each admitted connection holds a Seat; dropping
// it gives the place back.
class ConnLimiter : public std::enable_shared_from_this<ConnLimiter> {
 public:
  ConnLimiter(size_t maxTotal, size_t maxPerAddr, size_t maxPerNet = 0)
      : maxTotal_(maxTotal), maxPerAddr_(maxPerAddr), maxPerNet_(maxPerNet) {}

  class Seat {
   public:
    ~Seat();
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;
    // Moves the seat to another address (a proxied client's own); fails with
    // the per-address or per-network refusal, keeping the old address, when
    // that one is full.
    std::optional<Refusal> Move(const std::string& key);
    const std::string& key() const { return key_; }

   private:
    friend class ConnLimiter;
    Seat(std::shared_ptr<ConnLimiter> owner, std::string key, std::string net)
        : owner_(std::move(owner)), key_(std::move(key)), net_(std::move(net)) {}
    std::shared_ptr<ConnLimiter> owner_;
    std::string key_;
    std::string net_;  // NetworkKey(key_), worked out once
  };

  // A seat for a new connection from key, or the reason there is none.
  // countPerAddr false: counted in the total only (a proxy's connection,
  // whose clients are counted per request).
  std::shared_ptr<Seat> Admit(const std::string& key, bool countPerAddr, Refusal* why);

  size_t Open() const;

 private:
  void release(const std::string& key, const std::string& net);
  // Under mu_: the refusal key would meet, or nothing; take() counts it.
  // (The network key is worked out before the lock is taken.)
  std::optional<Refusal> full(const std::string& key, const std::string& net) const;
  void take(const std::string& key, const std::string& net);
  void give(const std::string& key, const std::string& net);
  const size_t maxTotal_, maxPerAddr_, maxPerNet_;
  mutable std::mutex mu_;
  size_t total_ = 0;
  std::unordered_map<std::string, size_t> perAddr_, perNet_;
};

}  // namespace relay
