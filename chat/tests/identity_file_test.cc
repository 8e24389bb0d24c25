// Tests of the identity file (vault record, modes, plaintext opt-in) and the pin file.
#include "chat/identity_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <nlohmann/json.hpp>

#include "core/pins.h"

namespace chat {
namespace {

// Test fixture that gives every TEST_F an empty folder of its own. GoogleTest builds a new object
// for each test, so tests may use the same file names, such as identity.json, without seeing each
// other's files.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp creates the folder with mode 0700 and writes its name over the six X's in place, so
    // the template has to be a writable array, not a pointer to a literal.
    char tmpl[] = "/tmp/qm-chat-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
  std::string dir;
};

// Builds a passphrase source that gives the same answer whatever its bool argument says. With
// calls set, each request is counted there, so a test can tell how often, or whether, the code
// asked. The counter is held by pointer and has to outlive the source.
PassphraseSource fixed(std::string p, int* calls = nullptr) {
  return [p, calls](bool) -> qm::Result<std::string> {
    if (calls) ++*calls;
    return p;
  };
}

// Keeps the nine permission bits only. When stat fails, the zeroed struct makes this return 0,
// which equals none of the modes the tests expect, so a missing file shows up as a failed
// comparison.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// A record with the page's shape: the members in the vault's order, sizes of
// salt, IV and ciphertext as the page writes them.
TEST(VaultRecord, PageShapeAndRoundTrip) {
  Botan::System_RNG rng;
  std::vector<uint8_t> priv(kPrivateExport);
  // Every byte differs from the others, so a lost, repeated or swapped byte would break the
  // comparison after the round trip.
  for (size_t i = 0; i < priv.size(); ++i) priv[i] = static_cast<uint8_t>(i);
  qm::Result<std::string> rec = SealVaultRecord(priv, "correct horse", rng);
  ASSERT_TRUE(rec.ok());
  // ordered_json keeps the members in the order of the text. The plain json type sorts them by
  // name, and the check of the key order below would then say nothing about the record.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(*rec);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "iter", "salt", "iv", "ct"}));
  EXPECT_EQ(j["v"], 2);
  EXPECT_EQ(j["iter"], 600000);
  EXPECT_EQ(Botan::base64_decode(j["salt"].get<std::string>()).size(), 16u);
  EXPECT_EQ(Botan::base64_decode(j["iv"].get<std::string>()).size(), 12u);
  // AES-GCM ciphertext is as long as its plaintext, and the 16-byte tag follows it: 96 bytes of
  // export + 16 = 112.
  EXPECT_EQ(Botan::base64_decode(j["ct"].get<std::string>()).size(), 112u);

  qm::Result<securechannel::SecretBytes> back = OpenVaultRecord(*rec, "correct horse");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::vector<uint8_t>(back->begin(), back->end()), priv);
  // Only the last letter differs. The failure has to be the distinct wrong-passphrase error, so
  // that callers can tell it from a damaged record.
  qm::Result<securechannel::SecretBytes> wrong = OpenVaultRecord(*rec, "correct horsf");
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().Is(ErrWrongPassphrase()));
  // Valid JSON, but salt is a number and the other members are absent. This is reported as a bad
  // record, not as a wrong passphrase.
  EXPECT_EQ(OpenVaultRecord("{\"salt\":1}", "x").error().Message(), "not a Quillmar identity record");
}

// Known answer: a record made by Node's Web Crypto exactly as the page's vault
// makes one (PBKDF2-SHA-256, 600000 iterations, AES-256-GCM), with salt
// 0x00..0x0f, IV 0xa0..0xab, the export 0x00..0x5f and the passphrase
// "correct horse battery". Opening it pins every parameter a round trip would not.
TEST(VaultRecord, OpensARecordMadeByWebCrypto) {
  const char* rec =
      "{\"v\":2,\"iter\":600000,\"salt\":\"AAECAwQFBgcICQoLDA0ODw==\",\"iv\":\"oKGio6Slpqeoqaqr\","
      "\"ct\":\"tRLTk9L3/XE+OyXPeoz9aARxMheS8G/PwS7soJUA6GCAiVhPbbP8LdifZX3AK4CB+44w4im+GqjB2piWydEL04AnpAkBdPb1IVZM"
      "1iap2HBwI1N3H8+333SZrcUDHb+ZtvF1PT9U7t5TSy9m1M/7yQ==\"}";
  qm::Result<securechannel::SecretBytes> priv = OpenVaultRecord(rec, "correct horse battery");
  ASSERT_TRUE(priv.ok()) << priv.error().Message();
  ASSERT_EQ(priv->size(), kPrivateExport);
  for (size_t i = 0; i < priv->size(); ++i) EXPECT_EQ((*priv)[i], i);
}

