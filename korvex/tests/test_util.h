// Helpers shared by the korvex tests: vector-file notation, hex, and running under a chosen path.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvex/internal.h"

namespace korvex::testing {

inline std::vector<uint8_t> FromHex(const std::string& s) {
  if (s.size() % 2 != 0) throw std::runtime_error("odd hex length");
  std::vector<uint8_t> out(s.size() / 2);
  for (size_t i = 0; i < out.size(); i++) out[i] = static_cast<uint8_t>(std::stoul(s.substr(2 * i, 2), nullptr, 16));
  return out;
}

// The vector files' input notation: "64 x NN", "pat(n,a,b)" (byte i = a + b*i
// mod 256), or plain hex.
inline std::vector<uint8_t> ParseInput(const std::string& s) {
  unsigned n = 0, a = 0, b = 0;
  if (std::sscanf(s.c_str(), "pat(%u,%x,%x)", &n, &a, &b) == 3) {
    std::vector<uint8_t> out(n);
    for (unsigned i = 0; i < n; i++) out[i] = static_cast<uint8_t>(a + b * i);
    return out;
  }
  if (std::sscanf(s.c_str(), "%u x %x", &n, &a) == 2) return std::vector<uint8_t>(n, static_cast<uint8_t>(a));
  return FromHex(s);
}

inline std::vector<uint8_t> Ascii(const std::string& s) { return {s.begin(), s.end()}; }

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot open " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs a scope with every AEAD and Encrypt call on the given path.
class PathScope {
 public:
  explicit PathScope(detail::Path p) : saved_(detail::activePath()) { detail::setActivePath(p); }
  ~PathScope() { detail::setActivePath(saved_); }
  PathScope(const PathScope&) = delete;
  PathScope& operator=(const PathScope&) = delete;

 private:
  detail::Path saved_;
};

// A small deterministic generator (xorshift64*) for property tests.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed | 1) {}
  uint64_t Next() {
    s_ ^= s_ >> 12;
    s_ ^= s_ << 25;
    s_ ^= s_ >> 27;
    return s_ * 0x2545F4914F6CDD1DULL;
  }
  void Fill(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>(Next() >> 56);
  }
  std::vector<uint8_t> Bytes(size_t n) {
    std::vector<uint8_t> v(n);
    Fill(v.data(), n);
    return v;
  }

 private:
  uint64_t s_;
};

}  // namespace korvex::testing
