// One run of quillmar-chat: join the room, run the handshake in the role the relay assigns, then chat or run the script.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "chat/identity_file.h"
#include "chat/input.h"
#include "chat/net.h"
#include "chat/options.h"
#include "chat/output.h"
#include "core/room_session.h"
#include "runtime/task.h"
#include "securechannel/identity.h"

namespace chat {

// The end of a conversation whose safety code is not the one -safety named.
inline constexpr std::string_view kSafetyMismatchText =
    "The safety code does not match the one you were given: this is not the person you compared "
    "codes with, or someone sits in the middle. Nothing was sent; compare the codes again.";

class App final : public core::RoomEvents {
 public:
  // interactive: typed lines are messages and the session lasts until the
  // user or the peer leaves; otherwise the texts (from -send, or from
  // standard input until its end) are sent and the run then leaves.
  App(Loop& loop, Printer& out, const Options& opt, std::shared_ptr<const securechannel::Identity> id,
      std::shared_ptr<PinFile> pins, bool interactive);

  // Runs the loop until the conversation is over; the exit status.
  int Run();

  // Input, on the loop's thread.
  void OnMessage(std::string text);
  void OnTooLong(size_t bytes);
  void OnInputEnd();

  // The conversation's reports, on the loop's thread.
  void Waiting() override;
  void Paired(std::string_view role) override;
  void Secured(const core::RoomPeer& peer) override;
  void Received(std::string_view text) override;
  void Sent(std::string_view text) override;
  void ReceiveEnded(const qm::Error& why) override;
  void LinkChecked(core::LinkCheck result) override;

 private:
  rt::Task<void> session();
  void fail(int code, std::string text, std::string cause = {});
  void leave(int code);
  void closeAndStop();
  void status(std::string state, std::string detail = {});
  // Finish, once an inviter has learnt whether the peer showed the link.
  void finish();
  // -safety: false when the peer's code differs (the run then ends).
  bool checkSafety(const core::RoomPeer& peer);
  int classify(const qm::Error& err) const;

  Loop& loop_;
  Printer& out_;
  const Options& opt_;
  std::shared_ptr<const securechannel::Identity> id_;
  std::shared_ptr<PinFile> pins_;
  bool interactive_;

  RelaySocket sock_;
  std::shared_ptr<core::RoomSession> room_;
  bool inputDone_ = false;  // no more texts will come
  bool leaving_ = false;
  bool secured_ = false;
  bool timedOut_ = false;
  bool stopping_ = false;
  bool linkChecked_ = false;
  bool finishPending_ = false;
  int exit_ = kExitOK;
  std::unique_ptr<boost::asio::steady_timer> timeout_, guard_;
};

}  // namespace chat