// The count is in UTF-16 code units, which is what a JavaScript string's length gives, and not in
// bytes or code points. The first accented case has 5 bytes but 3 units; the two emoji have 8
// bytes and 2 code points but 4 units.
TEST(UTF16Length, CountsAsThePage) {
  EXPECT_EQ(UTF16Length("abcdefgh"), 8u);
  EXPECT_EQ(UTF16Length("\xC3\xA9t\xC3\xA9"), 3u);                 // é t é
  EXPECT_EQ(UTF16Length("\xF0\x9F\x94\x91\xF0\x9F\x94\x91"), 4u);  // two surrogate pairs
}

// Two folders on the way to the file do not exist yet, so the first call has to make them as well
// as the identity. The second call, with the same arguments, has to find that identity and not
// make another.
TEST_F(TempDir, CreatesPrivateFileThenLoadsIt) {
  std::string path = dir + "/sub/quillmar/identity.json";
  int calls = 0;
  qm::Result<LoadedIdentity> first = LoadOrCreateIdentity(path, false, fixed("long enough", &calls));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_TRUE(first->created);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir + "/sub/quillmar"), 0700u);

  qm::Result<LoadedIdentity> again = LoadOrCreateIdentity(path, false, fixed("long enough", &calls));
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->identity->Fingerprint(), first->identity->Fingerprint());
  // One request per call: one when creating, one when loading. The shared counter would also show
  // a source that is asked twice for a new passphrase.
  EXPECT_EQ(calls, 2);

  // A change of case in one letter is enough to be refused, and the message names the file.
  qm::Result<LoadedIdentity> wrong = LoadOrCreateIdentity(path, false, fixed("long enougH"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Message(), "wrong passphrase for identity file " + path);
}

TEST_F(TempDir, RefusesWhatIsNotSafe) {
  std::string path = dir + "/identity.json";
  // A short new passphrase: nothing is written.
  qm::Result<LoadedIdentity> shortPass = LoadOrCreateIdentity(path, false, fixed("1234567"));
  ASSERT_FALSE(shortPass.ok());
  EXPECT_EQ(shortPass.error().Message(), "Use at least 8 characters.");
  // access returns 0 when the path exists, so a nonzero result proves that the refused passphrase
  // left no file.
  EXPECT_NE(::access(path.c_str(), F_OK), 0);

  // Eight characters is the shortest accepted length; the seven above were refused. The file made
  // here is the one whose mode the loop changes.
  ASSERT_TRUE(LoadOrCreateIdentity(path, false, fixed("12345678")).ok());
  // Each mode gives the group or others at least one bit, for reading or writing. The passphrase
  // is right every time, so only the mode can cause the refusal.
  for (mode_t m : {0640, 0604, 0620, 0660}) {
    ::chmod(path.c_str(), m);
    qm::Result<LoadedIdentity> r = LoadOrCreateIdentity(path, false, fixed("12345678"));
    ASSERT_FALSE(r.ok()) << std::oct << m;
    // The error shows the mode in octal, so the digits are worked out here: 0640 is 416, and 416 /
    // 64 = 6, 416 / 8 % 8 = 4, 416 % 8 = 0.
    EXPECT_NE(r.error().Message().find("is open to other users (mode 0" + std::to_string(m / 64) +
                                       std::to_string(m / 8 % 8) + std::to_string(m % 8) + ")"),
              std::string::npos)
        << r.error().Message();
    EXPECT_NE(r.error().Message().find("chmod 600 " + path), std::string::npos);
  }
  ::chmod(path.c_str(), 0600);
  // With the mode put right the same file loads again, so the refusals did not change its
  // contents.
  EXPECT_TRUE(LoadOrCreateIdentity(path, false, fixed("12345678")).ok());

  // Unencrypted only on request, both when creating and when loading.
  std::string plain = dir + "/plain.txt";
  int calls = 0;
  qm::Result<LoadedIdentity> made = LoadOrCreateIdentity(plain, true, fixed("unused", &calls));
  ASSERT_TRUE(made.ok());
  // In plaintext mode the passphrase source is not asked at all.
  EXPECT_EQ(calls, 0);
  qm::Result<LoadedIdentity> refused = LoadOrCreateIdentity(plain, false, fixed("x"));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("is not encrypted"), std::string::npos);
  qm::Result<LoadedIdentity> accepted = LoadOrCreateIdentity(plain, true, fixed("x"));
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(accepted->identity->Fingerprint(), made->identity->Fingerprint());
}

