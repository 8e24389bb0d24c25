// Test fixtures shared by the channel and driver tests: an instrumented stream and small helpers.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/pipe.h"
#include "runtime/scheduler.h"
#include "runtime/stream.h"
#include "securechannel/identity.h"

namespace securechannel::testing {

inline Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The same identity for the same seed, run after run.
inline std::shared_ptr<const Identity> FixedIdentity(uint8_t seed) {
  Bytes priv(PrivateIdentitySize);
  for (size_t i = 0; i < priv.size(); ++i) priv[i] = static_cast<uint8_t>(seed * 31 + i);
  return NewIdentityFromPrivate(priv).value();
}

// Wraps a stream: counts Close calls, records every Write, can fail the
// n-th write (counting from 0) and can report a remote address.
class TapStream final : public rt::Stream {
 public:
  explicit TapStream(std::unique_ptr<rt::Stream> inner, std::string addr = "tap")
      : inner_(std::move(inner)), addr_(std::move(addr)) {}

  int closes = 0;
  int failWriteAt = -1;
  std::vector<Bytes> writes;
  std::vector<rt::Time> deadlines;

  rt::Task<qm::Result<size_t>> Read(std::span<uint8_t> p) override { return inner_->Read(p); }
  rt::Task<qm::Result<size_t>> Write(std::span<const uint8_t> p) override {
    if (static_cast<int>(writes.size()) == failWriteAt) {
      writes.emplace_back();
      return failed();
    }
    writes.emplace_back(p.begin(), p.end());
    return inner_->Write(p);
  }
  qm::Error Close() override {
    ++closes;
    return inner_->Close();
  }
  qm::Error SetDeadline(rt::Time t) override {
    deadlines.push_back(t);
    return inner_->SetDeadline(t);
  }
  std::string RemoteAddr() const override { return addr_; }

  static const qm::Error& InjectedWriteError() {
    static const qm::Error e = qm::Error::New("injected write failure");
    return e;
  }

 private:
  static rt::Task<qm::Result<size_t>> failed() { co_return InjectedWriteError(); }
  std::unique_ptr<rt::Stream> inner_;
  std::string addr_;
};

// Two tapped ends of one pipe.
inline std::pair<std::shared_ptr<TapStream>, std::shared_ptr<TapStream>> TappedPipe(rt::PipeOptions opts = {}) {
  auto [a, b] = rt::NewPipe(std::move(opts));
  return {std::make_shared<TapStream>(std::move(a), "client-side"),
          std::make_shared<TapStream>(std::move(b), "server-side")};
}

// Reads whatever arrives until the stream reports an error or `want` bytes came.
inline rt::Task<Bytes> ReadUpTo(rt::Stream& s, size_t want) {
  Bytes out;
  std::vector<uint8_t> buf(65536);
  while (out.size() < want) {
    qm::Result<size_t> n = co_await s.Read(buf);
    if (!n.ok()) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return out;
}

inline rt::Task<qm::Error> WriteAll(rt::Stream& s, Bytes data) {
  qm::Result<size_t> n = co_await s.Write(data);
  co_return n.error();
}

}  // namespace securechannel::testing
