// The room join's wait for the relay: open, control message, role or failure text.
#include "core/join.h"

#include "core/control.h"

namespace core {

std::string EncodeURIComponent(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string RoomAddress(std::string_view relay, std::string_view room) {
  return std::string(relay) + "?room=" + EncodeURIComponent(room);
}

rt::Task<qm::Result<std::string>> AwaitPairing(wsConn& conn, std::function<void()> waiting) {
  if (qm::Error err = co_await conn.waitOpen(kOpenLimit)) co_return err;
  if (waiting) waiting();
  qm::Result<std::string> msg = co_await conn.control(kControlLimit);
  if (!msg.ok()) co_return qm::Error::New(std::string(kRelayPrefix) + msg.error().Message());
  qm::Result<Control> ctl = DecodeControl(msg.value());
  if (!ctl.ok()) co_return ctl.error();
  if (ctl->Type == "error") co_return qm::Error::New(std::string(kRelayPrefix) + ctl->Reason);
  co_return ctl->Role;
}

}  // namespace core