// What a file at the identity's path must be, and what each refusal says.
TEST_F(TempDir, IdentityFileRefusals) {
  // A valid, private record that several cases build on: one copies it, one uses it as if it were
  // a folder, and the link after the loop points to it.
  std::string made = dir + "/made.json";
  ASSERT_TRUE(LoadOrCreateIdentity(made, false, fixed("12345678")).ok());
  // Writes a file that passes the mode check, so that a refusal comes from its contents. The
  // temporary stream closes at the end of its statement, before chmod runs.
  auto privateFile = [](const std::string& p, const std::string& text) {
    std::ofstream(p) << text;
    ::chmod(p.c_str(), 0600);
  };
  struct Case {
    const char* name;
    // Makes what lies at (or around) base and gives the path to load.
    std::function<std::string(const std::string& base)> make;
    bool plaintext;
    std::string error;  // PATH stands for the path
  } cases[] = {
      {"a folder", [](const std::string& p) { ::mkdir(p.c_str(), 0700); return p; }, false,
       "identity file PATH is not a regular file"},
      {"hex that is not hex", [&](const std::string& p) { privateFile(p, "zz\n"); return p; }, true,
       "identity file PATH is neither a vault record nor hex"},
      {"hex without -no-passphrase", [&](const std::string& p) { privateFile(p, "00\n"); return p; }, false,
       "identity file PATH is not encrypted; use it only with -no-passphrase, or encrypt it by starting over"},
      {"a record that is not one", [&](const std::string& p) { privateFile(p, "{\"salt\":1}"); return p; }, false,
       "identity file PATH: not a Quillmar identity record"},
      {"far too large", [&](const std::string& p) { privateFile(p, std::string(70000, 'a')); return p; }, true,
       "reading PATH: File too large"},
      {"a link to a file others may read",
       [&](const std::string& p) {
         // The target holds a valid record, so its mode is all that is wrong. The expected error
         // gives the target's mode, 0644, but the path of the link: the check looks through the
         // link, while the message keeps the name the user gave.
         std::ifstream in(made);
         std::ofstream(p + ".target") << in.rdbuf();
         ::chmod((p + ".target").c_str(), 0644);
         ::symlink((p + ".target").c_str(), p.c_str());
         return p;
       },
       false, "identity file PATH is open to other users (mode 0644); make it private with: chmod 600 PATH"},
      {"under a file", [&](const std::string&) { return made + "/identity.json"; }, false,
       "opening PATH: Not a directory"},
      {"in a folder that is a dangling link",
       [](const std::string& p) {
         ::symlink((p + ".gone").c_str(), p.c_str());
         return p + "/identity.json";
       },
       false, "creating PATH: No such file or directory"},
  };
  // Numbers the base paths, so that what one case leaves behind is not in the way of the next.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.make(dir + "/" + std::to_string(n++));
    qm::Result<LoadedIdentity> r = LoadOrCreateIdentity(path, c.plaintext, fixed("12345678"));
    ASSERT_FALSE(r.ok());
    std::string want = c.error;
    // Puts the real path in for each PATH, in a loop because a message can hold it twice, as the
    // one with the chmod advice does.
    for (size_t at; (at = want.find("PATH")) != std::string::npos;) want.replace(at, 4, path);
    EXPECT_EQ(r.error().Message(), want);
  }
  // A link to a private file is fine.
  ASSERT_EQ(::symlink(made.c_str(), (dir + "/link.json").c_str()), 0);
  EXPECT_TRUE(LoadOrCreateIdentity(dir + "/link.json", false, fixed("12345678")).ok());
  // A passphrase that cannot be had leaves nothing behind.
  std::string none = dir + "/none.json";
  // The source itself fails. Its error has to come back unchanged, and no file may be created
  // before the passphrase is known.
  qm::Result<LoadedIdentity> r = LoadOrCreateIdentity(
      none, false, [](bool) -> qm::Result<std::string> { return qm::Error::New("no passphrase given"); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "no passphrase given");
  EXPECT_NE(::access(none.c_str(), F_OK), 0);
}

TEST_F(TempDir, PinFileKeepsThePageRecord) {
  // The folder p does not exist yet. Loading gives no value rather than an error, and the first
  // save has to create the folder.
  PinFile pins(dir + "/p/pins.json");
  EXPECT_FALSE(core::loadPins(pins).has_value());
  core::savePin(pins, "room:b", "bb");
  core::savePin(pins, "room:a", "aa");
  // The result of a save is read from saveError, where an empty text means that nothing went
  // wrong.
  EXPECT_EQ(pins.saveError(), "");
  std::ifstream f(dir + "/p/pins.json");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The exact bytes: names in sorted order although room:b was saved first, no spaces, and one
  // line feed at the end. The second save also has to keep the first pin.
  EXPECT_EQ(text, "{\"room:a\":\"aa\",\"room:b\":\"bb\"}\n");
  EXPECT_EQ(modeOf(dir + "/p/pins.json"), 0600u);
  EXPECT_EQ(core::loadPins(pins)->at("room:b"), "bb");
}

