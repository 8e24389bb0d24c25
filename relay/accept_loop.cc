// The accept loop of both listeners and the reply of a connection turned away.
#include "relay/accept_loop.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <string>

namespace relay {
namespace asio = boost::asio;
using asio::ip::tcp;

// Runs an accept loop that hands each socket to a callback, and writes the short reply for
// connections that are turned away. A failed accept goes through one rule check: either the loop
// ends and returns the error, or it pauses on the backoff and tries again. Both reply functions
// try a single write, then share the same closing sequence, in which errors are ignored because
// the connection is ending anyway.
bool AcceptFailureEnds(AcceptFailure rule, const boost::system::error_code& ec) {
  if (rule == AcceptFailure::kRetryUnlessClosed) {
    // Closing the acceptor aborts a pending accept, while an accept started after the close
    // reports a bad descriptor, so both mean closed.
    return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
  }
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
      // These numbers are errno values only in the system category. The same number from another
      // category means something else and ends the listener.
      return ec.category() != boost::system::system_category();
    default:
      return true;
  }
}

asio::awaitable<boost::system::error_code> AcceptLoop(tcp::acceptor& acceptor, AcceptBackoff& backoff,
                                                      AcceptFailure rule,
                                                      const std::function<asio::any_io_executor()>& executor,
                                                      const std::function<void(tcp::socket)>& onAccepted) {
  for (;;) {
    // The executor is asked for anew on each pass, so every connection can get its own. Errors
    // arrive as a value and do not throw.
    auto [ec, accepted] = co_await acceptor.async_accept(executor(), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (AcceptFailureEnds(rule, ec)) co_return ec;
      co_await backoff.Wait(acceptor.get_executor());
      continue;
    }
    backoff.Reset();
    onAccepted(std::move(accepted));
  }
}

namespace {

std::string refusalText(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Shuts the sending side (a TLS transport sends its closing alert first),
// reads away what the client sent if asked to, and closes.
template <typename Stream>
void closeAfterReply(Stream& stream, tcp::socket& socket, Unread unread) {
  boost::system::error_code ignored;
  stream.shutdown(tcp::socket::shutdown_send, ignored);
  if (unread == Unread::kDrain) {
    char sink[4096];
    // Reads only while bytes are already waiting, so it does not block on a silent client. At 16
    // reads of 4096 bytes, a client that keeps sending can hold it for 64 KiB at most.
    for (int i = 0; i < 16 && socket.available(ignored) > 0; i++) {
      if (socket.read_some(asio::buffer(sink), ignored) == 0) break;
    }
  }
  socket.close(ignored);
}

}  // namespace

void ReplyAndClose(tcp::socket& socket, std::string_view status, std::string_view body, Unread unread) {
  boost::system::error_code ignored;
  if (!status.empty()) {
    std::string raw = refusalText(status, body);
    // In non-blocking mode a full send buffer makes the write fail at once instead of stalling the
    // thread.
    socket.non_blocking(true, ignored);
    socket.write_some(asio::buffer(raw), ignored);
  }
  closeAfterReply(socket, socket, unread);
}

void ReplyAndClose(ws::Transport& transport, std::string_view status, std::string_view body, Unread unread) {
  if (!transport.secure()) {
    ReplyAndClose(transport.socket(), status, body, unread);
    return;
  }
  if (!status.empty()) {
    boost::system::error_code ignored;
    transport.write_some(asio::buffer(refusalText(status, body)), ignored);
  }
  // The shutdown goes through the transport so that TLS can send its alert, but the draining reads
  // the raw socket: the bytes are thrown away, so nothing needs decrypting.
  closeAfterReply(transport, transport.socket(), unread);
}

}  // namespace relay
