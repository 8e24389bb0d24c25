// Tests of the in-memory pipe, the buffered reader and writer, and ReadFull.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/bufio.h"
#include "runtime/pipe.h"
#include "runtime/scheduler.h"
#include "runtime/sync.h"

namespace rt {
namespace {

using std::chrono::seconds;

// Exercises the stream layer without real I/O. One group of tests joins two pipe ends under a
// virtual clock; the other puts the buffered reader and writer on a RecordingStream that notes the
// size of each transfer. Pipe writes that may have to wait are spawned as tasks, because a
// synchronous write cannot finish before the other end has read it, and BlockOn then runs the
// reads. Failures arrive as qm::Error values, mostly compared through Is with shared error
// objects.
std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Makes a single Read, so fewer than max bytes is a normal result. Only the first n bytes of buf
// were filled, and only those are returned.
Task<qm::Result<std::string>> ReadSome(Stream& s, size_t max) {
  std::vector<uint8_t> buf(max);
  qm::Result<size_t> n = co_await s.Read(buf);
  if (!n.ok()) co_return n.error();
  co_return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
}

// data is taken by value so that the bytes live in this frame while the write waits; a span of the
// caller's temporary would dangle. done separates a write that has ended from one still waiting,
// since err is ok in both cases until a failure is stored.
Task<void> WriteAndRecord(Stream& s, std::vector<uint8_t> data, qm::Error& err, bool& done) {
  qm::Result<size_t> n = co_await s.Write(data);
  err = n.error();
  done = true;
}

// clock comes before sched because the scheduler is built on it: members are created in this order
// and destroyed in reverse.
struct RuntimePipe : ::testing::Test {
  VirtualClock clock;
  Scheduler sched{clock};
};

TEST_F(RuntimePipe, SynchronousWriteWaitsUntilTheReaderTookEveryByte) {
  auto [a, b] = NewPipe();
  qm::Error err;
  bool done = false;
  sched.Spawn(WriteAndRecord(*a, Bytes("hello world"), err, done));
  sched.RunReady();
  EXPECT_FALSE(done);
  auto first = sched.BlockOn(ReadSome(*b, 5));
  ASSERT_TRUE(first && first->ok());
  EXPECT_EQ(**first, "hello");
  // Five of eleven bytes are taken, so the write must still be waiting.
  EXPECT_FALSE(done);
  // Asks for more than the six bytes left; the read returns those instead of waiting for 100.
  auto rest = sched.BlockOn(ReadSome(*b, 100));
  EXPECT_EQ(**rest, " world");
  EXPECT_TRUE(done);
  EXPECT_TRUE(err.ok());
}

TEST_F(RuntimePipe, CloseErrors) {
  struct Case {
    bool buffered;
    bool closeWriterSide;  // else close the reader side
    // The reader sees the end of the stream when the other side closed, but a closed-pipe error
    // when it closed its own side.
    const qm::Error* readErr;
    // Null means that the first write's error is not checked.
    const qm::Error* pendingWriteErr;
  };
  const Case cases[] = {
      {false, true, &ErrEOF(), &ErrClosedPipe()},
      {false, false, &ErrClosedPipe(), &ErrClosedPipe()},
      {true, true, &ErrEOF(), nullptr},
      {true, false, &ErrClosedPipe(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "buffered=" << c.buffered << " closeWriter=" << c.closeWriterSide);
    auto [w, r] = NewPipe({.buffered = c.buffered});
    qm::Error werr;
    bool done = false;
    sched.Spawn(WriteAndRecord(*w, Bytes("abc"), werr, done));
    sched.RunReady();
    (c.closeWriterSide ? w : r)->Close();
    // Gives a writer woken by the close its turn before done and werr are read.
    sched.RunReady();
    EXPECT_TRUE(done);
    if (c.pendingWriteErr != nullptr) {
      EXPECT_TRUE(werr.Is(*c.pendingWriteErr)) << werr.Message();
    }
    if (c.buffered && c.closeWriterSide) {
      // Queued bytes survive the writer's close; the end of stream comes after them.
      EXPECT_EQ(sched.BlockOn(ReadSome(*r, 10))->value(), "abc");
    }
    auto got = sched.BlockOn(ReadSome(*r, 10));
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->error().Is(*c.readErr)) << got->error().Message();
    // Writes after any close fail.
    auto later = sched.BlockOn(w->Write(Bytes("x")));
    EXPECT_TRUE(later->error().Is(ErrClosedPipe()));
  }
}

TEST_F(RuntimePipe, ReadDeadlineTimesOutOnTheVirtualClock) {
  auto [a, b] = NewPipe();
  Time start = clock.Now();
  b->SetDeadline(start + seconds(15));
  std::optional<qm::Result<std::string>> got;
  // Reads in a task of its own, so the test can move the deadline meanwhile. out stays empty until
  // the read has ended, with data or with an error.
  auto reader = [](Stream& s, std::optional<qm::Result<std::string>>& out) -> Task<void> {
    out.emplace(co_await ReadSome(s, 10));
  };
  sched.Spawn(reader(*b, got));
  sched.RunFor(seconds(14));
  EXPECT_FALSE(got);
  // Moving the deadline while the reader waits: it re-arms on the new one.
  b->SetDeadline(start + seconds(20));
  // Now at 19 s: past the old deadline of 15 s, short of the new one at 20 s. A read still armed
  // on the old one would have ended.
  sched.RunFor(seconds(5));
  EXPECT_FALSE(got);
  sched.RunFor(seconds(1));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->error().Is(ErrTimeout()));
  EXPECT_EQ(got->error().Message(), "i/o timeout");
  EXPECT_EQ(clock.Now() - start, seconds(20));

