// Reading the certificate chain and key from PEM files, and swapping them.
#include "relay/tls_certificates.h"

#include <fstream>
#include <string_view>
#include <system_error>

namespace relay {

namespace {

// Far more than any chain or key: a file this large is not one.
constexpr uintmax_t kMaxPemFile = 1 << 20;

// The trailing space is followed by the block's label. END lines do not match, so each hit is the
// start of a block.
constexpr std::string_view kBegin = "-----BEGIN ";

// The file's bytes in memory that is wiped when freed (the key file is a
// secret; the certificate file goes the same way for simplicity).
qm::Result<Botan::secure_vector<uint8_t>> readFile(const std::string& path) {
  // The error_code overload reports a missing or unreadable path as a value, so no exception
  // leaves this function for it.
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return qm::Error::New(path + ": " + ec.message());
  // Checked before the buffer is allocated, so an oversized file costs no memory. A file of
  // exactly 1048576 bytes still passes.
  if (size > kMaxPemFile) return qm::Error::New(path + ": larger than " + std::to_string(kMaxPemFile) + " bytes");
  std::ifstream in(path, std::ios::binary);
  if (!in) return qm::Error::New(path + ": cannot be opened for reading");
  Botan::secure_vector<uint8_t> bytes(static_cast<size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Trims to what was really read, in case the file shrank after its size was taken.
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

// Each PEM block of the text as (label, DER bytes), in order.
std::vector<std::pair<std::string, Botan::secure_vector<uint8_t>>> pemBlocks(
    const Botan::secure_vector<uint8_t>& text) {
  std::vector<std::pair<std::string, Botan::secure_vector<uint8_t>>> out;
  std::string_view all(reinterpret_cast<const char*>(text.data()), text.size());
  // Each block is decoded from its own BEGIN line, and the search resumes one character later to
  // find the next. Text between blocks is skipped. A malformed block throws, whatever its label,
  // and LoadCertifiedKey turns that into an error.
  for (size_t at = all.find(kBegin); at != std::string_view::npos; at = all.find(kBegin, at + 1)) {
    Botan::DataSource_Memory block(reinterpret_cast<const uint8_t*>(all.data()) + at, all.size() - at);
    std::string label;
    // The entry is added with an empty label because decode fills label only while it runs; the
    // next line stores it.
    out.emplace_back(std::string(), Botan::PEM_Code::decode(block, label));
    out.back().first = label;
  }
  return out;
}

// SEC1's ECPrivateKey carries its curve; Botan's EC key takes the curve as
// the algorithm's parameters, as PKCS#8 would have given it.
std::unique_ptr<Botan::Private_Key> loadSec1(const Botan::secure_vector<uint8_t>& der) {
  size_t version = 0;
  Botan::secure_vector<uint8_t> secret;
  Botan::OID curve;
  Botan::BER_Decoder seq = Botan::BER_Decoder(der).start_sequence();
  seq.decode(version).decode(secret, Botan::ASN1_Type::OctetString);
  // The secret was decoded only to step past it to the curve, so this copy is wiped at once. The
  // key is built below from the full der.
  Botan::zap(secret);
  Botan::BER_Object params = seq.get_next_object();
  // The curve is the optional field tagged [0]. Without it there are no parameters to build the
  // key with, so the block is refused.
  if (!params.is_a(0, Botan::ASN1_Class::ContextSpecific | Botan::ASN1_Class::Constructed)) {
    throw Botan::Decoding_Error("EC PRIVATE KEY without its curve");
  }
  Botan::BER_Decoder(params).decode(curve);
  std::vector<uint8_t> encodedCurve;
  Botan::DER_Encoder(encodedCurve).encode(curve);
  Botan::AlgorithmIdentifier alg(Botan::OID::from_string("ECDSA"), encodedCurve);
  return std::make_unique<Botan::ECDSA_PrivateKey>(alg, der);
}

// Chooses the parser by PEM label. Null means the block is no key of a known kind, such as a
// certificate or an encrypted key, and the caller goes on to the next; a known label with bad
// contents throws instead.
std::unique_ptr<Botan::Private_Key> loadKey(const std::string& label, const Botan::secure_vector<uint8_t>& der) {
  if (label == "PRIVATE KEY") {
    Botan::DataSource_Memory src(der);
    return Botan::PKCS8::load_key(src);
  }
  if (label == "RSA PRIVATE KEY") {
    Botan::AlgorithmIdentifier alg(Botan::OID::from_string("RSA"), Botan::AlgorithmIdentifier::USE_NULL_PARAM);
    return std::make_unique<Botan::RSA_PrivateKey>(alg, der);
  }
  if (label == "EC PRIVATE KEY") return loadSec1(der);
  return nullptr;
}

}  // namespace

qm::Result<std::shared_ptr<const CertifiedKey>> LoadCertifiedKey(const std::string& certFile,
                                                                 const std::string& keyFile) {
  auto certText = readFile(certFile);
  if (!certText.ok()) return certText.error();
  auto keyText = readFile(keyFile);
  if (!keyText.ok()) return keyText.error();
  auto pair = std::make_shared<CertifiedKey>();
  // Botan reports bad input by throwing; here it becomes the file's error.
  std::string where = certFile;
  // where names the file being parsed and changes to the key file once the chain is complete, so a
  // thrown error is reported against the right one.
  try {
    for (const auto& [label, der] : pemBlocks(certText.value())) {
      if (label == "CERTIFICATE") pair->chain.emplace_back(der.data(), der.size());
    }
    if (pair->chain.empty()) return qm::Error::New(certFile + ": no CERTIFICATE block");
    where = keyFile;
    for (const auto& [label, der] : pemBlocks(keyText.value())) {
      if (auto key = loadKey(label, der)) {
        pair->key = std::move(key);
        break;
      }
    }
  } catch (const std::exception& e) {
    return qm::Error::New(where + ": " + e.what());
  }
  if (!pair->key)
    return qm::Error::New(keyFile + ": no unencrypted PRIVATE KEY, RSA PRIVATE KEY or EC PRIVATE KEY block");
  // Both sides are the encoded public key together with its algorithm, so a key of another type or
  // curve is refused as well. This runs before the pair is returned, so callers never get a
  // mismatched one.
  if (pair->key->subject_public_key() != pair->chain.front().subject_public_key_info()) {
    return qm::Error::New(keyFile + ": the key does not belong to the first certificate of " + certFile);
  }
  return std::shared_ptr<const CertifiedKey>(std::move(pair));
}

// Needs a pair with a key and at least one certificate, which LoadCertifiedKey ensures. The names
// are the DNS names joined by commas, or the common name when there are none.
std::string DescribeCertificate(const CertifiedKey& pair) {
  const Botan::X509_Certificate& leaf = pair.chain.front();
  std::string names;
  for (const std::string& dns : leaf.subject_info("DNS")) names += (names.empty() ? "" : ",") + dns;
  if (names.empty()) names = leaf.subject_dn().get_first_attribute("CN");
  return names + " (" + pair.key->algo_name() + ", " + std::to_string(pair.chain.size()) +
         (pair.chain.size() == 1 ? " certificate" : " certificates") + ", valid until " +
         leaf.not_after().readable_string() + ")";
}

qm::Result<std::shared_ptr<CertificateStore>> CertificateStore::Open(std::string certFile, std::string keyFile) {
  // Uses new because the constructor is private and out of reach of make_shared.
  std::shared_ptr<CertificateStore> store(new CertificateStore(std::move(certFile), std::move(keyFile)));
  // The stamps are taken before the files are read. A file replaced during the read then differs
  // from seen_ and is picked up by the next Reload.
  store->seen_ = store->stamps();
  auto pair = LoadCertifiedKey(store->certFile_, store->keyFile_);
  if (!pair.ok()) return pair.error();
  store->current_ = std::move(pair).value();
  return store;
}

std::shared_ptr<const CertifiedKey> CertificateStore::Current() const {
  // Returns a shared pointer copied under the lock, so a caller keeps its pair alive even after
  // Reload swaps in another.
  std::lock_guard lock(mu_);
  return current_;
}

std::pair<CertificateStore::Stamp, CertificateStore::Stamp> CertificateStore::stamps() const {
  auto one = [](const std::string& path) {
    std::error_code ec;
    Stamp s;
    s.time = std::filesystem::last_write_time(path, ec);
    // A file whose time cannot be read gets size 0, so a missing file looks the same each time and
    // its return counts as a change.
    s.size = ec ? 0 : std::filesystem::file_size(path, ec);
    return s;
  };
  return {one(certFile_), one(keyFile_)};
}

std::string CertificateStore::Reload(bool force) {
  auto now = stamps();
  {
    std::lock_guard lock(mu_);
    if (!force && now == seen_) return {};
    // A refused pair is not read again until a file changes once more: one
    // log line per change, not one per look.
    seen_ = now;
  }
  // Reading and parsing happen without the lock, so Current does not wait for the disk.
  auto pair = LoadCertifiedKey(certFile_, keyFile_);
  if (!pair.ok()) return "tls: keeping the current certificate: " + pair.error().Message();
  // The line is built before the swap, because the swap moves the pair out of the result.
  std::string line = "tls: loaded " + DescribeCertificate(*pair.value());
  std::lock_guard lock(mu_);
  current_ = std::move(pair).value();
  return line;
}

}  // namespace relay
