// Identity and pin files of the terminal peer: the vault's encryption (OpenSSL's PBKDF2 and AES-GCM), safe file modes, the passphrase prompt.
#include "chat/identity_file.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/format.h"
#include "common/unique_fd.h"
#include "core/text.h"

namespace chat {

namespace sc = securechannel;

namespace {

// Any identity file is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxIdentityFile = 64 * 1024;
// The terminal's prompt keeps this much of a line too.
constexpr size_t kMaxPassphraseFile = 4096;
// The pin record grows by about 3.2 kB per room.
constexpr size_t kMaxPinFile = 64 * 1024 * 1024;

qm::Error sysError(const std::string& what, const std::string& path) {
  return qm::Error::New(what + " " + path + ": " + std::strerror(errno));
}

// The 256-bit AES key of a record, wiped by its owner.
bool deriveKey(std::string_view passphrase, std::span<const uint8_t> salt, uint8_t key[32]) {
  return PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt.data(),
                           static_cast<int>(salt.size()), kVaultIterations, EVP_sha256(), 32, key) == 1;
}

std::string b64(std::span<const uint8_t> b) { return Botan::base64_encode(b.data(), b.size()); }

std::optional<std::vector<uint8_t>> unb64(const nlohmann::json& v, size_t want) {
  if (!v.is_string()) return std::nullopt;
  try {
    Botan::secure_vector<uint8_t> d = Botan::base64_decode(v.get<std::string>());
    if (d.size() != want) return std::nullopt;
    return std::vector<uint8_t>(d.begin(), d.end());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> readSmallFile(int fd, size_t cap) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > cap) {
      errno = EFBIG;
      return std::nullopt;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// mkdir -p with mode 0700 for the folders it creates.
bool makeParents(const std::string& path) {
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    std::string dir = path.substr(0, i);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

std::string modeText(mode_t m) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
  return buf;
}

void wipe(std::string& s) {
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// A file that holds a secret, and how its refusals name it.
struct PrivateFile {
  std::string_view noun;       // "identity file"
  std::string_view reading;    // what a failed read was doing: "reading the passphrase file"
  bool pipeAllowed;            // a pipe will do as well as a regular file
  std::string_view wrongKind;  // after the path when it is neither
  size_t cap;                  // the size past which it cannot be one
};

constexpr PrivateFile kIdentityFile{"identity file", "reading", false, " is not a regular file", kMaxIdentityFile};
// A pipe is fine too (-passphrase-file <(pass show quillmar)).
constexpr PrivateFile kPassphraseFile{"passphrase file", "reading the passphrase file", true,
                                      " is neither a file nor a pipe", kMaxPassphraseFile};

// The whole text of an open file that only its owner may read or write. The
// file is closed once read, before anything else is asked for.
qm::Result<std::string> readPrivateFile(qm::UniqueFd fd, const std::string& path, const PrivateFile& kind) {
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return sysError(std::string(kind.reading), path);
  if (!S_ISREG(st.st_mode) && !(kind.pipeAllowed && S_ISFIFO(st.st_mode))) {
    return qm::Error::New(std::string(kind.noun) + " " + path + std::string(kind.wrongKind));
  }
  if ((st.st_mode & 077) != 0) {
    return qm::Error::New(std::string(kind.noun) + " " + path + " is open to other users (mode " +
                          modeText(st.st_mode) + "); make it private with: chmod 600 " + path);
  }
  std::optional<std::string> text = readSmallFile(fd.get(), kind.cap);
  if (!text) return sysError(std::string(kind.reading), path);
  return std::move(*text);
}

}  // namespace

const qm::Error& ErrWrongPassphrase() {
  static const qm::Error e = qm::Error::New("wrong passphrase");
  return e;
}

size_t UTF16Length(std::string_view utf8) {
  size_t n = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    n += (c >= 0xF0) ? 2 : 1;           // four-byte sequences are surrogate pairs
  }
  return n;
}

qm::Result<std::string> SealVaultRecord(std::span<const uint8_t> priv, std::string_view passphrase,
                                        Botan::RandomNumberGenerator& rng) {
  uint8_t salt[kVaultSalt], iv[kVaultIV], key[32];
  rng.randomize(salt, sizeof salt);
  rng.randomize(iv, sizeof iv);
  if (!deriveKey(passphrase, salt, key)) return qm::Error::New("key derivation failed");
  std::vector<uint8_t> ct(priv.size() + kVaultTag);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kVaultIV, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, iv) == 1 &&
            EVP_EncryptUpdate(ctx, ct.data(), &len, priv.data(), static_cast<int>(priv.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, ct.data() + len, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kVaultTag, ct.data() + priv.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) return qm::Error::New("encryption failed");
  // Members in the vault's order.
  return "{\"v\":2,\"iter\":" + std::to_string(kVaultIterations) + ",\"salt\":\"" + b64(salt) + "\",\"iv\":\"" +
         b64(iv) + "\",\"ct\":\"" + b64(ct) + "\"}";
}

qm::Result<sc::SecretBytes> OpenVaultRecord(std::string_view text, std::string_view passphrase) {
  static const qm::Error kNotRecord = qm::Error::New("not a Quillmar identity record");
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return kNotRecord;
  // Like the page, the stored "v" and "iter" are not consulted.
  auto salt = unb64(doc.value("salt", nlohmann::json()), kVaultSalt);
  auto iv = unb64(doc.value("iv", nlohmann::json()), kVaultIV);
  auto ct = unb64(doc.value("ct", nlohmann::json()), kPrivateExport + kVaultTag);
  if (!salt || !iv || !ct) return kNotRecord;
  uint8_t key[32];
  if (!deriveKey(passphrase, *salt, key)) return qm::Error::New("key derivation failed");
  sc::SecretBytes out(kPrivateExport);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  bool ok = ctx != nullptr && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kVaultIV, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, iv->data()) == 1 &&
            EVP_DecryptUpdate(ctx, out.data(), &len, ct->data(), static_cast<int>(kPrivateExport)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kVaultTag, ct->data() + kPrivateExport) == 1 &&
            EVP_DecryptFinal_ex(ctx, out.data() + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) return ErrWrongPassphrase();  // `out` wipes itself
  return out;
}

SharedPassphrase TakePassphraseFromEnvironment() {
  char* value = std::getenv(kPassphraseVariable);
  if (value == nullptr) return nullptr;
  SharedPassphrase out(new std::string(value), [](const std::string* p) {
    OPENSSL_cleanse(const_cast<char*>(p->data()), p->size());
    delete p;
  });
  // unsetenv alone only drops the pointer from environ: the text stays where
  // the kernel put it, and /proc/PID/environ reads that memory.
  OPENSSL_cleanse(value, std::strlen(value));
  ::unsetenv(kPassphraseVariable);
  return out;
}

qm::Result<std::string> ReadPassphraseFile(const std::string& path) {
  qm::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return sysError("opening the passphrase file", path);
  qm::Result<std::string> text = readPrivateFile(std::move(fd), path, kPassphraseFile);
  if (!text.ok()) return text.error();
  std::string line = text->substr(0, text->find('\n'));
  wipe(text.value());
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

namespace {

// One line from the terminal with echo off (the line feed still shows).
std::optional<std::string> askLine(int tty, const char* prompt) {
  writeAll(tty, prompt);
  termios old{};
  bool restore = ::tcgetattr(tty, &old) == 0;
  if (restore) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  std::string line;
  char c;
  bool got = false;
  while (::read(tty, &c, 1) == 1) {
    got = true;
    if (c == '\n') break;
    if (line.size() < kMaxPassphraseFile) line += c;
  }
  if (restore) ::tcsetattr(tty, TCSAFLUSH, &old);
  if (!got) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The passphrase typed on the controlling terminal; a new one is typed twice.
qm::Result<std::string> askTerminal(bool creating) {
  qm::UniqueFd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC));
  if (!tty) return qm::Error::New("no terminal to ask for the passphrase: use -passphrase-file");
  std::optional<std::string> first = askLine(
      tty.get(), creating ? "New passphrase for your Quillmar identity: " : "Passphrase of your Quillmar identity: ");
  if (!first) return qm::Error::New("no passphrase given");
  if (creating) {
    std::optional<std::string> again = askLine(tty.get(), "Repeat the passphrase: ");
    bool same = again && *again == *first;
    if (again) wipe(*again);
    if (!same) {
      wipe(*first);
      return qm::Error::New("Passphrases do not match.");
    }
  }
  return std::move(*first);
}

}  // namespace

PassphraseSource DefaultPassphraseSource(std::string file, SharedPassphrase fromEnvironment) {
  return [file = std::move(file), env = std::move(fromEnvironment)](bool creating) -> qm::Result<std::string> {
    if (!file.empty()) return ReadPassphraseFile(file);
    if (env) return *env;
    return askTerminal(creating);
  };
}

namespace {

// A link is fine as long as what it names passes the checks of the load.
qm::UniqueFd openIdentity(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ELOOP) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return qm::UniqueFd(fd);
}

// The private export an identity file's text holds: a vault record, opened
// with the passphrase, or with plaintext bare hex.
qm::Result<sc::SecretBytes> openIdentityText(const std::string& body, const std::string& path, bool plaintext,
                                             const PassphraseSource& passphrase) {
  if (!body.empty() && body[0] == '{') {
    qm::Result<std::string> pass = passphrase(false);
    if (!pass.ok()) return pass.error();
    qm::Result<sc::SecretBytes> opened = OpenVaultRecord(body, *pass);
    wipe(pass.value());
    if (opened.ok()) return opened;
    if (opened.error().Is(ErrWrongPassphrase())) return qm::Error::New("wrong passphrase for identity file " + path);
    return qm::Error::Wrap("identity file " + path, opened.error());
  }
  if (!plaintext) {
    return qm::Error::New("identity file " + path +
                          " is not encrypted; use it only with -no-passphrase, or encrypt it by starting over");
  }
  std::optional<sc::SecretBytes> priv = core::DecodeHex(body);
  if (!priv) return qm::Error::New("identity file " + path + " is neither a vault record nor hex");
  return std::move(*priv);
}

qm::Result<LoadedIdentity> loadIdentity(qm::UniqueFd fd, const std::string& path, bool plaintext,
                                        const PassphraseSource& passphrase) {
  qm::Result<std::string> text = readPrivateFile(std::move(fd), path, kIdentityFile);
  if (!text.ok()) return text.error();
  std::string body = core::TrimSpace(*text);
  wipe(*text);
  qm::Result<sc::SecretBytes> priv = openIdentityText(body, path, plaintext, passphrase);
  wipe(body);
  if (!priv.ok()) return priv.error();
  qm::Result<std::shared_ptr<const sc::Identity>> id = sc::NewIdentityFromPrivate(*priv);
  if (!id.ok()) return qm::Error::Wrap("identity file " + path, id.error());
  return LoadedIdentity{id.value(), false};
}

// A new passphrase, held to the page's rule for its length.
qm::Result<std::string> newPassphrase(const PassphraseSource& passphrase) {
  qm::Result<std::string> pass = passphrase(true);
  if (!pass.ok()) return pass.error();
  if (UTF16Length(*pass) < kMinPassphrase) {
    wipe(pass.value());
    return qm::Error::New("Use at least 8 characters.");
  }
  return pass;
}

// What a new identity file holds: a vault record, or with plaintext the
// export in hex; a line either way.
qm::Result<std::string> identityText(const sc::SecretBytes& priv, bool plaintext, std::string& pass,
                                     Botan::RandomNumberGenerator& rng) {
  if (plaintext) return qm::HexEncode(priv) + "\n";
  qm::Result<std::string> rec = SealVaultRecord(priv, pass, rng);
  wipe(pass);
  if (!rec.ok()) return rec.error();
  std::string line = std::move(rec.value());
  line += "\n";
  return line;
}

// A file that did not exist before (an existing one, or a link, is never
// opened), mode 0600, in folders of mode 0700 made as needed; removed again
// when it could not be written whole.
qm::Error writeNewPrivateFile(const std::string& path, std::string_view content) {
  if (!makeParents(path)) return sysError("creating the folder of", path);
  qm::UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) return sysError("creating", path);
  bool ok = writeAll(out.get(), content) && ::fsync(out.get()) == 0;
  ok = out.close() && ok;
  if (!ok) {
    qm::Error e = sysError("writing", path);
    ::unlink(path.c_str());
    return e;
  }
  return {};
}

