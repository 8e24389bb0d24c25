// What the public and the metrics listener share: the accept loop, and the
// one reply a connection gets when it is turned away or cut off before (or
// instead of) a handler's reply.
#pragma once

#include "relay/accept_backoff.h"
#include "ws/transport.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <string_view>

namespace relay {

// Which failed accepts end a listener. Any other is waited out (AcceptBackoff)
// and the accept tried again, so a shortage does not cost the listener.
enum class AcceptFailure {
  // The public listener: only the passing ones (descriptors, buffers or
  // memory short, a connection aborted before it was taken, a signal, a
  // protocol error, a firewall's refusal) are waited out; anything else is
  // fatal.
  kRetryShortages,
  // The metrics listener: everything is waited out (the public side may hold
  // every descriptor) but the listener being closed under it.
  kRetryUnlessClosed,
};

// True when `ec` from an accept ends a listener under `rule`.
bool AcceptFailureEnds(AcceptFailure rule, const boost::system::error_code& ec);

// Accepts on `acceptor` until a failure that `rule` makes fatal, and returns
// that error. Each accept gives its socket the executor `executor()` returns
// at that moment; the socket goes to onAccepted, which owns it from then on
// (it admits and serves it, or refuses it with ReplyAndClose). `backoff`
// paces the retries and is reset by every accepted connection. The two
// functions are the caller's named objects, which outlive the loop: g++ 12
// destroys a temporary with captures in a co_await expression twice.
boost::asio::awaitable<boost::system::error_code> AcceptLoop(
    boost::asio::ip::tcp::acceptor& acceptor, AcceptBackoff& backoff, AcceptFailure rule,
    const std::function<boost::asio::any_io_executor()>& executor,
    const std::function<void(boost::asio::ip::tcp::socket)>& onAccepted);

// What happens to what the client already sent once the reply is out.
enum class Unread {
  // Left unread: the socket closes at once (the metrics listener's 503).
  kLeave,
  // Read away (up to 16 reads of what is there now), so that closing does
  // not reset the connection before the client has read the reply.
  kDrain,
};

// Ends a connection that gets no (more) handler reply. With a status, one
// complete reply is written: "HTTP/1.1 <status>", Content-Type text/plain
// (UTF-8), Connection: close, the Content-Length of `body`, then `body`
// (the caller says whether it ends in a line feed). The write is tried once
// without waiting: a client that does not read its refusal loses it rather
// than holding the descriptor. With an empty status nothing is written. Then
// the sending side is shut, `unread` applies, and the socket closes.
void ReplyAndClose(boost::asio::ip::tcp::socket& socket, std::string_view status, std::string_view body,
                   Unread unread);
// The same on a connection that may be TLS: the reply sealed and tried once,
// the closing alert, then as above.
void ReplyAndClose(ws::Transport& transport, std::string_view status, std::string_view body, Unread unread);

}  // namespace relay
