// An RFC 6455 WebSocket connection: the server-side upgrade, the client-side
// dial, whole-message reads and single-frame writes, both capped at 4 MiB.
#pragma once

#include "common/error.h"
#include "ws/async_mutex.h"
#include "ws/taken_over.h"
#include "ws/transport.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/fields.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace ws {

using tcp = boost::asio::ip::tcp;

// Largest payload of one frame and of one assembled message. Exactly this
// many bytes is allowed.
inline constexpr size_t kSizeCap = 4 * 1024 * 1024;

// The value RFC 6455 section 1.3 fixes for the accept digest.
inline constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Message types ReadMessage yields (the data-frame opcodes).
inline constexpr int TextMessage = 1;
inline constexpr int BinaryMessage = 2;

enum Opcode : uint8_t {
  kOpContinuation = 0x0,
  kOpText = 0x1,
  kOpBinary = 0x2,
  kOpClose = 0x8,
  kOpPing = 0x9,
  kOpPong = 0xa,
};

// The package's errors. Transport failures are passed up as other errors;
// the end of the stream is ErrEOF before a frame starts and ErrUnexpectedEOF
// inside one.
extern const qm::Error ErrNotUpgrade;         // "ws: not a websocket upgrade request"
extern const qm::Error ErrMissingKey;         // "ws: missing Sec-WebSocket-Key"
extern const qm::Error ErrNotHijackable;      // "ws: response writer does not support hijacking"
extern const qm::Error ErrReservedBits;       // "ws: reserved bits set"
extern const qm::Error ErrFrameTooLarge;      // "ws: frame exceeds size cap"
extern const qm::Error ErrUnmaskedClient;     // "ws: unmasked client frame"
extern const qm::Error ErrMaskedServer;       // "ws: masked server frame"
extern const qm::Error ErrContinuation;       // "ws: continuation without start"
extern const qm::Error ErrDataMidMessage;     // "ws: new data frame started mid-message"
extern const qm::Error ErrMessageTooLarge;    // "ws: message exceeds size cap"
extern const qm::Error ErrEOF;                // "EOF"
extern const qm::Error ErrUnexpectedEOF;      // "unexpected EOF"
extern const qm::Error ErrClosed;             // "use of closed network connection"
extern const qm::Error ErrBadHandshake;       // "ws: bad handshake" (client role)

// "ws: unknown opcode 0x3" and the like.
qm::Error UnknownOpcode(uint8_t opcode);

// The Sec-WebSocket-Accept value for a key: base64 of SHA-1(key + GUID).
std::string acceptKey(std::string_view key);

// True when one of the comma-separated items of value, trimmed of white
// space, equals token ignoring ASCII letter case.
bool headerContainsToken(std::string_view value, std::string_view token);

// Allocates like std::allocator but leaves new elements default-initialised:
// a payload is sized and then read into at once, so zero-filling it first
// (up to 4 MiB per message) would be a wasted pass over every byte.
template <class T>
struct UninitAllocator : std::allocator<T> {
  using std::allocator<T>::allocator;
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using Payload = std::vector<uint8_t, UninitAllocator<uint8_t>>;

struct Message {
  int type = 0;  // TextMessage or BinaryMessage
  Payload payload;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // raw: the connected transport; buffered: bytes already read from it that
  // belong to the WebSocket stream (they are read first).
  Conn(Transport raw, boost::beast::flat_buffer buffered, bool isClient);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Waits, holding no buffer, until the next message's first bytes can be
  // read. For the reading task only: one that idles between messages waits
  // here, so that ReadMessage's larger state exists only while a message is
  // on its way. An error is the one ReadMessage would report.
  boost::asio::awaitable<qm::Error> WaitMessage();

  // Reads one whole message, answering Ping and Close frames on the way. A
  // Close frame from the peer is answered and reported as ErrEOF. With
  // controlEnds set, a Ping or Pong that arrives between messages ends the
  // call too, with a Message of type 0 (for a reader that must not wait
  // inside for the next message). maxSize lowers the cap for this call, for
  // the message and for every control frame read on the way (a reader with
  // a small allowance); over it fails with ErrMessageTooLarge before the
  // payload is read.
  boost::asio::awaitable<qm::Result<Message>> ReadMessage(bool controlEnds = false, size_t maxSize = kSizeCap);

