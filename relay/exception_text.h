// The text a failed task's exception gives for its one log line.
#pragma once

#include <exception>
#include <string>

namespace relay {

// what() of a standard exception, else "unknown exception".
inline std::string ExceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "unknown exception";
}

}  // namespace relay
