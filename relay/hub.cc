// The room hub: pairing, the wait for a partner, forwarding and teardown.
#include "relay/hub.h"

namespace relay {

struct Hub::pending {};

Hub::Hub(std::chrono::steady_clock::duration wait, LogFunc log) : wait_(wait), log_(std::move(log)) {}
Hub::~Hub() = default;

boost::asio::awaitable<void> Hub::HandleWS(Exchange& ex) {
  ex.Error(http::status::bad_request, kMissingRoom);
  co_return;
}

size_t Hub::WaitingRooms() const {
  std::lock_guard lock(mu);
  return waiting.size();
}
size_t Hub::ActiveRooms() const {
  std::lock_guard lock(mu);
  return active.size();
}

}  // namespace relay
