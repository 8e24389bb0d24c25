// The terminal peer's identity file (the page's vault record, so the two can share it) and its pin file (the page's pin record).
#pragma once

#include <botan_all.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "core/pins.h"
#include "securechannel/identity.h"

namespace chat {

// The vault's parameters: PBKDF2 with HMAC-SHA-256 over the passphrase's
// UTF-8 bytes, 600000 iterations, 16-byte salt, giving an AES-256-GCM key;
// a 12-byte IV, no additional data, a 16-byte tag after the ciphertext.
inline constexpr int kVaultIterations = 600000;
inline constexpr size_t kVaultSalt = 16;
inline constexpr size_t kVaultIV = 12;
inline constexpr size_t kVaultTag = 16;
inline constexpr size_t kPrivateExport = 96;
// The page's rule for a new passphrase: at least 8 UTF-16 code units.
inline constexpr size_t kMinPassphrase = 8;

// The vault record's JSON text ({"v":2,"iter":600000,"salt":...,"iv":...,"ct":...})
// for a 96-byte private export.
qm::Result<std::string> SealVaultRecord(std::span<const uint8_t> priv, std::string_view passphrase,
                                        Botan::RandomNumberGenerator& rng);
// The private export inside a vault record. A record that does not parse is
// "not a Quillmar identity record"; a failed tag check is ErrWrongPassphrase.
qm::Result<securechannel::SecretBytes> OpenVaultRecord(std::string_view text, std::string_view passphrase);
const qm::Error& ErrWrongPassphrase();

// Length of a text in UTF-16 code units, as the page counts a passphrase.
size_t UTF16Length(std::string_view utf8);

// Where passphrases come from: called with true when a new one is being
// set (the terminal asks twice), false to unlock.
using PassphraseSource = std::function<qm::Result<std::string>(bool creating)>;

// The environment variable a passphrase may come from.
inline constexpr const char* kPassphraseVariable = "QUILLMAR_PASSPHRASE";

// A passphrase held once and wiped when its last holder lets go.
using SharedPassphrase = std::shared_ptr<const std::string>;

// QUILLMAR_PASSPHRASE, taken out of the environment (null when it is not
// set): its value is copied, then overwritten where it lies and the variable
// unset. A process's environment can be read by the same user and by root
// (/proc/PID/environ, ps e) for as long as the process lives, and what they
// read is the memory overwritten here; call it first thing, before anything
// that may wait.
SharedPassphrase TakePassphraseFromEnvironment();

// The first line of a passphrase file (without its line ending); the file is
// refused when other users may read or write it, as the identity file is.
qm::Result<std::string> ReadPassphraseFile(const std::string& path);

// Where the passphrase comes from: the file named by -passphrase-file when
// there is one, else the value taken from the environment, else the
// controlling terminal with echo off.
PassphraseSource DefaultPassphraseSource(std::string file, SharedPassphrase fromEnvironment);

struct LoadedIdentity {
  std::shared_ptr<const securechannel::Identity> identity;
  bool created = false;
};

// Reads the identity file, or creates it (and its folder, mode 0700) with a
// new identity when it does not exist. The file is refused when others may
// read or write it, when it is not a regular file, when it is unencrypted and
// plaintext is false, and when it is larger than any identity file can be.
// New files are written with mode 0600: a vault record, or the 192 hex digits
// of the private export when plaintext is true.
qm::Result<LoadedIdentity> LoadOrCreateIdentity(const std::string& path, bool plaintext,
                                                const PassphraseSource& passphrase);

// The pin record ("korvex.pins") kept in a file: read whole on every load,
// replaced atomically (mode 0600) on every save, as the page reads and
// writes its local storage entry.
class PinFile final : public core::PinStorage {
 public:
  explicit PinFile(std::string path) : path_(std::move(path)) {}
  std::optional<std::string> GetItem(std::string_view key) override;
  bool SetItem(std::string_view key, const std::string& value) override;
  // Why the last save failed (the pin then lives only for this run).
  const std::string& saveError() const { return saveError_; }

 private:
  std::string path_;
  std::string saveError_;
};

}  // namespace chat
