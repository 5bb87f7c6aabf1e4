/*
 * Brings the alarm chain up from a configuration already read, in one fixed order of calls.
 * Configuration problems reach the status before the usability check, so they are reported even
 * when that check ends the start.
 */
#include "shell/startup.h"

#include <cstdio>

#include "logging/journalline.h"

namespace movra {

bool StartChain(AlarmChain &chain, const Config &config, const StartOptions &options)
{
    chain.OpenStartLog();
    chain.ConfigRead(config.read);
    if (!config.readableByOthers.empty()) {
        std::fprintf(stderr, "%s\n", config.readableByOthers.c_str());
        std::fflush(stderr);
    }
    chain.Status().ConfigProblems(config.problems);
    if (options.requireUsable && !config.unusable.empty()) {
        // Both ways out close the start log; this one leaves before forwarding, the library or the
        // connection is touched.
        chain.CloseStartLog();
        return false;
    }
    const ConnectionTexts texts =
        options.connectWith ? options.connectWith(config.settings)
                            : ConnectionTexts{ConnectionFieldText(config.settings.ip),
                                              ConnectionFieldText(config.settings.port),
                                              ConnectionFieldText(config.settings.timeout)};
    if (!config.retryProblem.empty())
        WriteJournal(JournalPriority::Error, config.retryProblem);
    chain.StartForwarding();
    chain.SetMessageView(options.view);
    chain.InitLibrary();
    chain.Connect(texts.ip.c_str(), texts.port.c_str(), texts.timeout.c_str());
    chain.CloseStartLog();
    // Comes last because the service notifier sends READY=1 once it sees this fact.
    chain.Status().StartupDone();
    return true;
}

} // namespace movra
