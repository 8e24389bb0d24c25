// The WebSocket connection: upgrade and dial handshakes, frame reading and
// message assembly, frame writing, Close.
#include "ws/conn.h"

#include "common/format.h"
#include "common/text.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <botan_all.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>

namespace ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

const qm::Error ErrNotUpgrade = qm::Error::New("ws: not a websocket upgrade request");
const qm::Error ErrMissingKey = qm::Error::New("ws: missing Sec-WebSocket-Key");
const qm::Error ErrNotHijackable = qm::Error::New("ws: response writer does not support hijacking");
const qm::Error ErrReservedBits = qm::Error::New("ws: reserved bits set");
const qm::Error ErrFrameTooLarge = qm::Error::New("ws: frame exceeds size cap");
const qm::Error ErrUnmaskedClient = qm::Error::New("ws: unmasked client frame");
const qm::Error ErrMaskedServer = qm::Error::New("ws: masked server frame");
const qm::Error ErrContinuation = qm::Error::New("ws: continuation without start");
const qm::Error ErrDataMidMessage = qm::Error::New("ws: new data frame started mid-message");
const qm::Error ErrMessageTooLarge = qm::Error::New("ws: message exceeds size cap");
const qm::Error ErrEOF = qm::Error::New("EOF");
const qm::Error ErrUnexpectedEOF = qm::Error::New("unexpected EOF");
const qm::Error ErrClosed = qm::Error::New("use of closed network connection");
const qm::Error ErrBadHandshake = qm::Error::New("ws: bad handshake");

namespace {

// Bytes asked of the transport per buffered read. Payload parts larger than
// this go straight into the message buffer. As large as a loopback segment,
// so a large message arrives in as few receives as the kernel allows.
constexpr size_t kReadChunk = 64 * 1024;
// Writes tried directly in a row before the writer lets the event loop run.
constexpr unsigned kWriteYield = 16;
// Frames, or bytes, read in a row without the event loop before the reader
// lets it run: a peer sending tiny frames that cause no write (dropped text,
// Pongs, empty continuations) must not keep the thread from every other
// connection.
constexpr unsigned kReadYieldFrames = 64;
constexpr size_t kReadYieldBytes = 1024 * 1024;
// Two fixed bytes, up to eight length bytes, four masking-key bytes.
constexpr size_t kMaxHeader = 14;
constexpr uint8_t kFinBit = 0x80;
constexpr uint8_t kRsvBits = 0x70;
constexpr uint8_t kOpcodeBits = 0x0f;
constexpr uint8_t kMaskBit = 0x80;
constexpr uint8_t kLen16 = 126;
constexpr uint8_t kLen64 = 127;
constexpr size_t kKeyBytes = 16;  // the client's Sec-WebSocket-Key, before base64

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

qm::Error transportError(const error_code& ec) {
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return ErrClosed;
  return qm::Error::New(ec.message());
}

// XORs data with the 4-byte key. `offset` is where data starts within the
// frame's payload: the key repeats from the payload's first byte, whatever
// pieces the payload is unmasked in.
void applyMask(uint8_t* data, size_t n, const uint8_t key[4], size_t offset = 0) {
  // 32 bytes per step through the compiler's vector type (two SSE2 or one
  // AVX register): unmasking is the one pass the relay makes over every
  // payload byte, as long as the kernel's own copies.
  using V32 = uint8_t __attribute__((vector_size(32)));
  uint8_t k[4];
  for (size_t i = 0; i < 4; i++) k[i] = key[(offset + i) % 4];
  V32 kv;
  for (int i = 0; i < 32; i++) kv[i] = k[i % 4];
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    V32 v;
    std::memcpy(&v, data + i, 32);
    v ^= kv;
    std::memcpy(data + i, &v, 32);
  }
  for (; i < n; i++) data[i] ^= k[i % 4];
}

