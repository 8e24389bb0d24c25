// One HTTP request as a handler sees it: the request, the reply it builds, and
// the means to take the connection over (the WebSocket upgrade does).
#pragma once

#include "relay/sys.h"
#include "ws/taken_over.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace relay {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// A reply body the server sends in place of response().body() without first
// copying it into memory: bytes that outlive the exchange (the embedded asset
// tree lives in the executable's read-only data), or an open file the server
// reads in chunks. The server sets the content length from size.
struct BodySource {
  std::string_view bytes;  // used when file is not open
  FileDescriptor file;
  uint64_t size = 0;
};

// The connection after a handler took it over: the socket, the bytes the
// server had already read past the end of the request, and the connection's
// place under the relay's caps (as `owner`; whoever owns the socket keeps it
// until the socket is closed).
using Hijacked = ws::TakenOver;

class Exchange {
 public:
  Exchange(Request& req, ws::Transport& socket, boost::beast::flat_buffer& buffer,
           std::shared_ptr<void> seat = {}, std::string clientAddr = {})
      : req_(req), socket_(socket), buffer_(buffer), seat_(std::move(seat)), clientAddr_(std::move(clientAddr)) {
    res_.result(http::status::ok);
    res_.version(req.version());
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  const Request& request() const { return req_; }

  // The client's address as the connection caps count it (a trusted proxy's
  // client, otherwise the peer); empty when the server did not say.
  const std::string& clientAddr() const { return clientAddr_; }

  // Whether the request came over TLS.
  bool secure() const { return socket_.secure(); }

  // The reply the server writes after the handler returns, unless the
  // connection was taken over. It starts as an empty 200, which is what a
  // handler that writes nothing produces.
  Response& response() { return res_; }

  // The plain-text error reply: the status, "text/plain; charset=utf-8",
  // "X-Content-Type-Options: nosniff", and the text followed by a line feed.
  // Headers the handler already set stay, except the content length and type;
  // a "nosniff" already present keeps its place among them.
  void Error(http::status status, std::string_view text) {
    res_.result(status);
    res_.set(http::field::content_type, "text/plain; charset=utf-8");
    if (res_["X-Content-Type-Options"] != "nosniff") res_.set("X-Content-Type-Options", "nosniff");
    res_.erase(http::field::content_length);
    res_.body().assign(text);
    res_.body().push_back('\n');
    body_.reset();
  }

  // Replaces response().body() with bytes or a file sent without a copy.
  void SetBody(BodySource body) {
    res_.body().clear();
    body_.emplace(std::move(body));
  }
  std::optional<BodySource>& body() { return body_; }

  // Takes the connection over. After this the server writes nothing on it and
  // does not close it: the caller owns it. Valid once.
  Hijacked Hijack() {
    hijacked_ = true;
    return Hijacked{std::move(socket_), std::move(buffer_), std::move(seat_)};
  }
  bool hijacked() const { return hijacked_; }

  // The connection closes after this reply, whatever the request asked for.
  void CloseAfterReply() { closeAfter_ = true; }
  bool closeAfterReply() const { return closeAfter_; }

 private:
  Request& req_;
  ws::Transport& socket_;
  boost::beast::flat_buffer& buffer_;
  std::shared_ptr<void> seat_;
  std::string clientAddr_;
  Response res_;
  std::optional<BodySource> body_;
  bool hijacked_ = false;
  bool closeAfter_ = false;
};

// A route's handler. It runs on the connection's own coroutine.
using Handler = std::function<boost::asio::awaitable<void>(Exchange&)>;

}  // namespace relay
