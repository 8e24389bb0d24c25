// The transport channel: ratcheted, padded, authenticated frames over the handshake's byte stream.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "runtime/bufio.h"
#include "runtime/stream.h"
#include "runtime/sync.h"
#include "runtime/task.h"
#include "securechannel/config.h"
#include "securechannel/identity.h"

namespace securechannel {

// Direction bytes: the sender's byte leads every frame nonce.
inline constexpr uint8_t DirClientToServer = 0x43;  // "C"
inline constexpr uint8_t DirServerToClient = 0x53;  // "S"

// Frame types (first byte of the inner plaintext).
inline constexpr uint8_t FrameFin = 0x01;   // key confirmation: the 64-byte Tf
inline constexpr uint8_t FrameData = 0x02;  // one application message
inline constexpr uint8_t FrameExt = 0x03;   // one room-extension record; only once both sides offered them

inline constexpr size_t FrameLengthSize = 4;  // big-endian L before the sealed bytes
inline constexpr size_t InnerHeaderSize = 5;  // type + 4-byte message length
inline constexpr size_t FrameTagSize = 32;    // the AEAD's tag
inline constexpr size_t FrameNonceSize = 32;
inline constexpr uint32_t MinFrameLength = InnerHeaderSize + FrameTagSize;  // 37
inline constexpr size_t MessageKeySize = 64;

inline constexpr std::string_view infoMessageKey{"KORVEX-SC-v3 message-key"};  // 24
inline constexpr std::string_view infoChainNext{"KORVEX-SC-v3 chain-next"};    // 23
inline constexpr std::string_view frameAD{"KORVEX-SC-v3 frame"};               // 18

// "securechannel: channel is closed or broken": what Close records.
const qm::Error& ErrChannelClosed();

// One direction's symmetric ratchet.
struct ratchet {
  SecretBytes ck;  // the current 32-byte chain key

  // mk = HKDF-SHA-512(ck, empty salt, infoMessageKey, 64); the chain key
  // becomes HKDF-SHA-512(ck, empty salt, infoChainNext, 32) and the old one is
  // wiped. On an HKDF error the chain is left as it was.
  qm::Result<SecretBytes> next();
};

// The 32-byte frame nonce: direction byte, 23 zero bytes, 8-byte big-endian sequence number.
std::array<uint8_t, FrameNonceSize> nonce(uint8_t dir, uint64_t seq);
// type || be32(len) || message || zero padding to a multiple of padTo (none when padTo <= 1).
Bytes padPlaintext(uint8_t type, std::span<const uint8_t> message, int64_t padTo);
struct Plaintext {
  uint8_t type = 0;
  Bytes message;
};
// Inverse of padPlaintext; padding bytes are not inspected. Errors:
// "securechannel: short frame plaintext",
// "securechannel: frame length prefix exceeds payload".
qm::Result<Plaintext> unpadPlaintext(Bytes p);

// An established channel. Send and Receive may run at the same time on
// different tasks; each direction is serialised by its own lock (sendMu,
// recvMu), held across the stream operation. The first failure of any kind
// is recorded, closes the stream and is reported (wrapped) by every later
// call: there is no recovery, only a new handshake.
//
// Every task that uses a Channel must end before the Channel is destroyed;
// Close first makes them end.
class Channel {
 public:
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel();

  // Sends one message of at most MaxFrame bytes. `message` must stay valid
  // until the task ends. A too-long message is refused without breaking the
  // channel or moving the ratchet.
  rt::Task<qm::Error> Send(std::span<const uint8_t> message);
  // The next data message.
  rt::Task<qm::Result<Bytes>> Receive();
  // The room extensions' version both lines of the handshake named (0: none).
  // The marks are not authenticated: the hello records inside the channel
  // settle whether the peer really speaks them (docs/PROTOCOL.md).
  uint8_t Extensions() const { return ext; }
  // An extension record; refused (the channel stays open) without extensions.
  rt::Task<qm::Error> SendExt(std::span<const uint8_t> record);
  // The next data message or, with extensions, extension record. Any other
  // frame type breaks the channel as in Receive.
  rt::Task<qm::Result<Plaintext>> ReceiveFrame();
  // The final transcript hash Tf: what this session's keys and both
  // identities hash to, and the same at both ends; binds a proof to it.
  std::span<const uint8_t> Binding() const { return binding; }
  // Breaks the channel with ErrChannelClosed (unless already broken), closes
  // the stream (ending a blocked Receive), then wipes both chain keys. Always
  // succeeds; may be called any number of times.
  rt::Task<qm::Error> Close();
  // The authenticated peer's fingerprint.
  std::string PeerFingerprint() const { return peer.Fingerprint(); }
  const PublicIdentity& Peer() const { return peer; }

