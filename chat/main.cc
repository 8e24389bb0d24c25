// quillmar-chat: a terminal peer of the Quillmar page, for people in a shell, scripts and bots.
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "chat/app.h"
#include "chat/identity_file.h"
#include "chat/input.h"
#include "chat/invitation.h"
#include "chat/net.h"
#include "chat/options.h"
#include "chat/output.h"
#include "quillmar_version.h"

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::nullopt : std::optional<std::string>(v);
}

// A line on standard error: its text may quote a link or a file someone else
// chose.
void say(const std::string& text) { std::fprintf(stderr, "quillmar-chat: %s\n", chat::TerminalSafe(text).c_str()); }

}  // namespace

int main(int argc, char** argv) {
  using namespace chat;
  // A peer that vanishes must end the run with an error, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  // Out of the environment before anything else happens (identity_file.h).
  SharedPassphrase envPassphrase = TakePassphraseFromEnvironment();

  std::vector<std::string> args(argv + 1, argv + argc);
  qm::Result<Options> parsed = ParseOptions(args, env("XDG_CONFIG_HOME"), env("HOME"));
  if (!parsed.ok()) {
    say(parsed.error().Message());
    return kExitUsage;
  }
  Options opt = std::move(parsed.value());
  if (opt.help) {
    std::fputs(kUsage, stdout);
    return kExitOK;
  }
  if (opt.version) {
    std::printf("quillmar-chat %s\n", QUILLMAR_VERSION);
    return std::fflush(stdout) == 0 ? kExitOK : kExitFailure;
  }
  if (qm::Result<RelayAddress> a = ParseRelayAddress(opt.relay); !a.ok()) {
    say(a.error().Message());
    return kExitUsage;
  }

  Printer printer(opt.json, stdout, stderr);
  qm::Result<LoadedIdentity> loaded = LoadOrCreateIdentity(
      opt.identityFile, opt.noPassphrase, DefaultPassphraseSource(opt.passphraseFile, std::move(envPassphrase)));
  if (!loaded.ok()) {
    say(loaded.error().Message());
    return kExitIdentity;
  }
  if (loaded->created) {
    // Said on standard error whatever the output format: a script's first
    // run should not go unnoticed.
    say("created a new identity in " + opt.identityFile);
  }
  printer.Print(Event{"identity",
                      {{"fingerprint", loaded->identity->Fingerprint()},
                       {"file", opt.identityFile},
                       {"created", loaded->created ? "true" : "false"}}});

  if (opt.newRoom) {
    Botan::System_RNG rng;
    opt.room = NewRoomCode(rng);
    opt.invite = NewInvitation(rng, loaded->identity->Public());
    printer.Print(Event{"link", {{"url", InvitationLink(opt.relay, opt.room, opt.invite)}, {"room", opt.room}}});
  }

  bool stdinTerminal = ::isatty(STDIN_FILENO) == 1;
  bool interactive = opt.sends.empty() && stdinTerminal;
  bool readInput = opt.sends.empty();

  printer.SetInteractive(interactive);
  Loop loop;
  auto pins = std::make_shared<PinFile>(opt.pinsFile);
  App app(loop, printer, opt, loaded->identity, pins, interactive);
  std::optional<InputReader> input;
  if (readInput) {
    input.emplace(
        STDIN_FILENO, stdinTerminal,
        [&loop](std::function<void()> fn) { boost::asio::post(loop.io(), std::move(fn)); },
        InputEvents{[&app](std::string m) { app.OnMessage(std::move(m)); },
                    [&app](size_t n) { app.OnTooLong(n); }, [&app] { app.OnInputEnd(); }});
  }
  int code = app.Run();
  if (input) input->Stop();
  loop.Shutdown();
  return code;
}