  // A deadline in the past fails at once; the zero time removes it.
  b->SetDeadline(clock.Now() - seconds(1));
  EXPECT_TRUE(sched.BlockOn(ReadSome(*b, 1))->error().Is(ErrTimeout()));
  b->SetDeadline(Time{});
  qm::Error werr;
  bool done = false;
  sched.Spawn(WriteAndRecord(*a, Bytes("z"), werr, done));
  // The write was spawned but has not run yet; BlockOn runs it along with the read.
  EXPECT_EQ(sched.BlockOn(ReadSome(*b, 1))->value(), "z");
}

TEST_F(RuntimePipe, WriteDeadlineWithdrawsTheUnreadRest) {
  auto [a, b] = NewPipe();
  a->SetDeadline(clock.Now() + seconds(15));
  qm::Error werr;
  bool done = false;
  sched.Spawn(WriteAndRecord(*a, Bytes("abcdef"), werr, done));
  sched.RunReady();
  // Takes two of six bytes, so the write is partly done when its deadline passes.
  EXPECT_EQ(sched.BlockOn(ReadSome(*b, 2))->value(), "ab");
  sched.RunFor(seconds(15));
  EXPECT_TRUE(done);
  EXPECT_TRUE(werr.Is(ErrTimeout()));
  // This deadline ends a read that finds nothing. If "cdef" were still on offer, the read would
  // return it instead of timing out.
  b->SetDeadline(clock.Now() + seconds(1));
  EXPECT_TRUE(sched.BlockOn(ReadSome(*b, 10))->error().Is(ErrTimeout())) << "nothing of the withdrawn write is left";
}

// A stream that records each Write and can fail the n-th one.
class RecordingStream final : public Stream {
 public:
  // One entry per Write call, 0 for a failed one, so the size is also the index of the next call.
  std::vector<size_t> writes;
  std::vector<uint8_t> written;
  std::vector<uint8_t> input;
  // Index of the Write call that fails; -1 matches no call.
  int failWrite = -1;

  // Never waits: it copies the smaller of the two sizes from the front of input, notes it in reads
  // and removes those bytes. An empty input is the end of the stream.
  Task<qm::Result<size_t>> Read(std::span<uint8_t> p) override {
    if (input.empty()) co_return ErrEOF();
    size_t n = std::min(p.size(), input.size());
    std::copy_n(input.begin(), n, p.begin());
    input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n));
    reads.push_back(n);
    co_return n;
  }
  // A failing call is still counted, so the call after it succeeds again, and none of its bytes
  // reach written.
  Task<qm::Result<size_t>> Write(std::span<const uint8_t> p) override {
    if (static_cast<int>(writes.size()) == failWrite) {
      writes.push_back(0);
      co_return qm::Error::New("injected write failure");
    }
    writes.push_back(p.size());
    written.insert(written.end(), p.begin(), p.end());
    co_return p.size();
  }
  qm::Error Close() override { return qm::Error(); }
  qm::Error SetDeadline(Time) override { return qm::Error(); }
  std::string RemoteAddr() const override { return "recording"; }
  std::vector<size_t> reads;
};

// h and b are locals of the frame, so they stay alive across the awaits. The first error ends the
// function, and Flush is then not tried.
Task<qm::Error> WriteFrame(BufferedWriter& w, size_t header, size_t body) {
  std::vector<uint8_t> h(header, 0xAA), b(body, 0xBB);
  if (auto r = co_await w.Write(h); !r.ok()) co_return r.error();
  if (auto r = co_await w.Write(b); !r.ok()) co_return r.error();
  co_return co_await w.Flush();
}

