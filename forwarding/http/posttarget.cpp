/*
 * Carries a target's TLS and Authorization settings into a libcurl transfer and turns a
 * certificate failure into a Chinese sentence with a remedy. SetTlsOptions and AppendAuthorization
 * act before the transfer. CertificateProblem acts after it on the same handle and error buffer,
 * sorting first by result code, then by OpenSSL's verify result or the error text. TlsFilesStamp
 * stands apart: Outbox::Deliver compares its value between retries to decide on a new connection.
 * Nothing here keeps state between calls.
 */
#include "forwarding/http/posttarget.h"

#include <sys/stat.h>

#include <strings.h>

#include "platform/gbk.h"

namespace movra {

namespace {

// OpenSSL's verify results (X509_V_ERR_*) that libcurl passes on as
// CURLINFO_SSL_VERIFYRESULT; the values are the same in every OpenSSL release.
constexpr long kUnableToGetIssuerCert = 2;
constexpr long kCertNotYetValid = 9;
constexpr long kCertHasExpired = 10;
constexpr long kDepthZeroSelfSigned = 18;
constexpr long kSelfSignedInChain = 19;
constexpr long kUnableToGetIssuerLocally = 20;
constexpr long kUnableToVerifyLeafSignature = 21;
constexpr long kHostnameMismatch = 62;
constexpr long kIpAddressMismatch = 64;

bool Contains(const std::string &text, const char *part)
{
    return text.find(part) != std::string::npos;
}

bool IsHttps(const std::string &url)
{
    return url.size() >= 8 && strncasecmp(url.c_str(), "https://", 8) == 0;
}

// "host:port" of the URL, without a scheme, user name, password, path or query (a
// token in the URL stays out of the status line).
std::string ServiceAddress(const std::string &url)
{
    const std::size_t schemeEnd = url.find("://");
    // With scheme https, start is 8. From "u:p@host:8443/in" the cut at the slash leaves
    // "u:p@host:8443", and erasing through the '@' leaves "host:8443".
    const std::size_t start = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    const std::size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The last '@' is sought, so a password that itself contains one is removed whole.
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos)
        authority.erase(0, at + 1);
    return GbkToUtf8(authority);
}

std::string Named(const char *key, const std::string &file)
{
    return std::string(u8"“") + key + u8"” " + GbkToUtf8(file);
}

// The TLS alerts a service sends when it wants a client certificate or does not take
// the one it got (OpenSSL's texts, as libcurl's error buffer holds them).
bool ClientCertificateAlert(const std::string &detail)
{
    for (const char *alert : {"alert certificate required", "alert bad certificate", "alert unknown ca",
                              "alert certificate expired", "alert certificate unknown", "alert certificate revoked",
                              "alert unsupported certificate", "alert access denied", "alert handshake failure"})
        if (Contains(detail, alert))
            return true;
    return false;
}

std::string ServerCertificateProblem(const CurlLibrary &lib, CURL *curl, const PostTarget &target,
                                     const std::string &service, const std::string &detail)
{
    // Stays 0 if libcurl has no value to give, which leads to the general sentence unless the text
    // names the host.
    long verify = 0;
    lib.easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &verify);
    // libcurl checks the host name itself and then leaves the verify result alone.
    if (verify == kHostnameMismatch || verify == kIpAddressMismatch || Contains(detail, "target host name"))
        return u8"服务 " + service + u8" 的证书不是为这个主机名签发的（wrong host：" + detail +
               u8"）：请在 “url” 中使用证书上的主机名";
    switch (verify) {
    // The code does not tell whether the service's certificate or a CA above it ran out, so the
    // sentence names both. The CA file is suggested only when one is configured.
    case kCertHasExpired:
        return u8"服务 " + service + u8" 的证书或签发它的 CA 证书已过期（expired：" + detail +
               u8"）：请服务方更换证书" +
               (target.caFile.empty() ? std::string() : u8"，或在 " + Named("cafile", target.caFile) + u8" 中换上新的 CA 证书");
    case kCertNotYetValid:
        return u8"服务 " + service + u8" 的证书尚未生效（not yet valid：" + detail + u8"）：请检查本机的时钟";
    // These five share one meaning for the user: the chain does not end at a trusted CA. The
    // remedy depends on whether a CA file is set: add the CA to it, or name one.
    case kUnableToGetIssuerCert:
    case kDepthZeroSelfSigned:
    case kSelfSignedInChain:
    case kUnableToGetIssuerLocally:
    case kUnableToVerifyLeafSignature:
        if (!target.caFile.empty())
            return u8"服务 " + service + u8" 的证书不是 " + Named("cafile", target.caFile) + u8" 里的 CA 签发的（unknown CA：" +
                   detail + u8"）：请把签发它的 CA 证书放进这个文件";
        return u8"服务 " + service + u8" 的证书由未知的 CA 签发（unknown CA：" + detail +
               u8"）：请在 config.json 中用 “cafile” 指定签发它的 CA 证书（PEM 文件）";
    default:
        return u8"服务 " + service + u8" 的证书未通过验证（" + detail + u8"）";
    }
}

} // namespace

bool AuthorizationSendable(const std::string &authorization)
{
    // Bytes from 0x80 up pass. The cast matters where char is signed: 0xE4 would be negative there
    // and be refused as below 0x20. An empty value passes too, so AppendAuthorization tests for
    // that itself.
    for (const char c : authorization) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F)
            return false;
    }
    return true;
}

