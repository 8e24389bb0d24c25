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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("opening the passphrase file", path);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return sysError("reading the passphrase file", path);
  }
  // A pipe is fine too (-passphrase-file <(pass show quillmar)).
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
    ::close(fd);
    return qm::Error::New("passphrase file " + path + " is neither a file nor a pipe");
  }
  if ((st.st_mode & 077) != 0) {
    ::close(fd);
    return qm::Error::New("passphrase file " + path + " is open to other users (mode " + modeText(st.st_mode) +
                          "); make it private with: chmod 600 " + path);
  }
  std::optional<std::string> text = readSmallFile(fd, kMaxPassphraseFile);
  ::close(fd);
  if (!text) return sysError("reading the passphrase file", path);
  std::string line = text->substr(0, text->find('\n'));
  wipe(*text);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

PassphraseSource DefaultPassphraseSource(std::string file, SharedPassphrase fromEnvironment) {
  return [file = std::move(file), env = std::move(fromEnvironment)](bool creating) -> qm::Result<std::string> {
    if (!file.empty()) return ReadPassphraseFile(file);
    if (env) return *env;
    int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0) return qm::Error::New("no terminal to ask for the passphrase: use -passphrase-file");
    auto ask = [fd](const char* prompt) -> std::optional<std::string> {
      writeAll(fd, prompt);
      termios old{};
      bool restore = ::tcgetattr(fd, &old) == 0;
      if (restore) {
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
      }
      std::string line;
      char c;
      bool got = false;
      while (::read(fd, &c, 1) == 1) {
        got = true;
        if (c == '\n') break;
        if (line.size() < 4096) line += c;
      }
      if (restore) ::tcsetattr(fd, TCSAFLUSH, &old);
      if (!got) return std::nullopt;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    };
    std::optional<std::string> first =
        ask(creating ? "New passphrase for your Quillmar identity: " : "Passphrase of your Quillmar identity: ");
    if (!first) {
      ::close(fd);
      return qm::Error::New("no passphrase given");
    }
    if (creating) {
      std::optional<std::string> again = ask("Repeat the passphrase: ");
      bool same = again && *again == *first;
      if (again) wipe(*again);
      if (!same) {
        wipe(*first);
        ::close(fd);
        return qm::Error::New("Passphrases do not match.");
      }
    }
    ::close(fd);
    return std::move(*first);
  };
}

qm::Result<LoadedIdentity> LoadOrCreateIdentity(const std::string& path, bool plaintext,
                                                const PassphraseSource& passphrase) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ELOOP) {
    // A link is fine as long as what it names passes the checks below.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (fd >= 0) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return sysError("reading", path);
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return qm::Error::New("identity file " + path + " is not a regular file");
    }
    if ((st.st_mode & 077) != 0) {
      ::close(fd);
      return qm::Error::New("identity file " + path + " is open to other users (mode " + modeText(st.st_mode) +
                            "); make it private with: chmod 600 " + path);
    }
    std::optional<std::string> text = readSmallFile(fd, kMaxIdentityFile);
    ::close(fd);
    if (!text) return sysError("reading", path);
    std::string body = core::TrimSpace(*text);
    wipe(*text);
    std::optional<sc::SecretBytes> priv;
    if (!body.empty() && body[0] == '{') {
      qm::Result<std::string> pass = passphrase(false);
      if (!pass.ok()) return pass.error();
      qm::Result<sc::SecretBytes> opened = OpenVaultRecord(body, *pass);
      wipe(pass.value());
      if (!opened.ok()) {
        if (opened.error().Is(ErrWrongPassphrase())) {
          return qm::Error::New("wrong passphrase for identity file " + path);
        }
        return qm::Error::Wrap("identity file " + path, opened.error());
      }
      priv = std::move(opened.value());
    } else {
      if (!plaintext) {
        wipe(body);
        return qm::Error::New("identity file " + path +
                              " is not encrypted; use it only with -no-passphrase, or encrypt it by starting over");
      }
      priv = core::DecodeHex(body);
      if (!priv) {
        wipe(body);
        return qm::Error::New("identity file " + path + " is neither a vault record nor hex");
      }
    }
    wipe(body);
    qm::Result<std::shared_ptr<const sc::Identity>> id = sc::NewIdentityFromPrivate(*priv);
    if (!id.ok()) return qm::Error::Wrap("identity file " + path, id.error());
    return LoadedIdentity{id.value(), false};
  }
  if (errno != ENOENT) return sysError("opening", path);

  // First run: a new identity.
  std::string pass;
  if (!plaintext) {
    qm::Result<std::string> p = passphrase(true);
    if (!p.ok()) return p.error();
    pass = std::move(p.value());
    if (UTF16Length(pass) < kMinPassphrase) {
      wipe(pass);
      return qm::Error::New("Use at least 8 characters.");
    }
  }
  Botan::System_RNG rng;
  qm::Result<std::shared_ptr<const sc::Identity>> id = sc::NewIdentity(rng);
  if (!id.ok()) return id.error();
  sc::SecretBytes priv = id.value()->PrivateBytes();
  std::string content;
  if (plaintext) {
    content = qm::HexEncode(priv) + "\n";
  } else {
    qm::Result<std::string> rec = SealVaultRecord(priv, pass, rng);
    wipe(pass);
    if (!rec.ok()) return rec.error();
    content = rec.value() + "\n";
  }
  if (!makeParents(path)) {
    wipe(content);
    return sysError("creating the folder of", path);
  }
  int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    wipe(content);
    return sysError("creating", path);
  }
  bool ok = writeAll(out, content) && ::fsync(out) == 0;
  ok = ::close(out) == 0 && ok;
  wipe(content);
  if (!ok) {
    qm::Error e = sysError("writing", path);
    ::unlink(path.c_str());
    return e;
  }
  return LoadedIdentity{id.value(), true};
}

std::optional<std::string> PinFile::GetItem(std::string_view key) {
  if (key != core::PinRecordKey) return std::nullopt;
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text = readSmallFile(fd, kMaxPinFile);
  ::close(fd);
  return text;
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
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    saveError_ = sysError("writing", tmp).Message();
    return false;
  }
  bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, value) && writeAll(fd, "\n") && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path_.c_str()) != 0) {
    saveError_ = sysError("writing", path_).Message();
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace chat