TEST(RuntimeBufferedWriter, WritePattern) {
  // (header, body) -> the sizes of the writes that reach the stream.
  struct Case {
    size_t header, body;
    std::vector<size_t> writes;
  };
  // The sizes follow from a 4096-byte buffer. 4 + 4093 = 4097 gives one full buffer and 1 byte at
  // the flush. In 4 + 8192 the body first tops up the buffer with 4092 bytes; the other 4100 are
  // more than a buffer and go out in one write. An empty frame writes nothing, even on Flush.
  const Case cases[] = {
      {4, 288, {292}}, {4, 4092, {4096}}, {4, 4093, {4096, 1}}, {4, 8192, {4096, 4100}}, {4, 1048608, {4096, 1044516}},
      {0, 0, {}},
  };
  Scheduler s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    RecordingStream rs;
    BufferedWriter w(rs);
    ASSERT_EQ(s.BlockOn(WriteFrame(w, c.header, c.body)), std::optional<qm::Error>(qm::Error()));
    EXPECT_EQ(rs.writes, c.writes);
    EXPECT_EQ(rs.written.size(), c.header + c.body);
    EXPECT_EQ(w.Buffered(), 0u);
  }
}

TEST(RuntimeBufferedWriter, FirstStreamErrorSticks) {
  Scheduler s;
  RecordingStream rs;
  rs.failWrite = 0;
  BufferedWriter w(rs);
  // These 14 bytes fit into the buffer, so the stream is first reached, and fails, in Flush.
  auto e = s.BlockOn(WriteFrame(w, 4, 10));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message(), "injected write failure");
  // The stream would accept writes again from here, so the repeated error can come only from the
  // writer.
  rs.failWrite = -1;
  auto again = s.BlockOn(WriteFrame(w, 4, 10));
  EXPECT_EQ(again->Message(), "injected write failure");
  EXPECT_EQ(rs.writes.size(), 1u) << "nothing more reaches the stream";
}

// Returns the line without its newline. An error comes back as text, and the part of the line read
// so far is dropped.
Task<std::string> ReadLineBytes(BufferedReader& r) {
  std::string line;
  for (;;) {
    qm::Result<uint8_t> b = co_await r.ReadByte();
    if (!b.ok()) co_return "error:" + b.error().Message();
    if (*b == '\n') co_return line;
    line.push_back(static_cast<char>(*b));
  }
}

TEST(RuntimeBufferedReader, BytesReadAheadStayForTheNextUser) {
  Scheduler s;
  RecordingStream rs;
  // 5000 + 1 + 4 = 5005 bytes arrive as fills of 4096 and 909. The line takes 5001 of them, which
  // leaves 4 in the buffer.
  std::string text = std::string(5000, 'x') + "\nrest";
  rs.input.assign(text.begin(), text.end());
  BufferedReader r(rs);
  EXPECT_EQ(*s.BlockOn(ReadLineBytes(r)), std::string(5000, 'x'));
  EXPECT_EQ(rs.reads, (std::vector<size_t>{4096, 909})) << "whole-buffer fills, not one read per byte";
  EXPECT_EQ(r.Buffered(), 4u);
  std::vector<uint8_t> rest(10);
  auto n = s.BlockOn(r.Read(rest));
  EXPECT_EQ(**n, 4u);
  EXPECT_EQ(std::string(rest.begin(), rest.begin() + 4), "rest");
  EXPECT_EQ(*s.BlockOn(ReadLineBytes(r)), "error:EOF");
}

TEST(RuntimeBufferedReader, LargeReadsBypassTheBuffer) {
  Scheduler s;
  RecordingStream rs;
  rs.input.assign(10000, 7);
  BufferedReader r(rs);
  std::vector<uint8_t> big(8192);
  // The request is larger than the buffer, so it goes straight to the stream; the other 1808 bytes
  // stay there and nothing is buffered.
  EXPECT_EQ(s.BlockOn(r.Read(big))->value(), 8192u);
  EXPECT_EQ(r.Buffered(), 0u);
}

TEST(RuntimeReadFull, DistinguishesCleanEndFromTruncation) {
  Scheduler s;
  struct Case {
    size_t available, want;
    const qm::Error* err;
  };
  // No byte before the end is a plain EOF, while 3 of 4 bytes is an unexpected one. A null err
  // means success; the last row asks for more than the buffer holds.
  const Case cases[] = {{0, 4, &ErrEOF()}, {3, 4, &ErrUnexpectedEOF()}, {4, 4, nullptr}, {9000, 5000, nullptr}};
  for (const Case& c : cases) {
    RecordingStream rs;
    rs.input.assign(c.available, 1);
    BufferedReader r(rs);
    std::vector<uint8_t> p(c.want);
    auto e = s.BlockOn(ReadFull(r, std::span<uint8_t>(p)));
    ASSERT_TRUE(e);
    if (c.err == nullptr) {
      EXPECT_TRUE(e->ok()) << e->Message();
    } else {
      EXPECT_TRUE(e->Is(*c.err)) << e->Message();
    }
  }
  EXPECT_EQ(ErrUnexpectedEOF().Message(), "unexpected EOF");
  EXPECT_EQ(ErrClosedPipe().Message(), "io: read/write on closed pipe");
}

}  // namespace
}  // namespace rt
