// The transport channel: ratchet steps, padding, frame sealing and opening, first-error-wins teardown.
#include "securechannel/channel.h"

#include <cstring>
#include <exception>

#include "korvex/aead.h"
#include "securechannel/kdf.h"

namespace securechannel {

namespace {

// Turns a byte stream and two chain keys into a channel of typed, encrypted frames. sendFrame
// takes a message key from the send ratchet, pads and seals the message, and writes a length and
// the sealed bytes; recvFrame does the reverse. Send, Receive, the extension calls and the key
// confirmation all go through these two, and the receiving ones add a check of the frame type.
// Each direction has its own mutex, ratchet and sequence number, while brokenErr and closed are
// shared, so a failure in one direction ends both.
std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Most significant byte first: 0x01020304 becomes 01 02 03 04. p needs room for four bytes.
void putBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Each byte is widened to uint32_t before the shift; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t getBE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

const qm::Error& errShortPlaintext() {
  static const qm::Error e = qm::Error::New("securechannel: short frame plaintext");
  return e;
}

const qm::Error& errLengthPrefix() {
  static const qm::Error e = qm::Error::New("securechannel: frame length prefix exceeds payload");
  return e;
}

// Zeroizes an AEAD when the frame operation returns, on every path.
struct AEADWiper {
  // Not owned. The unique_ptr that holds the AEAD must be declared before the wiper, so that the
  // wiper runs first at the end of the scope.
  korvex::AEAD* aead;
  ~AEADWiper() {
    if (aead != nullptr) aead->Zeroize();
  }
};

// A fresh AEAD under a message key, which is wiped right after.
qm::Result<std::unique_ptr<korvex::AEAD>> frameAEAD(SecretBytes& mk) {
  auto aead = korvex::NewAEAD(mk);
  // Runs before the result is looked at, so the key is wiped even when NewAEAD fails.
  zeroBytes(mk);
  return aead;
}

}  // namespace

const qm::Error& ErrChannelClosed() {
  static const qm::Error e = qm::Error::New("securechannel: channel is closed or broken");
  return e;
}

// Derives two keys from ck under different labels: mk for one frame and nk as the next chain key.
// Once ck is replaced, earlier message keys cannot be derived from it again. ck is wiped only
// after both derivations have succeeded, so an exception leaves it as it was.
qm::Result<SecretBytes> ratchet::next() {
  SecretBytes mk(MessageKeySize);
  SecretBytes nk(ChainKeySize);
  try {
    auto kdf = Botan::KDF::create_or_throw("HKDF(SHA-512)");
    // An empty salt: RFC 5869 then uses HashLen zero bytes.
    kdf->derive_key(std::span<uint8_t>(mk), ck, std::span<const uint8_t>(), bytesOf(infoMessageKey));
    kdf->derive_key(std::span<uint8_t>(nk), ck, std::span<const uint8_t>(), bytesOf(infoChainNext));
  } catch (const std::exception& e) {
    return qm::Error::New(e.what());
  }
  zeroBytes(ck);
  ck.swap(nk);  // nk now holds the wiped old key and is freed (wiped again) on return
  return mk;
}

// The direction is the first byte and seq fills the last eight, big-endian, with zeros between: a
// seq of 258 ends in 01 02. FrameNonceSize must be at least 9, or seq would overwrite dir.
std::array<uint8_t, FrameNonceSize> nonce(uint8_t dir, uint64_t seq) {
  std::array<uint8_t, FrameNonceSize> n{};
  n[0] = dir;
  for (int i = 0; i < 8; ++i) n[FrameNonceSize - 1 - i] = static_cast<uint8_t>(seq >> (8 * i));
  return n;
}

// Lays out the type, the message length, the message and zeros up to a multiple of padTo. If
// header and message make 305 bytes and padTo is 256, 207 zeros bring the size to 512; an exact
// multiple gets none, nor does a padTo of 1 or less. The length is stored in 32 bits, so the
// caller must bound the message.
Bytes padPlaintext(uint8_t type, std::span<const uint8_t> message, int64_t padTo) {
  size_t size = InnerHeaderSize + message.size();
  if (padTo > 1) {
    const auto bucket = static_cast<size_t>(padTo);
    if (size % bucket != 0) size += bucket - size % bucket;
  }
  Bytes p(size, 0);
  p[0] = type;
  putBE32(&p[1], static_cast<uint32_t>(message.size()));
  if (!message.empty()) std::memcpy(&p[InnerHeaderSize], message.data(), message.size());
  return p;
}

qm::Result<Plaintext> unpadPlaintext(Bytes p) {
  if (p.size() < InnerHeaderSize) return errShortPlaintext();
  const uint32_t n = getBE32(&p[1]);
  // Subtracting from the size cannot wrap, because the check above ensures it is at least
  // InnerHeaderSize.
  if (n > p.size() - InnerHeaderSize) return errLengthPrefix();
  Plaintext out;
  out.type = p[0];
  // Reuse the opened buffer: shift the message to the front and cut the rest.
  p.erase(p.begin(), p.begin() + InnerHeaderSize);
  p.resize(n);
  out.message = std::move(p);
  return out;
}

// The server sends with ckS2C and receives with ckC2S, the client the other way round, so one
// side's send chain is the other's receive chain. A sendDir other than DirServerToClient counts as
// the client. Limits of zero or below become the defaults. The chain keys are copied, so the
// caller still has its own copies to wipe.
std::unique_ptr<Channel> newChannel(std::shared_ptr<rt::Stream> conn, std::unique_ptr<rt::BufferedReader> br,
                                    std::unique_ptr<rt::BufferedWriter> bw, const Config& cfg,
                                    std::span<const uint8_t> ckC2S, std::span<const uint8_t> ckS2C, uint8_t sendDir,
                                    uint8_t recvDir, PublicIdentity peer) {
  std::unique_ptr<Channel> c(new Channel());
  c->conn = std::move(conn);
  c->br = std::move(br);
  c->bw = std::move(bw);
  c->maxFrame = cfg.MaxFrame > 0 ? cfg.MaxFrame : DefaultMaxFrame;
  c->padTo = cfg.PadTo > 0 ? cfg.PadTo : DefaultPadTo;
  c->peer = std::move(peer);
  const bool server = sendDir == DirServerToClient;
  std::span<const uint8_t> sendKey = server ? ckS2C : ckC2S;
  std::span<const uint8_t> recvKey = server ? ckC2S : ckS2C;
  c->sendRat.ck.assign(sendKey.begin(), sendKey.end());
  c->recvRat.ck.assign(recvKey.begin(), recvKey.end());
  c->sendDir = sendDir;
  c->recvDir = recvDir;
  return c;
}

Channel::~Channel() = default;  // the chain keys are secure_vectors: wiped on release

// Returns the error kept first, which need not be e: a read that fails because Close ended the
// stream reports ErrChannelClosed. The stream is closed once, however many operations fail.
qm::Error Channel::failFirst(const qm::Error& e) {
  if (!brokenErr) brokenErr = e;
  if (!closed) {
    closed = true;
    conn->Close();  // its result does not matter: the channel is finished either way
  }
  return brokenErr;
}

// Uses this side's settings, so a peer configured with a larger maxFrame or padTo can send frames
// that are refused here. The sum is formed in 64 bits and then cut to 32, so the settings must
// keep it below 2^32.
uint32_t Channel::maxFrameLength() const {
  return static_cast<uint32_t>(static_cast<uint64_t>(maxFrame) + static_cast<uint64_t>(padTo) + MinFrameLength);
}

// Holds sendMu across all awaits, so frames go out whole and in sequence order. A message that is
// too large is refused before the ratchet moves and leaves the channel usable; a failure from the
// ratchet step on breaks it, since the two ends may no longer be in step.
rt::Task<qm::Error> Channel::sendFrame(uint8_t type, std::span<const uint8_t> message) {
  rt::LockGuard guard = co_await sendMu.Scoped();
  // Checked after the lock is taken, because the channel may break while this call waits for its
  // turn.
  if (qm::Error b = broken()) co_return qm::Error::Wrap("send", b);
  if (message.size() > static_cast<uint64_t>(maxFrame)) {
    co_return qm::Error::New("securechannel: message of " + std::to_string(message.size()) +
                             " bytes exceeds MaxFrame " + std::to_string(maxFrame),
                             qm::ErrorKind::kTooLarge);
  }
  qm::Result<SecretBytes> mk = sendRat.next();
  if (!mk.ok()) co_return failFirst(qm::Error::Wrap("securechannel: ratchet", mk.error()));
  auto aead = frameAEAD(*mk);
  if (!aead.ok()) co_return failFirst(aead.error());
  AEADWiper wiper{aead->get()};

  Bytes inner = padPlaintext(type, message, padTo);
  const auto n = nonce(sendDir, seqSend);
  Bytes sealed = (*aead)->Seal({}, n, inner, bytesOf(frameAD));
  uint8_t header[FrameLengthSize];
  putBE32(header, static_cast<uint32_t>(sealed.size()));

  qm::Result<size_t> w = co_await bw->Write(header);
  if (w.ok()) w = co_await bw->Write(sealed);
  if (!w.ok()) co_return qm::Error::Wrap("securechannel: writing frame", failFirst(w.error()));
  if (qm::Error f = co_await bw->Flush()) co_return qm::Error::Wrap("securechannel: flushing frame", failFirst(f));
  ++seqSend;
  co_return qm::Error();
}

rt::Task<qm::Result<Plaintext>> Channel::recvFrame() {
  rt::LockGuard guard = co_await recvMu.Scoped();
  if (qm::Error b = broken()) co_return qm::Error::Wrap("receive", b);

  uint8_t header[FrameLengthSize];
  if (qm::Error e = co_await rt::ReadFull(*br, std::span<uint8_t>(header))) {
    // The end of the stream counts as a failure too: a peer that just closes leaves the channel
    // broken with the read error.
    co_return qm::Error::Wrap("securechannel: reading frame header", failFirst(e));
  }
  const uint32_t length = getBE32(header);
  const uint32_t bound = maxFrameLength();
  // Checked before anything is allocated for the frame.
  if (length < MinFrameLength || length > bound) {
    co_return failFirst(qm::Error::New("securechannel: frame length " + std::to_string(length) + " outside [" +
                                       std::to_string(MinFrameLength) + ", " + std::to_string(bound) + "]",
                                       qm::ErrorKind::kTooLarge));
  }
  Bytes sealed(length);
  if (qm::Error e = co_await rt::ReadFull(*br, std::span<uint8_t>(sealed))) {
    co_return qm::Error::Wrap("securechannel: reading frame body", failFirst(e));
  }
  // The receive chain moves on before the frame is authenticated: if it
  // fails, the channel is broken anyway.
  qm::Result<SecretBytes> mk = recvRat.next();
  if (!mk.ok()) co_return failFirst(qm::Error::Wrap("securechannel: ratchet", mk.error()));
  auto aead = frameAEAD(*mk);
  if (!aead.ok()) co_return failFirst(aead.error());
  AEADWiper wiper{aead->get()};

  // Key and nonce must both match the sender's, and both move on once per frame. A dropped,
  // repeated or swapped frame therefore meets the wrong pair and fails in Open.
  const auto n = nonce(recvDir, seqRecv);
  qm::Result<Bytes> inner = (*aead)->Open({}, n, sealed, bytesOf(frameAD));
  if (!inner.ok()) {
    co_return failFirst(
        qm::Error::Wrap("securechannel: frame authentication failed (tampering, replay or reordering)", inner.error()));
  }
  ++seqRecv;
  qm::Result<Plaintext> pt = unpadPlaintext(std::move(inner.value()));
  if (!pt.ok()) co_return failFirst(pt.error());
  co_return std::move(pt.value());
}

rt::Task<qm::Error> Channel::Send(std::span<const uint8_t> message) {
  co_return co_await sendFrame(FrameData, message);
}

namespace {

qm::Error unexpectedFrameType(uint8_t type) {
  return qm::Error::New("securechannel: unexpected frame type " + std::to_string(type));
}

const qm::Error& errNoExtensions() {
  static const qm::Error e = qm::Error::New("securechannel: the peer did not offer extensions");
  return e;
}

}  // namespace

// Accepts data frames only. An extension frame breaks the channel here even when ext is set, so a
// session that uses extensions has to read with ReceiveFrame.
rt::Task<qm::Result<Bytes>> Channel::Receive() {
  qm::Result<Plaintext> f = co_await recvFrame();
  if (!f.ok()) co_return f.error();
  if (f->type != FrameData) {
    qm::Error e = unexpectedFrameType(f->type);
    failFirst(e);
    co_return e;
  }
  co_return std::move(f->message);
}

rt::Task<qm::Error> Channel::SendExt(std::span<const uint8_t> record) {
  // Refused before the ratchet is touched, so the channel stays usable.
  if (ext == 0) co_return errNoExtensions();
  co_return co_await sendFrame(FrameExt, record);
}

// Hands the type on with the message, so the caller can tell data from extension records. Any
// other type, FrameFin included, breaks the channel.
rt::Task<qm::Result<Plaintext>> Channel::ReceiveFrame() {
  qm::Result<Plaintext> f = co_await recvFrame();
  if (!f.ok()) co_return f.error();
  if (f->type != FrameData && !(f->type == FrameExt && ext != 0)) {
    qm::Error e = unexpectedFrameType(f->type);
    failFirst(e);
    co_return e;
  }
  co_return std::move(f);
}

// Until this sets a nonzero ext, SendExt is refused and ReceiveFrame rejects extension frames, so
// it has to come before either is used. Tf is copied.
void setSession(Channel& ch, uint8_t ext, std::span<const uint8_t> Tf) {
  ch.ext = ext;
  ch.binding.assign(Tf.begin(), Tf.end());
}

rt::Task<qm::Error> Channel::sendFin(std::span<const uint8_t> Tf) { co_return co_await sendFrame(FrameFin, Tf); }

// Success needs a frame that opens under the receive chain, the type FrameFin and a message equal
// to want. The sizes are compared first because constant_time_compare reads want.size() bytes from
// both buffers.
rt::Task<qm::Error> Channel::expectFin(std::span<const uint8_t> want) {
  qm::Result<Plaintext> f = co_await recvFrame();
  if (!f.ok()) co_return f.error();
  const bool match = f->type == FrameFin && f->message.size() == want.size() &&
                     Botan::constant_time_compare(f->message.data(), want.data(), want.size());
  if (!match) {
    qm::Error e = qm::Error::New("securechannel: key confirmation failed");
    failFirst(e);
    co_return e;
  }
  co_return qm::Error();
}

// The stream is closed before the locks are taken; in the other order, Close would wait behind a
// receive for as long as the peer stays silent. An earlier error is kept as the reason. Later
// frame operations stop at the broken() check and do not reach the wiped chain keys.
rt::Task<qm::Error> Channel::Close() {
  failFirst(ErrChannelClosed());
  {
    // The closed stream has already ended any frame operation in progress,
    // so these locks come free promptly.
    rt::LockGuard g = co_await sendMu.Scoped();
    zeroBytes(sendRat.ck);
  }
  {
    rt::LockGuard g = co_await recvMu.Scoped();
    zeroBytes(recvRat.ck);
  }
  co_return qm::Error();
}

}  // namespace securechannel