qm::Result<LoadedIdentity> createIdentity(const std::string& path, bool plaintext,
                                          const PassphraseSource& passphrase) {
  std::string pass;
  if (!plaintext) {
    qm::Result<std::string> p = newPassphrase(passphrase);
    if (!p.ok()) return p.error();
    pass = std::move(p.value());
  }
  Botan::System_RNG rng;
  qm::Result<std::shared_ptr<const sc::Identity>> id = sc::NewIdentity(rng);
  if (!id.ok()) {
    wipe(pass);
    return id.error();
  }
  qm::Result<std::string> content = identityText(id.value()->PrivateBytes(), plaintext, pass, rng);
  if (!content.ok()) return content.error();
  qm::Error err = writeNewPrivateFile(path, *content);
  wipe(content.value());
  if (err) return err;
  return LoadedIdentity{id.value(), true};
}

}  // namespace

qm::Result<LoadedIdentity> LoadOrCreateIdentity(const std::string& path, bool plaintext,
                                                const PassphraseSource& passphrase) {
  qm::UniqueFd fd = openIdentity(path);
  if (fd) return loadIdentity(std::move(fd), path, plaintext, passphrase);
  if (errno != ENOENT) return sysError("opening", path);
  return createIdentity(path, plaintext, passphrase);
}

