// Error values: construction, wrapping and chain queries.
#include "common/error.h"

namespace qm {

namespace {
const std::string kEmpty;
}

Error Error::New(std::string message, ErrorKind kind) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, kind}));
}

Error Error::Wrap(std::string_view prefix, const Error& cause, ErrorKind kind) {
  if (!cause) return Error();
  std::string text;
  text.reserve(prefix.size() + 2 + cause.Message().size());
  text.append(prefix).append(": ").append(cause.Message());
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_, kind}));
}

Error Error::WithKind(const Error& err, ErrorKind kind) {
  if (!err || err.Kind() != ErrorKind::kUnspecified) return err;
  // A node of the same text over the original: Unwrap then yields the
  // original itself, whose text is the same, rather than what it wrapped.
  return Error(std::make_shared<const Node>(Node{err.node_->message, err.node_, kind}));
}

ErrorKind Error::Kind() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->kind != ErrorKind::kUnspecified) return n->kind;
  }
  return ErrorKind::kUnspecified;
}

const std::string& Error::Message() const { return node_ ? node_->message : kEmpty; }

Error Error::Unwrap() const { return node_ ? Error(node_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  if (!target) return !node_;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

}  // namespace qm
