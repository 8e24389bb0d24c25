// One run of quillmar-chat: join the room, run the handshake in the role the relay assigns, then chat or run the script.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "chat/identity_file.h"
#include "chat/input.h"
#include "chat/net.h"
#include "chat/options.h"
#include "chat/output.h"
#include "runtime/sync.h"
#include "runtime/task.h"
#include "securechannel/channel.h"
#include "securechannel/identity.h"

namespace chat {

class App {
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

 private:
  rt::Task<void> session();
  rt::Task<void> receiveLoop(std::shared_ptr<securechannel::Channel> ch);
  void fail(int code, std::string text, std::string cause = {});
  void leave(int code);
  void closeAndStop();
  void status(std::string state, std::string detail = {});
  int classify(const qm::Error& err) const;

  Loop& loop_;
  Printer& out_;
  const Options& opt_;
  std::shared_ptr<const securechannel::Identity> id_;
  std::shared_ptr<PinFile> pins_;
  bool interactive_;

  RelaySocket sock_;
  std::shared_ptr<securechannel::Channel> ch_;
  std::deque<std::string> outbox_;
  rt::Signal wake_;         // the send loop has something to look at
  rt::Gate peerGone_;       // the receive loop ended
  bool inputDone_ = false;  // no more texts will come
  bool leaving_ = false;
  bool secured_ = false;
  bool timedOut_ = false;
  bool stopping_ = false;
  int exit_ = kExitOK;
  std::unique_ptr<boost::asio::steady_timer> timeout_, guard_;
};

}  // namespace chat
