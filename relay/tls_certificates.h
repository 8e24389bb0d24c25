// The relay's certificate and key, read from PEM files and swapped for a new
// pair when the files change; connections already open keep the pair they
// started with.
#pragma once

#include "common/error.h"

#include <botan_all.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace relay {

// One certificate chain (the server's own certificate first) and its key.
struct CertifiedKey {
  std::vector<Botan::X509_Certificate> chain;
  std::shared_ptr<Botan::Private_Key> key;
};

// Reads a pair: every CERTIFICATE block of certFile in order, and the first
// private key of keyFile (PKCS#8 "PRIVATE KEY", PKCS#1 "RSA PRIVATE KEY" or
// SEC1 "EC PRIVATE KEY", unencrypted). Fails when either is missing or
// unreadable, or when the key does not belong to the first certificate.
qm::Result<std::shared_ptr<const CertifiedKey>> LoadCertifiedKey(const std::string& certFile,
                                                                 const std::string& keyFile);

// A one-line description for the log: subject, issuer and expiry of the
// server's certificate.
std::string DescribeCertificate(const CertifiedKey& pair);

// What tells a changed file: its modification time and size.
struct FileStamp {
  std::filesystem::file_time_type time{};
  uintmax_t size = 0;
  bool operator==(const FileStamp&) const = default;
};

class CertificateStore {
 public:
  // Loads the pair once; an error here is the operator's to fix at start.
  static qm::Result<std::shared_ptr<CertificateStore>> Open(std::string certFile, std::string keyFile);

  // The pair new handshakes use.
  std::shared_ptr<const CertifiedKey> Current() const;

  // Reads the files again when either changed since the last attempt (time
  // or size), or always when forced (SIGHUP). Returns the line to log: what
  // was loaded, or why the files were refused and the old pair kept; empty
  // when nothing changed.
  std::string Reload(bool force);

 private:
  using Stamp = FileStamp;
  CertificateStore(std::string certFile, std::string keyFile)
      : certFile_(std::move(certFile)), keyFile_(std::move(keyFile)) {}
  std::pair<Stamp, Stamp> stamps() const;

  const std::string certFile_, keyFile_;
  mutable std::mutex mu_;
  std::shared_ptr<const CertifiedKey> current_;
  std::pair<Stamp, Stamp> seen_;
};

}  // namespace relay
