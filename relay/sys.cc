// POSIX and Windows forms of the calls relay/sys.h names.
#include "relay/sys.h"

#include <cerrno>
#include <memory>
#include <string>

#ifdef _WIN32
#include <io.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <psapi.h>

#include <iomanip>
#include <locale>
#include <sstream>
#else
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#endif

namespace relay {

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return tm;
}

std::tm UTCTime(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  return tm;
}

std::optional<std::time_t> ParseUTCTime(std::string_view text, const char* layout) {
  std::tm tm{};
  std::string s(text);
#ifdef _WIN32
  // No strptime: the C++ library's reader in the classic locale, whose
  // conversions are the same for the HTTP layouts ("%e" reads like "%d").
  std::string fmt(layout);
  for (size_t i = 0; (i = fmt.find("%e", i)) != std::string::npos;) fmt.replace(i, 2, "%d");
  std::istringstream in(s);
  in.imbue(std::locale::classic());
  in >> std::get_time(&tm, fmt.c_str());
  if (in.fail() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  std::time_t t = _mkgmtime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return t;
#else
  const char* end = ::strptime(s.c_str(), layout, &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return ::timegm(&tm);
#endif
}

long long ReadAt(int fd, void* buf, size_t n, uint64_t off) {
#ifdef _WIN32
  // Each open asset file belongs to one request, so moving its position is
  // harmless; _read takes at most an unsigned int.
  if (_lseeki64(fd, static_cast<long long>(off), SEEK_SET) < 0) return -1;
  unsigned want = n > (1u << 30) ? (1u << 30) : static_cast<unsigned>(n);
  return _read(fd, buf, want);
#else
  return ::pread(fd, buf, n, static_cast<off_t>(off));
#endif
}

void CloseFD(int fd) {
#ifdef _WIN32
  _close(fd);
#else
  ::close(fd);
#endif
}

void WriteStderr(std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
#ifdef _WIN32
    int n = _write(2, p, left > (1u << 30) ? (1u << 30) : static_cast<unsigned>(left));
#else
    ssize_t n = ::write(STDERR_FILENO, p, left);
#endif
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

#if defined(_WIN32)

std::optional<uint64_t> ProcessResidentBytes() {
  // K32GetProcessMemoryInfo lives in kernel32 itself (psapi.dll only
  // forwards to it), so the executable imports nothing new.
  PROCESS_MEMORY_COUNTERS pmc{};
  pmc.cb = sizeof pmc;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) return std::nullopt;
  return static_cast<uint64_t>(pmc.WorkingSetSize);
}

std::optional<uint64_t> ProcessOpenFds() {
  DWORD handles = 0;
  // A running process always holds some handles; zero means the call is not
  // really there (Wine answers it so), and no figure beats a false one.
  if (!GetProcessHandleCount(GetCurrentProcess(), &handles) || handles == 0) return std::nullopt;
  return static_cast<uint64_t>(handles);
}

#elif defined(__linux__)

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

std::optional<uint64_t> ProcessResidentBytes() {
  // statm: total and resident size in pages, then more.
  std::unique_ptr<FILE, FileCloser> f(std::fopen("/proc/self/statm", "re"));
  if (!f) return std::nullopt;
  unsigned long long size = 0, resident = 0;
  const int got = std::fscanf(f.get(), "%llu %llu", &size, &resident);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (got != 2 || page <= 0) return std::nullopt;
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(page);
}

std::optional<uint64_t> ProcessOpenFds() {
  std::unique_ptr<DIR, DirCloser> d(::opendir("/proc/self/fd"));
  if (!d) return std::nullopt;
  uint64_t n = 0;
  while (const dirent* e = ::readdir(d.get())) {
    if (e->d_name[0] != '.') n++;
  }
  d.reset();
  // The listing's own descriptor was open while it was read.
  return n > 0 ? n - 1 : 0;
}

#else

std::optional<uint64_t> ProcessResidentBytes() { return std::nullopt; }
std::optional<uint64_t> ProcessOpenFds() { return std::nullopt; }

#endif

}  // namespace relay
