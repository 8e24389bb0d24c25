// Reading one HTTP/1.1 request with the relay's limits in force: the head
// parser, Transfer-Encoding rules, and a body that is counted and dropped.
// It works on bytes in a buffer and does no I/O, so the server's socket loop
// and an in-memory driver (tests, fuzzing) run exactly the same code.
#pragma once

#include "relay/exchange.h"
#include "relay/refusal.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace relay {

// Request size limits. Handlers never read a body, but a client may still
// send one, so it is read (bounded, and dropped) to keep the connection
// usable.
inline constexpr size_t kMaxHeaderBytes = 64 * 1024;  // request line and fields
inline constexpr size_t kMaxBodyBytes = 1024 * 1024;
// At most this much is ever buffered for one connection: a head that does not
// fit is refused, and so is a chunk-size line (with its extensions) that does
// not. Body bytes are dropped as they arrive and never accumulate.
inline constexpr size_t kMaxBufferedBytes = kMaxHeaderBytes + 1024;

// A body type whose reader counts bytes and keeps none.
struct DiscardBody {
  struct value_type {};
  struct reader {
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<uint64_t>&, boost::system::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      ec = {};
      return boost::asio::buffer_size(buffers);
    }
    void finish(boost::system::error_code& ec) { ec = {}; }
  };
};

class RequestReader {
 public:
  enum class Status {
    kNeedMore,  // read more bytes into the buffer and call Parse again
    kHead,      // the head is complete and a body is still to come
    kDone,      // the whole request is read
    kRefused,   // see refusal(); the connection is answered and closed
  };

  RequestReader() { Reset(); }

  // Starts a new request (bytes left in the buffer belong to it).
  void Reset();

  // Parses what buf holds and consumes what was used. kHead is returned once
  // per request, the first time the head is complete while a body remains.
  Status Parse(boost::beast::flat_buffer& buf);

  // How many more bytes may be read into buf now (0 only after a refusal).
  size_t ReadRoom(const boost::beast::flat_buffer& buf) const;

  bool HeadDone() const { return parser_->is_header_done(); }
  // The head as parsed so far (valid once HeadDone()).
  const http::request_header<>& Head() const { return parser_->get().base(); }
  // The request, with an empty body. Valid once Parse returned kDone.
  Request Take();

  Refusal refusal() const { return refusal_; }
  // The status line for the refusal ("400 Bad Request", ...), or empty when
  // the connection is simply dropped (timeouts).
  static std::string_view StatusLine(Refusal r);

  // Marks a refusal that the caller found (a timeout, the buffer cap).
  Status Refuse(Refusal r) {
    refusal_ = r;
    return Status::kRefused;
  }

 private:
  std::optional<http::request_parser<DiscardBody>> parser_;
  bool headReported_ = false;
  Refusal refusal_ = Refusal::kBadRequest;
};

// True when the Transfer-Encoding fields of a request are acceptable: absent,
// or a list whose last coding is "chunked" and that names "chunked" only
// there (RFC 9112 section 6.3: anything else cannot be framed and is
// answered 400).
bool TransferEncodingOK(const http::request_header<>& head);

// Feeds bytes to a fresh reader in pieces of at most `piece` bytes, the way
// the server's reads arrive, until it finishes or refuses. Returns the last
// status; *consumed is how many bytes belonged to the request.
RequestReader::Status ParseRequestBytes(std::string_view bytes, size_t piece, RequestReader& reader,
                                        size_t* consumed = nullptr);

}  // namespace relay