// What an earlier run (or someone with a hand in the folder) may have left
// where a fixed temporary name would be: a world-readable file, whose mode a
// reopening would keep for the new pins.json, and a link, which a reopening
// would follow and truncate.
TEST_F(TempDir, PinFileIgnoresALeftoverTemporaryFile) {
  std::string victim = dir + "/victim";
  std::ofstream(victim) << "keep me\n";
  struct Leftover {
    const char* what;
    std::function<void(const std::string&)> make;
  } leftovers[] = {
      {"a file of mode 0644",
       [](const std::string& at) {
         std::ofstream(at) << "stale";
         ::chmod(at.c_str(), 0644);
       }},
      {"a link to another file", [&](const std::string& at) { ASSERT_EQ(::symlink(victim.c_str(), at.c_str()), 0); }},
  };
  for (const Leftover& l : leftovers) {
    SCOPED_TRACE(l.what);
    // Both names are cleared before each round. Otherwise the second round's symlink would fail
    // because the first round's file is still there.
    std::string path = dir + "/pins.json";
    ::unlink(path.c_str());
    ::unlink((path + ".tmp").c_str());
    l.make(path + ".tmp");
    PinFile pins(path);
    core::savePin(pins, "room:a", "aa");
    EXPECT_EQ(pins.saveError(), "");
    struct stat st{};
    // lstat does not follow links, so a link left in the place of pins.json would be seen as a
    // link and fail the regular-file check.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(core::loadPins(pins)->at("room:a"), "aa");
    std::ifstream v(victim);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(v)), std::istreambuf_iterator<char>()), "keep me\n");
  }
  // Nothing of ours is left beside it.
  std::vector<std::string> names;
  // The folder is listed after the second round, when the planted link is still there. A temporary
  // file under some other name would appear as a fourth entry. Directory order is unspecified,
  // hence the sort.
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"pins.json", "pins.json.tmp", "victim"}));
}

TEST_F(TempDir, PassphraseFile) {
  // The files stay in the folder after the loop; the last checks of this test read "plain" again.
  auto write = [&](const std::string& name, const std::string& text, mode_t mode) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  };
  // Only the first line counts, without its line ending, be it LF or CRLF, and spaces around the
  // passphrase are kept. Mode 0400 is as good as 0600.
  struct Case {
    std::string name, text;
    mode_t mode;
    std::string want;  // the passphrase, or a piece of the error
    bool ok;
  } cases[] = {
      {"plain", "correct horse battery\n", 0600, "correct horse battery", true},
      {"crlf", "  spaces kept  \r\nsecond line\n", 0400, "  spaces kept  ", true},
      {"no-newline", "last", 0600, "last", true},
      {"readable", "secret\n", 0644, "is open to other users (mode 0644); make it private with: chmod 600", false},
      {"writable", "secret\n", 0620, "(mode 0620)", false},
      {"huge", std::string(5000, 'x'), 0600, "reading the passphrase file", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qm::Result<std::string> got = ReadPassphraseFile(write(c.name, c.text, c.mode));
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? *got : got.error().Message());
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << got.error().Message();
    }
  }
  EXPECT_NE(ReadPassphraseFile(dir).error().Message().find(" is neither a file nor a pipe"), std::string::npos);
  EXPECT_EQ(ReadPassphraseFile(dir + "/missing").error().Message(),
            "opening the passphrase file " + dir + "/missing: No such file or directory");

  // A pipe, as -passphrase-file <(pass show quillmar) gives.
  std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing blocks until someone opens it for reading, so the writer needs its
  // own thread while this one reads.
  std::thread writer([&] { std::ofstream(fifo) << "through a pipe\nnot this\n"; });
  qm::Result<std::string> piped = ReadPassphraseFile(fifo);
  // The join comes before the assertions: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole program.
  writer.join();
  ASSERT_TRUE(piped.ok()) << piped.error().Message();
  EXPECT_EQ(*piped, "through a pipe");

  EXPECT_FALSE(ReadPassphraseFile(dir).ok());
  EXPECT_FALSE(ReadPassphraseFile(dir + "/missing").ok());

  // The file, when named, wins over the environment's value.
  SharedPassphrase env = std::make_shared<const std::string>("from the environment");
  EXPECT_EQ(DefaultPassphraseSource(dir + "/plain", env)(false).value(), "correct horse battery");
  EXPECT_EQ(DefaultPassphraseSource("", env)(true).value(), "from the environment");
}

}  // namespace
}  // namespace chat
