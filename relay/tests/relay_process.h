// Test helpers: running the quillmar-relay executable as a child process.
#pragma once

#include <cerrno>
#include <cstring>

#include "relay/tests/http_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace relay::testing {

// Environment changes for the child: a value sets the variable, nullopt
// removes it. PORT is removed unless the test sets it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

class RelayProcess {
 public:
  RelayProcess(const std::string& binary, const std::vector<std::string>& args, EnvChanges env = {},
               const std::string& cwd = {}) {
    if (!env.count("PORT")) env["PORT"] = std::nullopt;
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      std::string name = kv.substr(0, kv.find('='));
      if (!env.count(name)) envStrings.push_back(kv);
    }
    for (const auto& [k, v] : env) {
      if (v) envStrings.push_back(k + "=" + *v);
    }
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipeFds[1], STDERR_FILENO);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
      std::vector<char*> argv{const_cast<char*>(binary.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& s : envStrings) envp.push_back(s.data());
      envp.push_back(nullptr);
      // A just-linked binary can briefly refuse to run (ETXTBSY while another
      // process still holds it open for writing): retry a few times, and say
      // why when it never starts.
      for (int attempt = 0; attempt < 50; ++attempt) {
        ::execve(binary.c_str(), argv.data(), envp.data());
        if (errno != ETXTBSY) break;
        ::usleep(20000);
      }
      const std::string why = "exec " + binary + ": " + std::strerror(errno) + "\n";
      (void)!::write(STDERR_FILENO, why.data(), why.size());
      ::_exit(127);
    }
    ::close(pipeFds[1]);
    errFd_ = pipeFds[0];
  }

  ~RelayProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    if (errFd_ >= 0) ::close(errFd_);
  }

  // Waits until standard error holds at least n lines (or the time runs out).
  bool WaitForLines(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (static_cast<size_t>(std::count(err_.begin(), err_.end(), '\n')) < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readErr(static_cast<int>(left.count()))) return false;
    }
    return true;
  }

  // Waits until the relay accepts connections on the loopback port; false at
  // once when it has exited instead (a port taken, a bad flag).
  bool WaitForPort(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      Conn c(port);
      if (c.ok()) return true;
      if (hasExited()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Reads what standard error holds so far, without waiting.
  void Drain() {
    while (readErr(0)) {
    }
  }

  // Waits for the process to end; its exit status, or -1 on timeout (then it
  // is killed) or on a signal.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int st = 0;
      pid_t r = exited_ ? pid_ : ::waitpid(pid_, &st, WNOHANG);
      if (exited_) st = status_;
      if (r == pid_) {
        exited_ = true;
        while (readErr(100)) {
        }
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        exited_ = true;
        return -1;
      }
      readErr(20);
    }
  }

  const std::string& Stderr() const { return err_; }

  // Standard error split into lines.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = err_.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(err_.substr(start, nl - start));
    }
    if (start < err_.size()) out.push_back(err_.substr(start));
    return out;
  }

 private:
  bool readErr(int timeoutMs) {
    if (errFd_ < 0) return false;
    pollfd p{errFd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(errFd_, buf, sizeof buf);
    if (n <= 0) return false;
    err_.append(buf, static_cast<size_t>(n));
    return true;
  }

  // True once the process has ended (its status kept for Wait).
  bool hasExited() {
    if (exited_) return true;
    if (pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return exited_;
  }

  pid_t pid_ = -1;
  int errFd_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::string err_;
};

}  // namespace relay::testing
