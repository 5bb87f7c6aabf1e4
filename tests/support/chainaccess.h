// The chain's private state and steps, for the tests that set a chain up by hand (an
// outbox of their own, a data log opened around one post, settings changed between
// posts), look inside it (custody, the latest alarm) or drive one step (a message
// handled without the library, the waiting clock's check at a given moment). The
// chain lets AlarmChainTestAccess in; nothing else may. A test that needs its
// settings only once makes its chain with them.
//
//     movratest::Inside(chain).m_outbox = std::make_unique<movra::Outbox>(...);
//     movratest::Inside(chain).DealJSONData(text);
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
        AlarmChain &chain;

        // The steps, as the library's thread, the waiting clock or the stop runs them.
        void DealJSONData(const char *text) { chain.DealJSONData(text); }
        void ReportAlarm(const char *json) { chain.ReportAlarm(json); }
        std::optional<SteadyTime> CheckWaitingAlarms(SteadyTime now) { return chain.CheckWaitingAlarms(now); }
        std::vector<CustodyAlarm> StartCustody() { return chain.StartCustody(); }
        void StopCustody() { chain.StopCustody(); }
        void ResumeAlarms(const std::vector<CustodyAlarm> &alarms) { chain.ResumeAlarms(alarms); }
        void BeginStop(std::chrono::milliseconds budget) { chain.BeginStop(budget); }
        void ForwardWaitingAtStop() { chain.ForwardWaitingAtStop(); }
    };
    static State Of(AlarmChain &chain)
    {
        return {chain.m_strUrl,   chain.m_strCaFile, chain.m_strClientCert, chain.m_strClientKey,
                chain.m_strAuthorization, chain.m_startLog, chain.m_dataLog, chain.m_dataWriter,
                chain.m_outbox,   chain.m_custody,   chain.m_poster,        chain.m_strAlarmJson,
                chain};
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