  // Each writes one final frame; frames from several tasks never interleave.
  boost::asio::awaitable<qm::Error> WriteText(std::span<const uint8_t> payload);
  boost::asio::awaitable<qm::Error> WriteText(std::string_view payload);
  boost::asio::awaitable<qm::Error> WriteBinary(std::span<const uint8_t> payload);

  // Sends an empty Close frame on the first call only, then closes the
  // transport; a read waiting on another task fails. Safe from any task.
  boost::asio::awaitable<qm::Error> Close();

  // Closes the transport at once, without a Close frame and without waiting
  // for a lock another task may hold; reads and writes under way fail.
  void Abort();

  // Whether the next read would find something, consuming nothing: no
  // error when bytes are waiting, eof when the stream has ended, would_block
  // when there is nothing yet (then no buffer is held), or the transport's
  // error.
  boost::system::error_code Peek();

  // Starts a wait until the socket is readable; handler(error_code). For the
  // reading task, between messages; the handler may carry a cancellation
  // slot.
  template <typename Handler>
  void AsyncWaitRead(Handler&& handler) {
    std::lock_guard lock(ioMu_);
    raw_.async_wait(tcp::socket::wait_read, std::forward<Handler>(handler));
  }

  // A write that makes no progress for this long aborts the connection
  // (zero: writes may wait for ever). Set before the connection is shared.
  void SetWriteTimeout(std::chrono::milliseconds d) { writeTimeout_ = d; }

  // A message (or control frame) whose bytes have started to arrive must be
  // complete this long after ReadMessage first had to wait for more of it;
  // otherwise the connection is aborted (zero: no limit). A half-sent
  // message would otherwise hold its buffer for as long as the peer likes.
  // Set before the connection is shared.
  void SetMessageTimeout(std::chrono::milliseconds d) { messageTimeout_ = d; }

  // Why a connection was aborted by one of its own deadlines.
  enum class Stall { kWrite, kMessage };
  // Told of each such abort (on the thread of the expired timer), before
  // the transport closes. Set before the connection is shared.
  using StallReport = void (*)(Stall);
  void OnStall(StallReport report) { onStall_ = report; }

  // Keeps owner alive as long as the connection (its place under the
  // server's connection caps).
  void Attach(std::shared_ptr<void> owner) { owner_ = std::move(owner); }

  // Sends the empty Close frame (once, shared with Close) and keeps the
  // transport open: the reading task then sees the peer's answer as ErrEOF,
  // after everything the peer sent before it. A client that must not lose
  // what it wrote last leaves this way and calls Close afterwards.
  boost::asio::awaitable<qm::Error> SendClose();

  bool isClient() const { return isClient_; }
  boost::asio::any_io_executor get_executor() { return raw_.get_executor(); }

 private:
  struct Frame {
    bool fin = false;
    uint8_t opcode = 0;
    uint64_t length = 0;
    bool masked = false;
    uint8_t key[4] = {};
  };

  boost::asio::awaitable<qm::Error> writeData(uint8_t opcode, std::span<const uint8_t> payload);
  boost::asio::awaitable<qm::Error> writeFrame(uint8_t opcode, std::span<const uint8_t> payload);
  boost::asio::awaitable<qm::Error> readHeader(Frame& f);
  // Appends the frame's payload, unmasked, to `out`.
  boost::asio::awaitable<qm::Error> readPayload(const Frame& f, Payload& out);
  boost::asio::awaitable<qm::Error> fill(size_t n, bool frameStart);
  // Waits until the socket has data (or an error), holding no buffer.
  boost::asio::awaitable<std::tuple<boost::system::error_code>> waitReadable();
  boost::asio::awaitable<qm::Error> readFull(uint8_t* dst, size_t n);
  boost::asio::awaitable<qm::Error> writeAll(std::span<const uint8_t> a, std::span<const uint8_t> b);
  bool maskKey(uint8_t key[4]);
  size_t frameHeader(uint8_t opcode, uint64_t len, uint8_t* hdr, uint8_t key[4], bool* ok);
  // Gives the event loop a turn when this connection has done a bounded
  // amount of work without one.
  boost::asio::awaitable<void> maybeYield(size_t bytes);
  void stalled(Stall why);
  // Starts the message deadline unless it runs already (reading task only,
  // inside a message).
  void armMessageDeadline();
  void startMessageTimer(int64_t deadline);
  void messageTimerFired();