// One read_some or write_some started under the connection's I/O lock.
template <typename Buffers>
auto guardedRead(std::mutex& mu, Transport& s, const Buffers& b) {
  return asio::async_initiate<decltype(kTuple), void(error_code, size_t)>(
      [&mu, &s](auto handler, const Buffers& bufs) {
        std::lock_guard lock(mu);
        s.async_read_some(bufs, std::move(handler));
      },
      kTuple, b);
}

template <typename Buffers>
auto guardedWrite(std::mutex& mu, Transport& s, const Buffers& b) {
  return asio::async_initiate<decltype(kTuple), void(error_code, size_t)>(
      [&mu, &s](auto handler, const Buffers& bufs) {
        std::lock_guard lock(mu);
        s.async_write_some(bufs, std::move(handler));
      },
      kTuple, b);
}

// The first value of a header field ("" when absent).
std::string_view firstValue(const http::fields& req, http::field f) {
  auto it = req.find(f);
  return it == req.end() ? std::string_view() : std::string_view(it->value().data(), it->value().size());
}

}  // namespace

qm::Error UnknownOpcode(uint8_t opcode) { return qm::Error::New("ws: unknown opcode " + qm::HexNumber(opcode)); }

std::string acceptKey(std::string_view key) {
  beast::detail::sha1_context ctx;
  beast::detail::init(ctx);
  beast::detail::update(ctx, key.data(), key.size());
  beast::detail::update(ctx, kGUID.data(), kGUID.size());
  uint8_t digest[beast::detail::sha1_context::digest_size];
  beast::detail::finish(ctx, digest);
  std::string out(beast::detail::base64::encoded_size(sizeof digest), '\0');
  out.resize(beast::detail::base64::encode(out.data(), digest, sizeof digest));
  return out;
}

