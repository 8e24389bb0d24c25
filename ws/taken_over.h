// A connection an HTTP server hands over after a request: what a protocol
// upgrade takes from the server that read the request.
#pragma once

#include "ws/transport.h"

#include <boost/beast/core/flat_buffer.hpp>

#include <memory>

namespace ws {

struct TakenOver {
  Transport socket;
  // Bytes the server read past the end of the request: they belong to the
  // new protocol and must not be lost.
  boost::beast::flat_buffer buffer;
  // Whatever must live as long as the connection (the relay: its place under
  // the connection caps).
  std::shared_ptr<void> owner;
};

}  // namespace ws
