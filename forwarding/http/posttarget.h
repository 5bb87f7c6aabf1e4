// Where and how alarms are posted: the service's URL and the opt-in TLS and
// Authorization settings of config.json ("cafile", "clientcert", "clientkey",
// "authorization"). First posts and retries set the same options from it, and
// without those members every option of a post is as it always was.
//
// The Authorization value and the contents of the key file are never written
// anywhere: not to a log, the journal, the status line nor the response file.
#pragma once

#include <string>
#include <utility>

#include "forwarding/http/curllibrary.h"

namespace movra {

struct PostTarget {
    PostTarget() = default;
    // A plain URL: the CAs libcurl trusts by default, no client certificate, no
    // Authorization header. Implicit, so a URL is all a caller without these settings names.
    PostTarget(std::string serviceUrl) : url(std::move(serviceUrl)) {} // NOLINT(google-explicit-constructor)
    PostTarget(const char *serviceUrl) : url(serviceUrl) {}            // NOLINT(google-explicit-constructor)

    std::string url;
    std::string caFile;        // PEM file of the CAs the service's certificate must chain to; empty: libcurl's
    std::string clientCert;    // PEM client certificate (mutual TLS); empty: none
    std::string clientKey;     // its private key (PEM, no passphrase); empty: in clientCert's file, if any
    std::string authorization; // the value of the Authorization header; empty: no header
};

// Whether `authorization` can go out as one header line: no line break and no other
// control character. A value that cannot is not sent (it is said at start).
bool AuthorizationSendable(const std::string &authorization);

// Appends "Authorization: <value>" to a post's header list when the target has a
// sendable value; the list otherwise stays as it is.
curl_slist *AppendAuthorization(const CurlLibrary &lib, curl_slist *headers, const PostTarget &target);

// The TLS options the target asks for, on a transfer that has all its others:
// CURLOPT_CAINFO (and no CA directory besides) with a CA file, CURLOPT_SSLCERT and
// CURLOPT_SSLKEY with a client certificate (and an empty passphrase, so an
// encrypted key fails instead of asking on a terminal). For an https URL also the
// error buffer of CURL_ERROR_SIZE bytes that CertificateProblem reads; an http
// post gets no option at all from here.
// An https post also gets no CA cache (CURLOPT_CA_CACHE_TIMEOUT 0): the CAs are read
// afresh for every new connection, so a CA file replaced on disk counts from the
// next connection on.
void SetTlsOptions(const CurlLibrary &lib, CURL *curl, const PostTarget &target, char *errorBuffer);

// What the files the target names ("cafile", "clientcert", "clientkey") are now:
// device, inode, size and change time of each, as stat gives them through links.
// A new value means one was replaced or changed; empty without such files.
std::string TlsFilesStamp(const PostTarget &target);

// After a transfer that failed with `result`: a plain UTF-8 sentence naming what is
// wrong with a certificate (the service's: expired, not for this host, from an
// unknown CA; or a file of the target's: which one and why) and how to mend it;
// empty when the failure is not about certificates. Reads the transfer's verify
// result and the error buffer SetTlsOptions gave it; call before cleaning it up.
std::string CertificateProblem(const CurlLibrary &lib, CURL *curl, CURLcode result, const PostTarget &target,
                               const char *errorBuffer);

} // namespace movra
