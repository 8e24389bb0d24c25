// The room join's wait for the relay: open, control message, role or failure text.
#include "core/join.h"

#include "common/text.h"
#include "core/control.h"

namespace core {

std::string EncodeURIComponent(std::string_view s) { return qm::PercentEncode(s, "-_.!~*'()"); }

std::string RoomAddress(std::string_view relay, std::string_view room) {
  return std::string(relay) + "?room=" + EncodeURIComponent(room);
}

rt::Task<qm::Result<std::string>> AwaitPairing(wsConn& conn, std::function<void()> waiting) {
  if (qm::Error err = co_await conn.waitOpen(kOpenLimit)) co_return err;
  if (waiting) waiting();
  qm::Result<std::string> msg = co_await conn.control(kControlLimit);
  if (!msg.ok()) {
    // A socket that fails or closes before the relay has paired it means
    // the relay could not be reached or let go of us; a timeout stays one.
    const bool timedOut = msg.error().Kind() == qm::ErrorKind::kTimeout;
    co_return qm::Error::Wrap(kRelayName, msg.error(),
                              timedOut ? qm::ErrorKind::kUnspecified : qm::ErrorKind::kRelayGone);
  }
  qm::Result<Control> ctl = DecodeControl(msg.value());
  if (!ctl.ok()) co_return ctl.error();
  if (ctl->Type == "error") {
    const qm::ErrorKind kind = ctl->Reason == kRoomFullReason ? qm::ErrorKind::kRoomFull : qm::ErrorKind::kRelayRefused;
    co_return qm::Error::New(std::string(kRelayName) + ": " + ctl->Reason, kind);
  }
  co_return ctl->Role;
}

}  // namespace core
