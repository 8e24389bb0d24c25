// The command line of quillmar-chat: options, conversation links, relay addresses and new room codes.
#pragma once

#include <botan_all.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "core/room_session.h"

namespace chat {

// Exit statuses scripts can tell apart.
enum ExitCode : int {
  kExitOK = 0,
  kExitFailure = 1,   // anything else: the connection broke, a send failed
  kExitUsage = 2,     // bad command line or input
  kExitRelay = 3,     // relay unreachable or refusing (room full, bad control message)
  kExitTrust = 4,     // identity changed, fingerprint, safety code or link mismatch, yourself
  kExitTimeout = 5,   // no relay, peer or handshake answer in time
  kExitIdentity = 6,  // identity file unreadable, unsafe or wrong passphrase
};

struct Options {
  bool help = false;
  bool version = false;
  std::string relay;  // normalised WebSocket address
  std::string room;
  bool newRoom = false;
  std::string expect;              // trimmed, lower case
  // -new: this process's invitation (made once the identity is loaded); a
  // link or code that carries one: the joiner's side.
  core::RoomInvite invite;
  std::string safety;              // -safety: the code's digits only
  std::vector<std::string> sends;  // in order
  std::optional<double> wait;      // seconds
  std::optional<double> timeout;   // seconds until secured
  bool json = false;
  std::string identityFile;
  std::string pinsFile;
  bool noPassphrase = false;
  std::string passphraseFile;
  bool insecure = false;
  std::string caFile;
};

// The page's conversation codes: 15 characters of this alphabet.
inline constexpr std::string_view kRoomAlphabet = "23456789abcdefghjkmnpqrstvwxyz";
inline constexpr size_t kRoomLength = 15;
inline constexpr std::string_view kDefaultRelay = "ws://localhost:8080/ws";
// core::SafetyCode's eight groups of five digits.
inline constexpr size_t kSafetyCodeDigits = 40;

// Parses argv[1..]. Errors are one line, ready to print after "quillmar-chat: ".
// env supplies XDG_CONFIG_HOME and HOME for the default file names.
qm::Result<Options> ParseOptions(const std::vector<std::string>& args,
                                 std::optional<std::string> xdgConfigHome, std::optional<std::string> home);

// What the user typed for a relay, as the page normalises a typed relay: a
// bare host gets wss:// (ws:// for loopback), http(s) becomes ws(s), an
// empty path becomes /ws, query and fragment are dropped.
qm::Result<std::string> NormalizeRelay(std::string_view typed);

// A shared page link (http(s)://host/app#ROOM): the relay that serves the
// page and the room in its fragment (trimmed, percent-decoded; an
// invitation's fields are still on it).
struct Link {
  std::string relay;
  std::string room;
};
qm::Result<Link> ParseLink(std::string_view link);

// The page link that names room on relay (ws://host/ws -> http://host/app#room).
std::string ShareLink(std::string_view relay, std::string_view room);

// A new conversation code from the random source, every character equally
// likely.
std::string NewRoomCode(Botan::RandomNumberGenerator& rng);

extern const char kUsage[];

}  // namespace chat
