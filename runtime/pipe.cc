// In-memory stream pairs.
#include "runtime/pipe.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/scheduler.h"
#include "runtime/sync.h"

namespace rt {

namespace {

struct Direction {
  std::vector<uint8_t> queued;  // buffered mode: bytes from queuedHead on are unread
  size_t queuedHead = 0;
  std::span<const uint8_t> pending;  // synchronous mode: what the blocked writer still offers
  Mutex writeMu;                     // synchronous mode: one writer at a time
};

struct SideState {
  bool closed = false;
  Time readDeadline{};
  Time writeDeadline{};
};

bool Passed(Time deadline) { return !IsZero(deadline) && Scheduler::Current()->Now() >= deadline; }

}  // namespace

struct PipeEnd::Shared {
  PipeOptions opts;
  Direction dir[2];  // dir[s]: bytes written by side s
  SideState side[2];
  // Any change anywhere: data offered or taken, a close, a new deadline.
  // Waiters re-check their own condition; a pipe is a test fixture, so
  // simplicity beats precise wake-ups.
  Cond changed;

  Task<void> WaitChange(Time deadline) {
    if (IsZero(deadline)) {
      co_await changed.Wait();
    } else {
      co_await FirstOf(changed.Wait(), SleepUntil(deadline));
    }
  }
};

std::pair<std::unique_ptr<PipeEnd>, std::unique_ptr<PipeEnd>> NewPipe(PipeOptions opts) {
  auto sh = std::make_shared<PipeEnd::Shared>();
  sh->opts = std::move(opts);
  return {std::make_unique<PipeEnd>(sh, 0), std::make_unique<PipeEnd>(sh, 1)};
}

PipeEnd::~PipeEnd() { Close(); }

Task<qm::Result<size_t>> PipeEnd::Read(std::span<uint8_t> p) {
  if (p.empty()) co_return size_t{0};
  Shared& sh = *sh_;
  const int s = side_;
  Direction& in = sh.dir[1 - s];
  for (;;) {
    if (sh.side[s].closed) co_return ErrClosedPipe();
    Time deadline = sh.side[s].readDeadline;
    if (Passed(deadline)) co_return ErrTimeout();
    if (in.queuedHead < in.queued.size()) {
      size_t n = std::min(p.size(), in.queued.size() - in.queuedHead);
      std::memcpy(p.data(), in.queued.data() + in.queuedHead, n);
      in.queuedHead += n;
      if (in.queuedHead == in.queued.size()) {
        in.queued.clear();
        in.queuedHead = 0;
      }
      co_return n;
    }
    // A synchronous writer whose end closed has withdrawn its bytes.
    if (sh.side[1 - s].closed) co_return ErrEOF();
    if (!in.pending.empty()) {
      size_t n = std::min(p.size(), in.pending.size());
      std::memcpy(p.data(), in.pending.data(), n);
      in.pending = in.pending.subspan(n);
      sh.changed.NotifyAll();
      co_return n;
    }
    co_await sh.WaitChange(deadline);
  }
}

Task<qm::Result<size_t>> PipeEnd::Write(std::span<const uint8_t> p) {
  Shared& sh = *sh_;
  const int s = side_;
  Direction& out = sh.dir[s];
  auto check = [&]() -> qm::Error {
    if (sh.side[s].closed || sh.side[1 - s].closed) return ErrClosedPipe();
    if (Passed(sh.side[s].writeDeadline)) return ErrTimeout();
    return qm::Error();
  };
  if (sh.opts.buffered) {
    if (qm::Error e = check()) co_return e;
    if (out.queuedHead > 0 && out.queuedHead >= out.queued.size() / 2) {
      // Drop the consumed front before growing further.
      out.queued.erase(out.queued.begin(), out.queued.begin() + static_cast<std::ptrdiff_t>(out.queuedHead));
      out.queuedHead = 0;
    }
    out.queued.insert(out.queued.end(), p.begin(), p.end());
    sh.changed.NotifyAll();
    co_return p.size();
  }
  LockGuard g = co_await out.writeMu.Scoped();
  if (qm::Error e = check()) co_return e;
  if (p.empty()) co_return size_t{0};
  out.pending = p;
  sh.changed.NotifyAll();
  for (;;) {
    co_await sh.WaitChange(sh.side[s].writeDeadline);
    if (out.pending.empty()) co_return p.size();
    if (qm::Error e = check()) {
      out.pending = {};  // the rest is withdrawn
      co_return e;
    }
  }
}

qm::Error PipeEnd::Close() {
  SideState& me = sh_->side[side_];
  if (!me.closed) {
    me.closed = true;
    sh_->changed.NotifyAll();
  }
  return qm::Error();
}

qm::Error PipeEnd::SetDeadline(Time t) {
  sh_->side[side_].readDeadline = t;
  sh_->side[side_].writeDeadline = t;
  sh_->changed.NotifyAll();
  return qm::Error();
}

void PipeEnd::SetReadDeadline(Time t) {
  sh_->side[side_].readDeadline = t;
  sh_->changed.NotifyAll();
}

void PipeEnd::SetWriteDeadline(Time t) {
  sh_->side[side_].writeDeadline = t;
  sh_->changed.NotifyAll();
}

std::string PipeEnd::RemoteAddr() const { return sh_->opts.addr; }

}  // namespace rt