std::optional<std::string> PinFile::GetItem(std::string_view key) {
  if (key != core::PinRecordKey) return std::nullopt;
  qm::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  return readSmallFile(fd.get(), kMaxPinFile);
}

bool PinFile::SetItem(std::string_view key, const std::string& value) {
  if (key != core::PinRecordKey) return false;
  saveError_.clear();
  if (!makeParents(path_)) {
    saveError_ = sysError("creating the folder of", path_).Message();
    return false;
  }
  // A temporary file of our own, made new (mkostemp opens it exclusively,
  // mode 0600): a fixed name would reopen whatever an earlier run left there,
  // keeping its mode (0644 would make the new pins.json readable by all) or
  // following it if it is a link, and two runs saving at once would write
  // into one file.
  std::string tmp = path_ + ".XXXXXX";
  qm::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) {
    saveError_ = sysError("writing", tmp).Message();
    return false;
  }
  bool ok = ::fchmod(fd.get(), 0600) == 0 && writeAll(fd.get(), value) && writeAll(fd.get(), "\n") &&
            ::fsync(fd.get()) == 0;
  ok = fd.close() && ok;
  if (!ok || ::rename(tmp.c_str(), path_.c_str()) != 0) {
    saveError_ = sysError("writing", path_).Message();
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace chat
