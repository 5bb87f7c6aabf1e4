/*
 * Makes X.509 certificates in memory with OpenSSL and writes them and their keys as PEM files.
 * NewCertificate fills in the key, serial number, dates and subject; its caller then sets the
 * issuer's name, adds the extensions and signs last, because the signature covers all the rest. A
 * TestCa keeps one key and its self-signed certificate and signs what Issue makes. TestPki holds
 * two unrelated CAs, so a test can present a certificate that the first one did not sign. A step
 * that fails inside Made or Check aborts the process.
 */
#include "support/testpki.h"

#include <atomic>
#include <cstdlib>
#include <cstdio>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace movratest {

namespace {

// A test cannot go on without its certificates.
template <typename T> T *Made(T *made, const char *what)
{
    if (!made) {
        std::fprintf(stderr, "testpki: %s failed\n", what);
        std::abort();
    }
    return made;
}

// Success is anything above 0 rather than exactly 1, because X509_sign returns the signature's
// length in bytes; 0 and negative results both abort.
void Check(int result, const char *what)
{
    if (result <= 0) {
        std::fprintf(stderr, "testpki: %s failed\n", what);
        std::abort();
    }
}

EVP_PKEY *NewKey()
{
    return Made(EVP_EC_gen("P-256"), "EVP_EC_gen");
}

// The context names issuer and subject so that OpenSSL can work out values such as "hash", from
// the certificate's own public key, and "keyid", from the issuer's subject key identifier. So the
// CA must carry that identifier before Issue asks for "keyid".
void AddExtension(X509 *certificate, X509 *issuer, int nid, const std::string &value)
{
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION *extension = Made(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()), "an extension");
    Check(X509_add_ext(certificate, extension, -1), "X509_add_ext");
    // X509_add_ext put a copy into the certificate, so this one is still owned here.
    X509_EXTENSION_free(extension);
}

// A certificate for `key` named `commonName`, valid between the two offsets from now;
// its issuer's name and extensions come later.
X509 *NewCertificate(EVP_PKEY *key, const std::string &commonName, long from, long to)
{
    // One counter for all CAs of the process, atomic so that threads do not draw the same number.
    static std::atomic<long> serial{1};
    X509 *certificate = Made(X509_new(), "X509_new");
    // The field counts from 0, so 2 means version 3, the version that allows extensions.
    Check(X509_set_version(certificate, 2), "X509_set_version");
    Check(ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++), "the serial number");
    Made(X509_gmtime_adj(X509_getm_notBefore(certificate), from), "notBefore");
    Made(X509_gmtime_adj(X509_getm_notAfter(certificate), to), "notAfter");
    Check(X509_set_pubkey(certificate, key), "X509_set_pubkey");
    X509_NAME *name = X509_get_subject_name(certificate);
    Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char *>(commonName.c_str()), -1, -1, 0),
          "the common name");
    return certificate;
}

void WritePem(const std::filesystem::path &path, X509 *certificate)
{
    BIO *file = Made(BIO_new_file(path.c_str(), "w"), "opening a PEM file");
    Check(PEM_write_bio_X509(file, certificate), "PEM_write_bio_X509");
    BIO_free(file);
}

void WritePem(const std::filesystem::path &path, EVP_PKEY *key, const std::string &passphrase)
{
    BIO *file = Made(BIO_new_file(path.c_str(), "w"), "opening a PEM file");
    // A null cipher writes the key in the clear; otherwise it is encrypted with AES-128-CBC under
    // the passphrase.
    Check(PEM_write_bio_PrivateKey(file, key, passphrase.empty() ? nullptr : EVP_aes_128_cbc(),
                                   reinterpret_cast<const unsigned char *>(passphrase.data()),
                                   static_cast<int>(passphrase.size()), nullptr, nullptr),
          "PEM_write_bio_PrivateKey");
    BIO_free(file);
}

} // namespace

CertificateRequest ServiceCertificate(const std::string &commonName, const std::vector<std::string> &altNames)
{
    CertificateRequest request;
    request.commonName = commonName;
    request.altNames = altNames;
    return request;
}

CertificateRequest ClientCertificate(const std::string &commonName)
{
    CertificateRequest request;
    request.commonName = commonName;
    request.client = true;
    return request;
}

TestCa::TestCa(const std::string &commonName) : m_key(NewKey())
{
    m_certificate = NewCertificate(m_key, commonName, -3600, 2 * 24 * 3600);
    // Issuer and subject are the same name, which makes this a self-signed root.
    Check(X509_set_issuer_name(m_certificate, X509_get_subject_name(m_certificate)), "the issuer's name");
    AddExtension(m_certificate, m_certificate, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(m_certificate, m_certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(m_certificate, m_certificate, NID_subject_key_identifier, "hash");
    Check(X509_sign(m_certificate, m_key, EVP_sha256()), "signing the CA");
}

TestCa::~TestCa()
{
    X509_free(m_certificate);
    EVP_PKEY_free(m_key);
}

void TestCa::WriteCertificate(const std::filesystem::path &pem) const
{
    WritePem(pem, m_certificate);
}

void TestCa::Issue(const CertificateRequest &request, const std::filesystem::path &certificatePem,
                   const std::filesystem::path &keyPem) const
{
    EVP_PKEY *key = NewKey();
    X509 *certificate = NewCertificate(key, request.commonName, request.validFromSeconds, request.validToSeconds);
    Check(X509_set_issuer_name(certificate, X509_get_subject_name(m_certificate)), "the issuer's name");
    AddExtension(certificate, m_certificate, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(certificate, m_certificate, NID_key_usage, "critical,digitalSignature,keyAgreement");
    AddExtension(certificate, m_certificate, NID_ext_key_usage, request.client ? "clientAuth" : "serverAuth");
    AddExtension(certificate, m_certificate, NID_authority_key_identifier, "keyid");
    if (!request.altNames.empty()) {
        std::string names;
        for (const std::string &name : request.altNames)
            names += (names.empty() ? "" : ",") + name;
        AddExtension(certificate, m_certificate, NID_subject_alt_name, names);
    }
    // Signed with the CA's key, not with the certificate's own.
    Check(X509_sign(certificate, m_key, EVP_sha256()), "signing a certificate");
    WritePem(certificatePem, certificate);
    WritePem(keyPem, key, request.passphrase);
    X509_free(certificate);
    EVP_PKEY_free(key);
}

TestPki::TestPki(const std::filesystem::path &directory)
    : ca(directory / "ca.pem"), serviceCert(directory / "service.pem"), serviceKey(directory / "service.key"),
      clientCert(directory / "client.pem"), clientKey(directory / "client.key"), otherCa(directory / "other-ca.pem"),
      strangerCert(directory / "stranger.pem"), strangerKey(directory / "stranger.key")
{
    // Both CAs are already built by their member initialisers; the directory has to exist before
    // the first file is opened, since BIO_new_file does not create it.
    std::filesystem::create_directories(directory);
    site.WriteCertificate(ca);
    site.Issue(ServiceCertificate("127.0.0.1", {"IP:127.0.0.1", "DNS:localhost"}), serviceCert, serviceKey);
    site.Issue(ClientCertificate("alarm-forwarder"), clientCert, clientKey);
    other.WriteCertificate(otherCa);
    other.Issue(ClientCertificate("stranger"), strangerCert, strangerKey);
}

} // namespace movratest
