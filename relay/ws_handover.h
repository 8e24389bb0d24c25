// The HTTP server's exchange as the WebSocket layer's hand-over: the request's
// fields, and the connection (with its place under the caps) taken over.
#pragma once

#include "relay/exchange.h"
#include "ws/conn.h"

namespace relay {

class ExchangeHandover final : public ws::Handover {
 public:
  explicit ExchangeHandover(Exchange& ex) : ex_(ex) {}
  const boost::beast::http::fields& Fields() const override { return ex_.request(); }
  bool IsTakenOver() const override { return ex_.hijacked(); }
  ws::TakenOver TakeOver() override { return ex_.Hijack(); }

 private:
  Exchange& ex_;
};

}  // namespace relay
