// The chain's private state, for the tests that set a chain up by hand (an outbox of
// their own, a data log opened around one post, settings changed between posts) or
// look inside it (custody, the latest alarm). The chain lets AlarmChainTestAccess
// in; nothing else may. A test that needs its settings only once makes its chain
// with them.
//
//     movratest::Inside(chain).m_outbox = std::make_unique<movra::Outbox>(...);
#pragma once

#include <memory>
#include <string>

#include "forwarding/alarmchain.h"

namespace movra {

struct AlarmChainTestAccess {
    struct State {
        std::string &m_strUrl;
        std::string &m_strCaFile;
        std::string &m_strClientCert;
        std::string &m_strClientKey;
        std::string &m_strAuthorization;
        DayFile &m_startLog;
        DayFile &m_dataLog;
        LogLineWriter &m_dataWriter;
        std::unique_ptr<Outbox> &m_outbox;
        std::unique_ptr<Custody> &m_custody;
        std::unique_ptr<Poster> &m_poster;
        const std::string &m_strAlarmJson;
    };
    static State Of(AlarmChain &chain)
    {
        return {chain.m_strUrl,   chain.m_strCaFile, chain.m_strClientCert, chain.m_strClientKey,
                chain.m_strAuthorization, chain.m_startLog, chain.m_dataLog, chain.m_dataWriter,
                chain.m_outbox,   chain.m_custody,   chain.m_poster,        chain.m_strAlarmJson};
    }
};

} // namespace movra

namespace movratest {

inline movra::AlarmChainTestAccess::State Inside(movra::AlarmChain &chain)
{
    return movra::AlarmChainTestAccess::Of(chain);
}

// The settings of a chain that only posts: to `url`, nothing else configured.
inline movra::Settings PostingTo(const std::string &url)
{
    movra::Settings settings;
    settings.url = url;
    return settings;
}

} // namespace movratest
