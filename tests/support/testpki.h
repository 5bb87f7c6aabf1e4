// Certificates made inside a test: a CA of the site's own and the certificates it
// issues (a service's, a client's), written as PEM files, so HTTPS is tested against
// a real TLS stack on loopback without a file kept in the tree.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// OpenSSL's types, without its headers in every test.
typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace movratest {

struct CertificateRequest {
    std::string commonName;
    std::vector<std::string> altNames; // subjectAltName entries: "DNS:localhost", "IP:127.0.0.1"
    bool client = false;               // for a client (clientAuth) rather than a service (serverAuth)
    long validFromSeconds = -3600;     // relative to now
    long validToSeconds = 24 * 3600;   // relative to now; below zero: expired
    std::string passphrase;            // the key is written encrypted with it; empty: in the clear
};

// What a service shows: its names as subjectAltName entries ("DNS:localhost").
CertificateRequest ServiceCertificate(const std::string &commonName, const std::vector<std::string> &altNames);
// What a client shows.
CertificateRequest ClientCertificate(const std::string &commonName);

// A self-signed CA with a P-256 key, valid from an hour ago for two days.
class TestCa {
public:
    explicit TestCa(const std::string &commonName);
    ~TestCa();
    TestCa(const TestCa &) = delete;
    TestCa &operator=(const TestCa &) = delete;

    // The CA's certificate, as a "cafile" holds it.
    void WriteCertificate(const std::filesystem::path &pem) const;
    // A certificate this CA signs, with a fresh key: both written as PEM.
    void Issue(const CertificateRequest &request, const std::filesystem::path &certificatePem,
               const std::filesystem::path &keyPem) const;

private:
    EVP_PKEY *m_key = nullptr;
    X509 *m_certificate = nullptr;
};

// The usual files of one test, in `directory`: ca.pem (the site's CA), service.pem and
// service.key (for 127.0.0.1 and localhost), client.pem and client.key (a client the
// CA knows); and from a CA of nobody's: other-ca.pem, stranger.pem and stranger.key.
struct TestPki {
    explicit TestPki(const std::filesystem::path &directory);
    std::filesystem::path ca, serviceCert, serviceKey, clientCert, clientKey;
    std::filesystem::path otherCa, strangerCert, strangerKey;
    TestCa site{"Movra Site Root CA"};
    TestCa other{"Somebody Else's CA"};
};

} // namespace movratest