bool headerContainsToken(std::string_view value, std::string_view token) {
  for (;;) {
    size_t comma = value.find(',');
    if (qm::EqualFoldASCII(qm::TrimASCIISpace(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

Conn::Conn(Transport raw, beast::flat_buffer buffered, bool isClient)
    : raw_(std::move(raw)), isClient_(isClient) {
  br_.append({static_cast<const uint8_t*>(buffered.data().data()), buffered.size()});
  // Nothing has been tried yet; a first read waits for data unless the HTTP
  // layer already had some.
  mayHaveData_ = false;
  error_code ec;
  // Reads into the buffer are tried without waiting (see fill); the
  // asynchronous operations are not affected by this mode.
  raw_.non_blocking(true, ec);
}

namespace {

// Read buffers of kReadChunk bytes that connections on this thread gave back
// (at most 1 MiB kept).
constexpr size_t kPooledBuffers = 16;
thread_local std::vector<std::unique_ptr<uint8_t[]>> bufferPool;

}  // namespace

std::span<uint8_t> Conn::ReadBuffer::space() {
  if (!mem_) {
    if (!bufferPool.empty()) {
      mem_ = std::move(bufferPool.back());
      bufferPool.pop_back();
    } else {
      mem_.reset(new uint8_t[kReadChunk]);
    }
    cap_ = kReadChunk;
    start_ = end_ = 0;
  }
  if (end_ == cap_) {
    std::memmove(mem_.get(), mem_.get() + start_, size());
    end_ -= start_;
    start_ = 0;
  }
  return {mem_.get() + end_, cap_ - end_};
}

void Conn::ReadBuffer::append(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  if (!mem_ || cap_ - size() < bytes.size()) {
    size_t cap = std::max(kReadChunk, size() + bytes.size());
    std::unique_ptr<uint8_t[]> grown(new uint8_t[cap]);
    if (size() > 0) std::memcpy(grown.get(), data(), size());
    end_ = size();
    start_ = 0;
    release();
    mem_ = std::move(grown);
    cap_ = cap;
  } else if (cap_ - end_ < bytes.size()) {
    std::memmove(mem_.get(), data(), size());
    end_ -= start_;
    start_ = 0;
  }
  std::memcpy(mem_.get() + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
}

void Conn::ReadBuffer::release() {
  if (mem_ && cap_ == kReadChunk && bufferPool.size() < kPooledBuffers) bufferPool.push_back(std::move(mem_));
  mem_.reset();
  cap_ = start_ = end_ = 0;
}

Conn::~Conn() {
  error_code ec;
  raw_.close(ec);
}

asio::awaitable<std::tuple<error_code>> Conn::waitReadable() {
  return asio::async_initiate<decltype(kTuple), void(error_code)>(
      [this](auto handler) {
        std::lock_guard lock(ioMu_);
        raw_.async_wait(tcp::socket::wait_read, std::move(handler));
      },
      kTuple);
}

asio::awaitable<qm::Error> Conn::WaitMessage() {
  if (br_.size() > 0 || mayHaveData_) co_return qm::Error();
  br_.releaseIfEmpty();
  if (auto [ec] = co_await waitReadable(); ec) co_return transportError(ec);
  mayHaveData_ = true;
  co_return qm::Error();
}

asio::awaitable<qm::Error> Conn::fill(size_t n, bool frameStart) {
  while (br_.size() < n) {
    if (!mayHaveData_) {
      // Part of a frame is here, or a frame of this message came before: the
      // rest of the message is owed within the deadline.
      if (!frameStart || br_.size() > 0) inMessage_ = true;
      if (inMessage_) armMessageDeadline();
      // Wait with no buffer held; a connection between messages costs no
      // buffer memory.
      br_.releaseIfEmpty();
      if (auto [ec] = co_await waitReadable(); ec) co_return transportError(ec);
      mayHaveData_ = true;
      framesSinceYield_ = 0;
      bytesSinceYield_ = 0;
    }
    error_code ec;
    size_t got;
    {
      auto space = br_.space();
      std::lock_guard lock(ioMu_);
      got = raw_.read_some(asio::buffer(space.data(), space.size()), ec);
      // A short read drained the socket.
      mayHaveData_ = !ec && got == space.size();
    }
    br_.commit(got);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) {
      if (ec == asio::error::eof) co_return(frameStart && br_.size() == 0) ? ErrEOF : ErrUnexpectedEOF;
      co_return transportError(ec);
    }
  }
  co_return qm::Error();
}

asio::awaitable<qm::Error> Conn::readFull(uint8_t* dst, size_t n) {
  size_t have = std::min(br_.size(), n);
  if (have > 0) {
    std::memcpy(dst, br_.data(), have);
    br_.consume(have);
  }
  size_t done = have;
  while (done < n) {
    size_t want = n - done;
    if (want < kReadChunk) {
      // A short remainder: read through the buffer so the next frame's
      // header arrives with the same call.
      if (auto err = co_await fill(1, false)) co_return err;
      size_t take = std::min(br_.size(), want);
      std::memcpy(dst + done, br_.data(), take);
      br_.consume(take);
      done += take;
      continue;
    }
    armMessageDeadline();
    auto [ec, got] = co_await guardedRead(ioMu_, raw_, asio::buffer(dst + done, want));
    done += got;
    if (ec) co_return ec == asio::error::eof ? ErrUnexpectedEOF : transportError(ec);
  }
  co_return qm::Error();
}

asio::awaitable<qm::Error> Conn::readHeader(Frame& f) {
  if (auto err = co_await fill(2, true)) co_return err;
  const uint8_t* p = br_.data();
  uint8_t b0 = p[0], b1 = p[1];
  br_.consume(2);
  if (b0 & kRsvBits) co_return ErrReservedBits;
  f.fin = (b0 & kFinBit) != 0;
  f.opcode = b0 & kOpcodeBits;
  f.masked = (b1 & kMaskBit) != 0;
  uint64_t len = b1 & 0x7f;
  if (len == kLen16 || len == kLen64) {
    size_t nb = len == kLen16 ? 2 : 8;
    if (auto err = co_await fill(nb, false)) co_return err;
    p = br_.data();
    len = 0;
    for (size_t i = 0; i < nb; i++) len = (len << 8) | p[i];
    br_.consume(nb);
  }
  // Checked before any payload is read or any memory is set aside for it.
  if (len > kSizeCap) co_return ErrFrameTooLarge;
  f.length = len;
  if (!isClient_ && !f.masked) co_return ErrUnmaskedClient;
  if (isClient_ && f.masked) co_return ErrMaskedServer;
  if (f.masked) {
    if (auto err = co_await fill(4, false)) co_return err;
    std::memcpy(f.key, br_.data(), 4);
    br_.consume(4);
  }
  co_return qm::Error();
}

asio::awaitable<qm::Error> Conn::readPayload(const Frame& f, Payload& out) {
  // The declared length is only a claim: the buffer grows with the bytes
  // that have arrived (by a read chunk, or doubling what is held), so a peer
  // that announces megabytes and sends nothing pins one chunk, not the claim.
  size_t done = 0;
  while (done < f.length) {
    const size_t old = out.size();
    const size_t step = std::min<size_t>(f.length - done, std::max(kReadChunk, old));
    out.resize(old + step);
    if (auto err = co_await readFull(out.data() + old, step)) co_return err;
    if (f.masked) applyMask(out.data() + old, step, f.key, done);
    done += step;
  }
  co_return qm::Error();
}

asio::awaitable<qm::Result<Message>> Conn::ReadMessage(bool controlEnds, size_t maxSize) {
  if (!rmu_.try_lock()) co_await rmu_.async_lock(asio::use_awaitable);
  struct Unlock {
    Conn* c;
    ~Unlock() {
      if (c->messageTimeout_.count() > 0) c->messageDeadline_.store(0);
      c->inMessage_ = false;
      c->br_.releaseIfEmpty();
      c->rmu_.unlock();
    }
  } unlockRead{this};

  Message msg;
  for (;;) {
    // A control frame between messages does not start one.
    inMessage_ = msg.type != 0;
    // Between messages: wait with no buffer and no nested frames held, so
    // an idle connection costs as little as possible.
    if (br_.size() == 0 && !mayHaveData_) {
      if (auto err = co_await WaitMessage()) co_return err;
    }
    Frame f;
    if (auto err = co_await readHeader(f)) co_return err;
    inMessage_ = true;
    // Control frames are held to a lowered cap too: it is what the reader
    // can afford to hold, whatever the frame.
    if (maxSize < kSizeCap && f.length > maxSize) co_return ErrMessageTooLarge;
    bytesSinceYield_ += f.length;
    if (++framesSinceYield_ >= kReadYieldFrames || bytesSinceYield_ >= kReadYieldBytes) {
      framesSinceYield_ = 0;
      bytesSinceYield_ = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    switch (f.opcode) {
      case kOpText:
      case kOpBinary:
      case kOpContinuation: {
        if (f.opcode == kOpContinuation && msg.type == 0) co_return ErrContinuation;
        if (f.opcode != kOpContinuation && msg.type != 0) co_return ErrDataMidMessage;
        if (msg.type == 0) msg.type = f.opcode;
        // The assembled size is checked before this frame's payload is
        // read, so nothing beyond the cap is ever allocated.
        if (msg.payload.size() + f.length > std::min(kSizeCap, maxSize)) co_return ErrMessageTooLarge;
        if (auto err = co_await readPayload(f, msg.payload)) co_return err;
        if (f.fin) co_return std::move(msg);
        break;
      }
      case kOpClose: {
        Payload body;
        if (auto err = co_await readPayload(f, body)) co_return err;
        // The reply carries no status code; its failure does not matter, the
        // stream ends either way. It is the connection's one Close frame:
        // Close sends no second one.
        if (!closeOnce_.exchange(true)) co_await writeData(kOpClose, {});
        co_return ErrEOF;
      }
      case kOpPing: {
        Payload body;
        if (auto err = co_await readPayload(f, body)) co_return err;
        if (auto err = co_await writeData(kOpPong, body)) co_return err;
        if (controlEnds && msg.type == 0) co_return std::move(msg);
        break;
      }
      case kOpPong: {
        Payload body;
        if (auto err = co_await readPayload(f, body)) co_return err;
        if (controlEnds && msg.type == 0) co_return std::move(msg);
        break;
      }
      default:
        co_return UnknownOpcode(f.opcode);
    }
  }
}

asio::awaitable<qm::Error> Conn::WriteText(std::span<const uint8_t> payload) {
  return writeData(kOpText, payload);
}

asio::awaitable<qm::Error> Conn::WriteText(std::string_view payload) {
  return writeData(kOpText, {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
}

asio::awaitable<qm::Error> Conn::WriteBinary(std::span<const uint8_t> payload) {
  return writeData(kOpBinary, payload);
}

asio::awaitable<qm::Error> Conn::writeData(uint8_t opcode, std::span<const uint8_t> payload) {
  if (!wmu_.try_lock()) co_await wmu_.async_lock(asio::use_awaitable);
  auto err = co_await writeFrame(opcode, payload);
  wmu_.unlock();
  co_return err;
}

bool Conn::maskKey(uint8_t key[4]) {
  try {
    Botan::System_RNG rng;
    rng.randomize(key, 4);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

asio::awaitable<qm::Error> Conn::writeFrame(uint8_t opcode, std::span<const uint8_t> payload) {
  std::array<uint8_t, kMaxHeader> hdr;
  size_t n = 0;
  hdr[n++] = kFinBit | opcode;
  const uint8_t mask = isClient_ ? kMaskBit : 0;
  const uint64_t len = payload.size();
  if (len <= 125) {
    hdr[n++] = mask | uint8_t(len);
  } else if (len <= 0xffff) {
    hdr[n++] = mask | kLen16;
    hdr[n++] = uint8_t(len >> 8);
    hdr[n++] = uint8_t(len);
  } else {
    hdr[n++] = mask | kLen64;
    for (int shift = 56; shift >= 0; shift -= 8) hdr[n++] = uint8_t(len >> shift);
  }
  std::vector<uint8_t> masked;
  if (isClient_) {
    uint8_t key[4];
    if (!maskKey(key)) co_return qm::Error::New("ws: random source failed");
    std::memcpy(&hdr[n], key, 4);
    n += 4;
    masked.assign(payload.begin(), payload.end());
    applyMask(masked.data(), masked.size(), key);
    payload = masked;
  }
  co_return co_await writeAll({hdr.data(), n}, payload);
}

asio::awaitable<qm::Error> Conn::writeAll(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Header and payload leave in one gathered write where the transport
  // takes them whole; the write lock keeps other frames out in between. A
  // TLS transport may have taken them and not sent all it sealed: the loop
  // goes on (with nothing new to write) until it has.
  while (!a.empty() || !b.empty() || raw_.PendingOutput()) {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(a.data(), a.size()), asio::buffer(b.data(), b.size())};
    error_code ec;
    size_t got = 0;
    // Tried at once, without the event loop: most writes fit the socket
    // buffer, and an asynchronous one costs a trip through the loop (and an
    // extra poll of the kernel) per frame.
    if (++directWrites_ >= kWriteYield) {
      // Every kWriteYield-th write lets the event loop run first, so that a
      // busy pair cannot keep the thread from every other connection.
      directWrites_ = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    {
      std::lock_guard lock(ioMu_);
      got = raw_.write_some(bufs, ec);
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      // The peer's window is full: wait, but not for ever. A write that
      // makes no progress within the timeout ends the connection, which
      // fails this write and frees the pair's buffers.
      if (writeTimeout_.count() > 0 && !weak_from_this().expired()) {
        if (!writeTimer_) writeTimer_ = std::make_unique<asio::steady_timer>(raw_.get_executor());
        writeTimer_->expires_after(writeTimeout_);
        writeTimer_->async_wait([weak = weak_from_this()](error_code tec) {
          if (tec) return;
          if (auto c = weak.lock()) c->stalled(Stall::kWrite);
        });
      }
      std::tie(ec, got) = co_await guardedWrite(ioMu_, raw_, bufs);
      if (writeTimer_) writeTimer_->cancel();
    }
    size_t fromA = std::min(got, a.size());
    a = a.subspan(fromA);
    b = b.subspan(got - fromA);
    if (ec) co_return transportError(ec);
  }
  co_return qm::Error();
}

asio::awaitable<qm::Error> Conn::Close() {
  if (!closeOnce_.exchange(true) && wmu_.try_lock()) {
    // An empty Close frame, no status code, tried once without waiting: a
    // peer that stopped reading, or a write of the partner's stuck on it,
    // must not hold up the teardown. Its failure does not matter.
    uint8_t hdr[6] = {kFinBit | kOpClose, 0};
    size_t n = 2;
    if (isClient_) {
      hdr[1] = kMaskBit;
      uint8_t key[4] = {};
      maskKey(key);
      std::memcpy(hdr + 2, key, 4);
      n = 6;
    }
    {
      std::lock_guard lock(ioMu_);
      error_code ignored;
      if (raw_.is_open()) raw_.write_some(asio::buffer(hdr, n), ignored);
    }
    wmu_.unlock();
  }
  std::lock_guard lock(ioMu_);
  if (!raw_.is_open()) co_return ErrClosed;
  error_code ec;
  raw_.shutdown(tcp::socket::shutdown_both, ec);
  raw_.close(ec);
  co_return ec ? transportError(ec) : qm::Error();
}

void Conn::Abort() {
  closeOnce_.store(true);
  std::lock_guard lock(ioMu_);
  error_code ec;
  raw_.shutdown(tcp::socket::shutdown_both, ec);
  raw_.close(ec);
}

void Conn::stalled(Stall why) {
  if (onStall_) onStall_(why);
  Abort();
}

void Conn::armMessageDeadline() {
  if (messageTimeout_.count() <= 0 || messageDeadline_.load(std::memory_order_relaxed) != 0) return;
  // Only a connection owned by a shared_ptr can be found again by the timer.
  if (weak_from_this().expired()) return;
  if (!messageTimer_) messageTimer_ = std::make_unique<asio::steady_timer>(raw_.get_executor());
  const int64_t deadline = (std::chrono::steady_clock::now() + messageTimeout_).time_since_epoch().count();
  messageDeadline_.store(deadline);
  // Whoever sets the flag starts the timer; a timer still running from an
  // earlier message takes the new deadline up when it fires.
  if (!messageTimerArmed_.exchange(true)) startMessageTimer(deadline);
}

void Conn::startMessageTimer(int64_t deadline) {
  messageTimer_->expires_at(asio::steady_timer::time_point(asio::steady_timer::duration(deadline)));
  messageTimer_->async_wait([weak = weak_from_this()](error_code ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->messageTimerFired();
  });
}

void Conn::messageTimerFired() {
  for (;;) {
    const int64_t deadline = messageDeadline_.load();
    if (deadline == 0) {
      // No message under way: stop, unless one began while we looked and
      // its reader left the timer to us.
      messageTimerArmed_.store(false);
      if (messageDeadline_.load() == 0 || messageTimerArmed_.exchange(true)) return;
      continue;
    }
    if (std::chrono::steady_clock::now().time_since_epoch().count() >= deadline) {
      stalled(Stall::kMessage);
      return;
    }
    startMessageTimer(deadline);
    return;
  }
}

error_code Conn::Peek() {
  if (br_.size() > 0) return error_code();
  error_code ec;
  {
    std::lock_guard lock(ioMu_);
    ec = raw_.Probe();
  }
  if (!ec) {
    mayHaveData_ = true;
  } else if (ec == asio::error::would_block) {
    mayHaveData_ = false;
    br_.releaseIfEmpty();
    framesSinceYield_ = 0;
    bytesSinceYield_ = 0;
  }
  return ec;
}

asio::awaitable<qm::Error> Conn::SendClose() {
  if (closeOnce_.exchange(true)) co_return qm::Error();
  co_return co_await writeData(kOpClose, {});
}

asio::awaitable<qm::Result<ConnPtr>> Upgrade(Handover& ex) {
  const auto& req = ex.Fields();
  if (!qm::EqualFoldASCII(firstValue(req, http::field::upgrade), "websocket") ||
      !headerContainsToken(firstValue(req, http::field::connection), "upgrade")) {
    co_return ErrNotUpgrade;
  }
  std::string_view key = firstValue(req, http::field::sec_websocket_key);
  if (key.empty()) co_return ErrMissingKey;
  if (ex.IsTakenOver()) co_return ErrNotHijackable;
  std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      acceptKey(key) + "\r\n\r\n";
  TakenOver h = ex.TakeOver();
  auto [ec, n] = co_await asio::async_write(h.socket, asio::buffer(reply), kTuple);
  if (ec) {
    error_code ignored;
    h.socket.close(ignored);
    co_return transportError(ec);
  }
  auto conn = std::make_shared<Conn>(std::move(h.socket), std::move(h.buffer), false);
  conn->Attach(std::move(h.owner));
  co_return conn;
}

asio::awaitable<qm::Result<ConnPtr>> Dial(std::string host, std::string port, std::string target) {
  auto exec = co_await asio::this_coro::executor;
  tcp::resolver resolver(exec);
  auto [rec, results] = co_await resolver.async_resolve(host, port, kTuple);
  if (rec) co_return transportError(rec);
  tcp::socket sock(exec);
  auto [cec, ep] = co_await asio::async_connect(sock, results, kTuple);
  if (cec) co_return transportError(cec);
  sock.set_option(tcp::no_delay(true));
  co_return co_await Handshake(sock, host + ":" + port, std::move(target));
}

asio::awaitable<qm::Result<ConnPtr>> Handshake(tcp::socket& sock, std::string hostHeader, std::string target) {
  std::array<uint8_t, kKeyBytes> nonce;
  try {
    Botan::System_RNG rng;
    rng.randomize(nonce.data(), nonce.size());
  } catch (const std::exception&) {
    co_return qm::Error::New("ws: random source failed");
  }
  std::string key(beast::detail::base64::encoded_size(nonce.size()), '\0');
  key.resize(beast::detail::base64::encode(key.data(), nonce.data(), nonce.size()));

  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, hostHeader);
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, key);
  req.set(http::field::sec_websocket_version, "13");
  auto [wec, wn] = co_await http::async_write(sock, req, kTuple);
  if (wec) co_return transportError(wec);

  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  auto [hec, hn] = co_await http::async_read_header(sock, buf, parser, kTuple);
  if (hec) co_return qm::Error::Wrap(ErrBadHandshake.Message(), transportError(hec));
  const auto& res = parser.get();
  auto first = [&](http::field f) {
    auto it = res.find(f);
    return it == res.end() ? std::string_view() : std::string_view(it->value().data(), it->value().size());
  };
  if (res.result() != http::status::switching_protocols || !qm::EqualFoldASCII(first(http::field::upgrade), "websocket") ||
      !headerContainsToken(first(http::field::connection), "upgrade") ||
      first(http::field::sec_websocket_accept) != acceptKey(key)) {
    co_return ErrBadHandshake;
  }
  co_return std::make_shared<Conn>(std::move(sock), std::move(buf), true);
}

}  // namespace ws