  // Every operation started on raw_, and closing it, happens under ioMu_: the
  // connection is read by its own task and written and closed by others,
  // possibly on other threads.
  std::mutex ioMu_;
  Transport raw_;

  // The read buffer (`br`). It is held only while bytes are in it or a read
  // is under way: an idle connection waits for readability with no buffer,
  // so thousands of quiet connections cost no buffer memory.
  class ReadBuffer {
   public:
    ReadBuffer() = default;
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;
    ~ReadBuffer() { release(); }
    size_t size() const { return end_ - start_; }
    const uint8_t* data() const { return mem_.get() + start_; }
    void consume(size_t n) { start_ += n; }
    // Room to append at least one byte (holding a buffer from then on).
    std::span<uint8_t> space();
    void commit(size_t n) { end_ += n; }
    void append(std::span<const uint8_t> bytes);
    // Gives the memory back when nothing is buffered.
    void releaseIfEmpty() {
      if (size() == 0) release();
    }

   private:
    void release();
    std::unique_ptr<uint8_t[]> mem_;
    size_t cap_ = 0, start_ = 0, end_ = 0;
  };
  ReadBuffer br_;
  // False once a read found the socket drained: the next read waits for
  // readability first instead of trying (and failing) at once.
  bool mayHaveData_ = true;
  // Writes done without the event loop since the last one through it (kept
  // under the write lock).
  unsigned directWrites_ = 0;
  // Frames and bytes read without the event loop since the last turn through
  // it (reading task only).
  unsigned framesSinceYield_ = 0;
  size_t bytesSinceYield_ = 0;
  std::chrono::milliseconds writeTimeout_{0};
  // Armed only while a write waits for the socket (write lock held).
  std::unique_ptr<boost::asio::steady_timer> writeTimer_;
  std::chrono::milliseconds messageTimeout_{0};
  // When the message under way must be complete (steady-clock ticks), from
  // its first wait for more bytes until ReadMessage returns; 0 otherwise.
  // Written by the reading task, read by the timer. The timer is not
  // cancelled when a message ends: it stays armed across messages and,
  // when it fires, either finds the deadline passed, waits on for the
  // current one, or stops. A busy connection so sets a timer at most once
  // per timeout, not once per message.
  std::atomic<int64_t> messageDeadline_{0};
  std::atomic<bool> messageTimerArmed_{false};
  std::unique_ptr<boost::asio::steady_timer> messageTimer_;
  bool inMessage_ = false;  // a frame of the current call has begun (reading task)
  StallReport onStall_ = nullptr;
  std::shared_ptr<void> owner_;
  const bool isClient_;
  AsyncMutex wmu_;
  AsyncMutex rmu_;
  std::atomic<bool> closeOnce_{false};
};

using ConnPtr = std::shared_ptr<Conn>;

// What the server side of an upgrade needs from the HTTP layer that read the
// request: the request's header fields, and its connection taken over. The
// HTTP layer implements it; this package knows nothing else of that layer.
class Handover {
 public:
  virtual ~Handover() = default;
  virtual const boost::beast::http::fields& Fields() const = 0;
  // True when the connection has been taken over already (by anyone).
  virtual bool IsTakenOver() const = 0;
  // Takes the connection over; valid once.
  virtual TakenOver TakeOver() = 0;
};

// Server role: turns an upgrade request into a connection. On a request that
// is not an upgrade nothing is written (the caller's reply stands); once the
// connection has been taken over, a failure closes it.
boost::asio::awaitable<qm::Result<ConnPtr>> Upgrade(Handover& request);

// Client role: connects to host:port, asks for target (path and query) and
// returns the connection when the server accepts the upgrade.
boost::asio::awaitable<qm::Result<ConnPtr>> Dial(std::string host, std::string port,
                                                 std::string target);

// Client role over a stream that is already connected (a TLS tunnel's inner
// end, for instance): sends the upgrade request for target with the given
// Host header and returns the connection when the server accepts it. The
// connection takes sock over; the caller keeps it alive until then.
boost::asio::awaitable<qm::Result<ConnPtr>> Handshake(tcp::socket& sock, std::string hostHeader,
                                                      std::string target);

}  // namespace ws
