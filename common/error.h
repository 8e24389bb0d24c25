// Error values shared by every layer: a message plus an optional wrapped cause.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/error_kind.h"

namespace qm {

// An Error is either empty (success) or an immutable node holding its full
// message text and, when it was made by wrapping, the error it wraps. Copies
// share the node, so a sentinel error compares equal to itself wherever it
// travels (see Is).
class Error {
 public:
  Error() = default;

  // A fresh error with the given text and no cause.
  static Error New(std::string message, ErrorKind kind = ErrorKind::kUnspecified);

  // "prefix: cause" that keeps the cause reachable through Unwrap and Is.
  // Wrapping an empty error gives an empty error. The wrapper's kind, when
  // given, is the one Kind reports; otherwise the cause's shows through.
  static Error Wrap(std::string_view prefix, const Error& cause, ErrorKind kind = ErrorKind::kUnspecified);

  // The same error (same text, Is still finds everything it found) with
  // `kind` as its kind when it has none yet; an error that already has a kind
  // is returned as it is, since the place it arose knew best.
  static Error WithKind(const Error& err, ErrorKind kind);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text; empty for success.
  const std::string& Message() const;
  // The wrapped cause, or an empty error.
  Error Unwrap() const;

  // The kind of the outermost error in the chain that has one; kUnspecified
  // when none has (and for success).
  ErrorKind Kind() const;

  // True when target is this error or any error in its chain of causes.
  // Identity, not text, decides: two errors with the same text are distinct.
  bool Is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    ErrorKind kind = ErrorKind::kUnspecified;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// A value or an error. Holds exactly one of them.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}        // NOLINT(google-explicit-constructor)
  Result(Error err) : v_(std::move(err)) {}        // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }

  // The error; an empty error when a value is held.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace qm
