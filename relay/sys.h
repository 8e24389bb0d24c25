// The few operating-system calls whose form differs between POSIX systems and
// Windows (the MinGW release build), behind one spelling the relay uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>
#include <utility>

namespace relay {

// Broken-down local and UTC time of t (localtime_r and gmtime_r).
std::tm LocalTime(std::time_t t);
std::tm UTCTime(std::time_t t);

// Reads an HTTP date in one strptime-style layout, as UTC; nullopt when the
// whole text does not match.
std::optional<std::time_t> ParseUTCTime(std::string_view text, const char* layout);

// Reads up to n bytes at offset off of an open file without moving anything
// another reader of the same descriptor relies on. The count, 0 at the end,
// -1 with errno set on failure.
long long ReadAt(int fd, void* buf, size_t n, uint64_t off);

// Closes a file descriptor.
void CloseFD(int fd);

// An open file descriptor, closed when the owner goes.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~FileDescriptor() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) CloseFD(fd_);
    fd_ = -1;
  }
  // Gives the descriptor up to a new owner (fdopendir), unclosed.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Writes all of data to standard error, unbuffered; gives up quietly when
// standard error is gone.
void WriteStderr(std::string_view data);

// This process's resident memory in bytes and its open descriptors (handles
// on Windows); nullopt where the system does not tell.
std::optional<uint64_t> ProcessResidentBytes();
std::optional<uint64_t> ProcessOpenFds();

}  // namespace relay
