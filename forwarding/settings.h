// The settings of config.json as the chain is made with them: each the text the file
// gives (GBK, as read), empty when the file does not give it. The program reads the
// file once at start (shell/readconfig.h); nothing changes the settings afterwards.
#pragma once

#include <string>

#include "forwarding/http/posttarget.h"

namespace movra {

struct Settings {
    std::string ip;      // "ip": the alarm host's address
    std::string port;    // "port": its port, digits
    std::string timeout; // "timeout": the connect call's limit in milliseconds, digits
    std::string url;     // "url": where alarms are posted
    // "retry": "on" keeps failed posts in outbox/ and alarms in custody; anything else
    // leaves both off.
    std::string retry;
    // The opt-in settings of posts over HTTPS: "cafile", "clientcert", "clientkey" (PEM
    // files) and "authorization" (the Authorization header's value, never written
    // anywhere).
    std::string caFile;
    std::string clientCert;
    std::string clientKey;
    std::string authorization;
};

} // namespace movra
