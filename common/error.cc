// Error values: construction, wrapping and chain queries.
#include "common/error.h"

namespace qm {

namespace {
const std::string kEmpty;
}

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr}));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  if (!cause) return Error();
  std::string text;
  text.reserve(prefix.size() + 2 + cause.Message().size());
  text.append(prefix).append(": ").append(cause.Message());
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_}));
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
