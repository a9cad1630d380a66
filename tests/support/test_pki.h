#pragma once

// Certificates for loopback HTTPS tests, made with OpenSSL when constructed:
// a fresh test CA and a server certificate it signs (P-256 keys, valid from
// an hour ago for a week). The CA certificate, the server certificate and its
// key are written as PEM files into a private temporary folder, removed on
// destruction. No system store trusts the CA, so a client refuses the server
// unless it is given ca_file().

#include <filesystem>
#include <string>
#include <vector>

namespace torvik::testing {

struct CertNames {
  // subjectAltName entries of the server certificate.
  std::vector<std::string> dns_names{"localhost"};
  std::vector<std::string> ip_addresses{"127.0.0.1"};
};

class TestPki {
 public:
  explicit TestPki(const CertNames& names = {});
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // PEM file of the CA certificate (what a client passes as its CA file).
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // PEM files of the server certificate and its private key.
  const std::filesystem::path& cert_file() const { return cert_file_; }
  const std::filesystem::path& key_file() const { return key_file_; }

  // Base64 SHA-256 of the server key's SubjectPublicKeyInfo, without the
  // "sha256//" prefix: the pin that matches the server.
  const std::string& server_spki_sha256() const { return server_spki_sha256_; }
  // The same for the CA key: a well-formed pin that does not match the server.
  const std::string& ca_spki_sha256() const { return ca_spki_sha256_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path ca_file_;
  std::filesystem::path cert_file_;
  std::filesystem::path key_file_;
  std::string server_spki_sha256_;
  std::string ca_spki_sha256_;
};

}  // namespace torvik::testing