  // Key confirmation, used by the handshake drivers.
  rt::Task<qm::Error> sendFin(std::span<const uint8_t> Tf);
  rt::Task<qm::Error> expectFin(std::span<const uint8_t> want);

  // The recorded error, or none.
  qm::Error broken() const { return brokenErr; }
  // Sequence numbers of the next frame in each direction (for tests).
  uint64_t nextSendSeq() const { return seqSend; }
  uint64_t nextRecvSeq() const { return seqRecv; }

 private:
  friend void setSession(Channel&, uint8_t ext, std::span<const uint8_t> Tf);
  friend std::unique_ptr<Channel> newChannel(std::shared_ptr<rt::Stream>, std::unique_ptr<rt::BufferedReader>,
                                             std::unique_ptr<rt::BufferedWriter>, const Config&,
                                             std::span<const uint8_t>, std::span<const uint8_t>, uint8_t, uint8_t,
                                             PublicIdentity);
  Channel() = default;

  rt::Task<qm::Error> sendFrame(uint8_t type, std::span<const uint8_t> message);
  rt::Task<qm::Result<Plaintext>> recvFrame();
  // Records e unless an error is recorded already, closes the stream once,
  // and returns the recorded (first) error.
  qm::Error failFirst(const qm::Error& e);
  // The receive bound B = maxFrame + padTo + 37, as an unsigned 32-bit number.
  uint32_t maxFrameLength() const;

  // Declared first so the reader and writer, which point at it, die before it.
  std::shared_ptr<rt::Stream> conn;
  std::unique_ptr<rt::BufferedReader> br;
  std::unique_ptr<rt::BufferedWriter> bw;
  int64_t maxFrame = DefaultMaxFrame;
  int64_t padTo = DefaultPadTo;
  PublicIdentity peer;
  uint8_t ext = 0;
  Bytes binding;

  rt::Mutex sendMu;  // guards sendRat, seqSend; held for a whole frame write
  ratchet sendRat;
  uint8_t sendDir = 0;
  uint64_t seqSend = 0;

  rt::Mutex recvMu;  // guards recvRat, seqRecv; held for a whole frame read
  ratchet recvRat;
  uint8_t recvDir = 0;
  uint64_t seqRecv = 0;

  // brokenErr and closed change only inside failFirst, which never waits:
  // on the cooperative scheduler that section cannot interleave with another
  // task, so it needs no lock of its own.
  qm::Error brokenErr;
  bool closed = false;  // the stream has been closed (at most once)
};

// What the handshake settled besides the keys: the extension version and Tf.
void setSession(Channel& ch, uint8_t ext, std::span<const uint8_t> Tf);

// Builds a channel over the handshake's stream, reader and writer. The side
// whose sendDir is DirServerToClient sends on ckS2C and receives on ckC2S;
// any other sendDir sends on ckC2S. The chain keys are copied (the caller
// wipes its own). cfg must be defaulted already (MaxFrame, PadTo > 0).
std::unique_ptr<Channel> newChannel(std::shared_ptr<rt::Stream> conn, std::unique_ptr<rt::BufferedReader> br,
                                    std::unique_ptr<rt::BufferedWriter> bw, const Config& cfg,
                                    std::span<const uint8_t> ckC2S, std::span<const uint8_t> ckS2C, uint8_t sendDir,
                                    uint8_t recvDir, PublicIdentity peer);

}  // namespace securechannel
