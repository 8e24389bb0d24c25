// Address matching, X-Forwarded-For, and the connection caps.
#include "relay/admission.h"

#include <boost/asio/ip/address_v6.hpp>

#include <charconv>

namespace relay {

namespace ip = boost::asio::ip;

namespace {

ip::address_v6 asV6(const ip::address& a) {
  return a.is_v4() ? ip::make_address_v6(ip::v4_mapped, a.to_v4()) : a.to_v6();
}

bool prefixEqual(const ip::address_v6& a, const ip::address_v6& b, unsigned bits) {
  auto x = a.to_bytes(), y = b.to_bytes();
  for (unsigned i = 0; i < 16 && bits > 0; i++) {
    unsigned take = bits >= 8 ? 8 : bits;
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - take));
    if ((x[i] & mask) != (y[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An X-Forwarded-For entry: an address, possibly in brackets or with a port.
std::optional<ip::address> parseEntry(std::string_view s) {
  s = trim(s);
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

std::string AddressKey(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

ip::address ClientAddress(const ip::address& peer, std::string_view xff, const AddressSet& trusted) {
  if (!trusted.Contains(peer)) return peer;
  ip::address client = peer;
  // From the right: each trusted hop vouches for the entry before it.
  while (!xff.empty()) {
    size_t comma = xff.rfind(',');
    std::string_view entry = comma == std::string_view::npos ? xff : xff.substr(comma + 1);
    xff = comma == std::string_view::npos ? std::string_view() : xff.substr(0, comma);
    if (trim(entry).empty()) continue;
    auto a = parseEntry(entry);
    if (!a) break;  // garbage: the last trusted hop is all we know
    client = *a;
    if (!trusted.Contains(client)) break;
  }
  return client;
}

ConnLimiter::Seat::~Seat() { owner_->release(key_); }

std::optional<Refusal> ConnLimiter::Seat::Move(const std::string& key) {
  if (key == key_) return std::nullopt;
  std::lock_guard lock(owner_->mu_);
  auto& to = owner_->perAddr_[key];
  if (owner_->maxPerAddr_ != 0 && to >= owner_->maxPerAddr_) {
    if (to == 0) owner_->perAddr_.erase(key);
    return Refusal::kConnLimitPerAddr;
  }
  to++;
  if (!key_.empty()) {
    if (auto it = owner_->perAddr_.find(key_); it != owner_->perAddr_.end() && --it->second == 0) {
      owner_->perAddr_.erase(it);
    }
  }
  key_ = key;
  return std::nullopt;
}

std::shared_ptr<ConnLimiter::Seat> ConnLimiter::Admit(const std::string& key, bool countPerAddr, Refusal* why) {
  {
    std::lock_guard lock(mu_);
    if (maxTotal_ != 0 && total_ >= maxTotal_) {
      *why = Refusal::kConnLimit;
      return nullptr;
    }
    if (countPerAddr) {
      auto& n = perAddr_[key];
      if (maxPerAddr_ != 0 && n >= maxPerAddr_) {
        *why = Refusal::kConnLimitPerAddr;
        return nullptr;
      }
      n++;
    }
    total_++;
  }
  return std::shared_ptr<Seat>(new Seat(shared_from_this(), countPerAddr ? key : std::string()));
}

void ConnLimiter::release(const std::string& key) {
  std::lock_guard lock(mu_);
  total_--;
  if (key.empty()) return;
  if (auto it = perAddr_.find(key); it != perAddr_.end() && --it->second == 0) perAddr_.erase(it);
}

size_t ConnLimiter::Open() const {
  std::lock_guard lock(mu_);
  return total_;
}

}  // namespace relay
