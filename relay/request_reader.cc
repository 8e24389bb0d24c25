// The request reader: Beast's parser driven over a buffer with the limits set.
#include "relay/request_reader.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstring>

namespace relay {

namespace beast = boost::beast;

void RequestReader::Reset() {
  parser_.emplace();
  parser_->header_limit(kMaxHeaderBytes);
  parser_->body_limit(kMaxBodyBytes);
  parser_->eager(true);
  headReported_ = false;
  refusal_ = Refusal::kBadRequest;
}

bool TransferEncodingOK(const http::request_header<>& head) {
  bool any = false, lastChunked = false, chunkedEarlier = false;
  for (const auto& f : head) {
    if (f.name() != http::field::transfer_encoding) continue;
    std::string_view v(f.value().data(), f.value().size());
    size_t start = 0;
    while (start <= v.size()) {
      size_t comma = v.find(',', start);
      if (comma == std::string_view::npos) comma = v.size();
      std::string_view item = v.substr(start, comma - start);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      start = comma + 1;
      if (item.empty()) continue;
      // Parameters (";q=...") never make "chunked" acceptable.
      if (any && lastChunked) chunkedEarlier = true;
      any = true;
      lastChunked = beast::iequals(item, "chunked");
    }
  }
  return !any || (lastChunked && !chunkedEarlier);
}

RequestReader::Status RequestReader::Parse(beast::flat_buffer& buf) {
  for (;;) {
    if (parser_->is_done()) return Status::kDone;
    if (buf.size() == 0) break;
    boost::system::error_code ec;
    const bool headBefore = parser_->is_header_done();
    size_t used = parser_->put(buf.data(), ec);
    buf.consume(used);
    if (ec == http::error::need_more) {
      ec = {};
      if (used == 0) break;
    }
    if (ec) {
      if (ec == http::error::header_limit) return Refuse(Refusal::kHeadTooLarge);
      if (ec == http::error::body_limit) return Refuse(Refusal::kBodyTooLarge);
      if (ec == http::error::bad_transfer_encoding) return Refuse(Refusal::kBadTransferEncoding);
      return Refuse(Refusal::kBadRequest);
    }
    if (!headBefore && parser_->is_header_done()) {
      // Framing is settled by the head: a body whose length cannot be known
      // must not be read as the next request.
      if (!TransferEncodingOK(parser_->get().base())) return Refuse(Refusal::kBadTransferEncoding);
    }
    if (used == 0) break;
  }
  if (parser_->is_done()) return Status::kDone;
  if (parser_->is_header_done() && !headReported_) {
    headReported_ = true;
    return Status::kHead;
  }
  return Status::kNeedMore;
}

size_t RequestReader::ReadRoom(const beast::flat_buffer& buf) const {
  return buf.size() >= kMaxBufferedBytes ? 0 : kMaxBufferedBytes - buf.size();
}

Request RequestReader::Take() {
  auto msg = parser_->release();
  Request req(std::move(msg.base()));
  return req;
}

std::string_view RequestReader::StatusLine(Refusal r) {
  switch (r) {
    case Refusal::kHeadTooLarge: return "431 Request Header Fields Too Large";
    case Refusal::kBodyTooLarge: return "413 Request Entity Too Large";
    case Refusal::kBadRequest:
    case Refusal::kBadTransferEncoding: return "400 Bad Request";
    case Refusal::kConnLimit:
    case Refusal::kConnLimitPerAddr:
    case Refusal::kConnLimitPerNet:
    case Refusal::kWaitingLimit:
    case Refusal::kWaitingLimitPerAddr:
    case Refusal::kWaitingLimitPerNet: return "503 Service Unavailable";
    default: return {};
  }
}

RequestReader::Status ParseRequestBytes(std::string_view bytes, size_t piece, RequestReader& reader,
                                        size_t* consumed) {
  beast::flat_buffer buf;
  size_t fed = 0;
  piece = std::max<size_t>(piece, 1);
  RequestReader::Status st = RequestReader::Status::kNeedMore;
  for (;;) {
    st = reader.Parse(buf);
    if (st == RequestReader::Status::kDone || st == RequestReader::Status::kRefused) break;
    if (fed == bytes.size()) break;
    size_t room = reader.ReadRoom(buf);
    if (room == 0) {
      st = reader.Refuse(reader.HeadDone() ? Refusal::kBadRequest : Refusal::kHeadTooLarge);
      break;
    }
    size_t n = std::min({piece, room, bytes.size() - fed});
    auto dst = buf.prepare(n);
    std::memcpy(dst.data(), bytes.data() + fed, n);
    buf.commit(n);
    fed += n;
  }
  if (consumed) *consumed = fed - buf.size();
  return st;
}

}  // namespace relay