curl_slist *AppendAuthorization(const CurlLibrary &lib, curl_slist *headers, const PostTarget &target)
{
    if (target.authorization.empty() || !AuthorizationSendable(target.authorization))
        return headers;
    // libcurl copies the string, so the temporary may die here. A null list gets its first node,
    // so the caller must go on with the returned pointer.
    return lib.slist_append(headers, ("Authorization: " + target.authorization).c_str());
}

void SetTlsOptions(const CurlLibrary &lib, CURL *curl, const PostTarget &target, char *errorBuffer)
{
    if (!target.caFile.empty()) {
        lib.easy_setopt(curl, CURLOPT_CAINFO, target.caFile.c_str());
        // Only the CAs of that file: the system's CA directory is not searched as well.
        lib.easy_setopt(curl, CURLOPT_CAPATH, static_cast<const char *>(nullptr));
    }
    if (!target.clientCert.empty()) {
        lib.easy_setopt(curl, CURLOPT_SSLCERT, target.clientCert.c_str());
        if (!target.clientKey.empty())
            lib.easy_setopt(curl, CURLOPT_SSLKEY, target.clientKey.c_str());
        // Without a passphrase of its own OpenSSL would ask for one on the terminal.
        lib.easy_setopt(curl, CURLOPT_KEYPASSWD, "");
    }
    if (IsHttps(target.url))
        lib.easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L); // libcurl before 7.87 has no cache and ignores it
    // Unlike the string options, the buffer is not copied and must outlive the transfer. It is
    // emptied first because CertificateProblem takes an empty buffer to mean no detail and uses
    // libcurl's general text instead.
    if (IsHttps(target.url) && errorBuffer) {
        errorBuffer[0] = '\0';
        lib.easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    }
}

std::string TlsFilesStamp(const PostTarget &target)
{
    std::string stamp;
    for (const std::string *file : {&target.caFile, &target.clientCert, &target.clientKey}) {
        if (file->empty())
            continue;
        struct stat info {};
        // A file that cannot be examined still leaves a mark, so its disappearance and its return
        // each change the stamp.
        if (::stat(file->c_str(), &info) != 0) {
            stamp += "-;";
            continue;
        }
        // The change time catches a rewrite that keeps the size and restores the modification
        // time.
        stamp += std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" + std::to_string(info.st_size) +
                 ":" + std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + ":" +
                 std::to_string(info.st_ctim.tv_sec) + "." + std::to_string(info.st_ctim.tv_nsec) + ";";
    }
    return stamp;
}

std::string CertificateProblem(const CurlLibrary &lib, CURL *curl, CURLcode result, const PostTarget &target,
                               const char *errorBuffer)
{
    if (result == CURLE_OK)
        return std::string();
    const std::string detail =
        errorBuffer && errorBuffer[0] != '\0' ? GbkToUtf8(errorBuffer) : std::string(lib.easy_strerror(result));
    const std::string service = ServiceAddress(target.url);
    switch (result) {
    case CURLE_PEER_FAILED_VERIFICATION:
        return ServerCertificateProblem(lib, curl, target, service, detail);
    case CURLE_SSL_CACERT_BADFILE:
        if (!target.caFile.empty())
            return Named("cafile", target.caFile) + u8" 用不了（" + detail + u8"）：请指定一个可读的 PEM 格式 CA 证书文件";
        return u8"本机的 CA 证书用不了（" + detail + u8"）：请在 config.json 中用 “cafile” 指定 CA 证书（PEM 文件）";
    case CURLE_SSL_CERTPROBLEM:
        // libcurl reports certificate and key trouble under the same code, so only the text tells
        // them apart. With no key file set, the key was looked for in the certificate's file, and
        // that file is named.
        if (Contains(detail, "private key")) {
            if (target.clientKey.empty())
                return Named("clientcert", target.clientCert) + u8" 里没有可用的私钥（" + detail +
                       u8"）：请用 “clientkey” 指定私钥文件";
            return Named("clientkey", target.clientKey) + u8" 用不了（" + detail +
                   u8"）：私钥应为不带口令的 PEM 文件，并与 “clientcert” 的证书配对";
        }
        return Named("clientcert", target.clientCert) + u8" 用不了（" + detail + u8"）：请指定可读的 PEM 格式客户端证书";
    // Under TLS 1.3 the client may finish its handshake before the service judges its certificate,
    // so the refusal can surface as a send or receive error. Those codes also cover plain network
    // trouble: a connection reset carries no alert text and gives an empty result.
    case CURLE_SSL_CLIENTCERT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        if (result != CURLE_SSL_CLIENTCERT && !ClientCertificateAlert(detail))
            return std::string();
        if (target.clientCert.empty())
            return u8"服务 " + service + u8" 要求客户端证书（" + detail +
                   u8"）：请在 config.json 中用 “clientcert” 和 “clientkey” 指定";
        return u8"服务 " + service + u8" 不接受 " + Named("clientcert", target.clientCert) + u8" 的证书（" + detail +
               u8"）：请确认它由服务信任的 CA 签发且未过期";
    // Timeouts, refused connections and the like end here. Outbox::Deliver then leaves its
    // certificate callback uncalled, since such a failure says nothing about certificates.
    default:
        return std::string();
    }
}

} // namespace movra
