// movra-service: the chain without a window, for systemd units and alarm-receiving
// centres that run one instance per host. The same start log, config.json, library
// calls, data log, forward record, posts, journal lines and notifications as the
// window program; no list is kept, and no widget, GUI, font or X library is loaded
// (it links Qt Core only, for its event loop).
//
// `MovraClientDemo --headless` runs this program.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <QCoreApplication>

#include "forwarding/alarmchain.h"
#include "logging/journalline.h"
#include "logging/retention.h"
#include "logging/writetrouble.h"
#include "platform/terminationsignals.h"
#include "shell/commandline.h"
#include "shell/journal.h"
#include "shell/metrics.h"
#include "shell/readconfig.h"
#include "shell/servicenotify.h"
#include "shell/startup.h"

namespace {

// systemd sets one of these in every service it starts.
bool StartedBySystemd()
{
    for (const char *name : {"NOTIFY_SOCKET", "INVOCATION_ID"}) {
        const char *value = std::getenv(name);
        if (value && *value)
            return true;
    }
    return false;
}

// The working directory as whoever started the program names it. Under systemd
// that is the unit's state directory: with DynamicUser= /var/lib/NAME is a link to
// /var/lib/private/NAME, which is where the working directory resolves, so the name
// systemd gives in STATE_DIRECTORY (a list separated by colons) is said when it is
// this directory, or else PWD when that is.
std::string WorkingDirectoryAsNamed()
{
    const std::string resolved = movra::WorkingDirectory();
    struct stat here {};
    if (!StartedBySystemd() || ::stat(".", &here) != 0)
        return resolved;
    std::vector<std::string> names;
    if (const char *states = std::getenv("STATE_DIRECTORY")) {
        std::string list = states;
        for (std::size_t from = 0; from <= list.size();) {
            const std::size_t colon = std::min(list.find(':', from), list.size());
            names.push_back(list.substr(from, colon - from));
            from = colon + 1;
        }
    }
    if (const char *pwd = std::getenv("PWD"))
        names.emplace_back(pwd);
    for (const std::string &name : names) {
        struct stat named {};
        if (!name.empty() && name.front() == '/' && ::stat(name.c_str(), &named) == 0 && named.st_dev == here.st_dev &&
            named.st_ino == here.st_ino)
            return name;
    }
    return resolved;
}

// The exit status of a service whose configuration gives it nothing to do: EX_CONFIG
// of sysexits.h, which the units keep systemd from restarting on.
constexpr int kConfigUnusable = 78;

// --check-config FILE: every mistake on standard output, then a line that sums up.
int CheckConfig(const std::string &file)
{
    const std::vector<std::string> lines = movra::CheckConfigFile(file);
    for (const std::string &text : lines)
        std::printf("%s\n", text.c_str());
    if (lines.empty())
        std::printf("%s: no mistakes\n", file.c_str());
    else
        std::printf("%s: %zu %s\n", file.c_str(), lines.size(), lines.size() == 1 ? "mistake" : "mistakes");
    return lines.empty() ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    std::optional<int> ended;
    const movra::CommandLine line = movra::ReadCommandLine(argc, argv, ended);
    if (ended)
        return *ended;
    if (line.checkConfig)
        return CheckConfig(line.checkConfigFile);
    // A service has no terminal to press Ctrl-C in.
    std::fprintf(stderr, "%s: running without a window in %s; %s ends it\n", argv[0], WorkingDirectoryAsNamed().c_str(),
                 StartedBySystemd() ? "SIGTERM" : "SIGTERM or Ctrl-C");

    int qtArgc = 1; // the options above are ours, not Qt's
    QCoreApplication application(qtArgc, argv);
    // SIGTERM and SIGINT end the event loop; the chain then stops as the window's
    // close box stops it.
    movra::OnTerminationSignals(&application, [] { QCoreApplication::quit(); });
    movra::DayFileRetention retention(line.keepDays); // stopped when the program ends
    retention.Start();

    const movra::Config config = movra::ReadConfig();
    movra::AlarmChain chain(config.settings);
    {
        // Both tell about the chain's run and go before it: the library has stopped
        // calling by the time they are removed.
        const movra::StderrJournal journal(chain.Status());
        const movra::ServiceNotifier notifier(chain.Status(), chain.Handling());
        movra::WriteTrouble::SetObserver([&chain](const std::string &kind, const std::string &problem) {
            chain.Status().WriteProblem(kind, problem);
        });

        // The window connects with what its fields show; so does the service.
        movra::StartOptions start;
        start.requireUsable = line.requireConfig;
        if (!movra::StartChain(chain, config, start)) {
            movra::WriteJournal(movra::JournalPriority::Error,
                                std::string(argv[0]) + ": " + config.unusable + ": nothing to do, so it ends (status " +
                                    std::to_string(kConfigUnusable) + "); fix the file (" + argv[0] +
                                    " --check-config FILE says every mistake) and start it again");
            movra::WriteTrouble::SetObserver(nullptr);
            return kConfigUnusable;
        }
        // Asked for: the metrics endpoint, once the board holds the start's facts.
        movra::MetricsEndpoint metrics(chain.Status());
        if (!line.metrics.empty()) {
            const std::string problem = metrics.Start(line.metrics);
            if (problem.empty())
                movra::WriteJournal(movra::JournalPriority::Info,
                                    std::string(argv[0]) + ": metrics for Prometheus at " + metrics.Url());
            else
                movra::WriteJournal(movra::JournalPriority::Error,
                                    std::string(argv[0]) + ": no metrics for Prometheus: " + problem);
        }

        QCoreApplication::exec();
        chain.Stop();
        movra::WriteTrouble::SetObserver(nullptr);
    }
    return 0;
}
