// movra-log: prints MovraClientDemo's day files (data log, start log, forward
// record) as UTF-8 text, one entry per line; -f follows today's data log and moves
// on to the next day's after midnight. A day file that is not there is said with the
// days there are files of that kind for.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "logging/daystamp.h"
#include "logging/retention.h"
#include "tools/log/logentry.h"

namespace {

namespace fs = std::filesystem;

constexpr auto kFollowPoll = std::chrono::milliseconds(200);

struct Options {
    fs::path directory = ".";
    std::string day; // empty: today
    const char *prefix = "data_";
    const char *extension = ".log";
    long lastEntries = -1; // -1: all
    bool follow = false;
    std::vector<std::string> files;
};

void Usage(std::FILE *to)
{
    std::fputs("usage: movra-log [-C DIR] [-d YYYYMMDD] [-s | -r] [-n N] [-f] [FILE...]\n"
               "Prints MovraClientDemo's day files as UTF-8 text, one entry per line.\n"
               "Without FILE it prints today's data log (data_YYYYMMDD.log) in DIR.\n"
               "\n"
               "  -C, --directory DIR  where the day files are (default: the working directory)\n"
               "  -d, --day YYYYMMDD   that day's file instead of today's\n"
               "  -s, --start          the start log (start_YYYYMMDD.log)\n"
               "  -r, --record         the forward record (demo_YYYYMMDD.json)\n"
               "  -n, --lines N        only the last N entries\n"
               "  -f, --follow         print entries as they are added; without FILE and -d,\n"
               "                       go on with the next day's file after midnight; a past\n"
               "                       day's file is printed and movra-log ends\n"
               "  -h, --help           show this help and exit\n"
               "-C, -d, -s and -r choose a day file; FILE names a file of its own and goes\n"
               "with none of them.\n",
               to);
}

// "20261215" when it is a day of the calendar (20261340 and 20260229 are not).
bool IsDay(const std::string &text)
{
    return movra::DayOfDayFile("data_" + text + ".log").has_value();
}

// The option that chose a kind of day file, or a day, stays set: a second one that
// says otherwise is a mistake, not a change of mind.
bool ChooseOnce(std::string &chosenBy, const std::string &value, const std::string &option, const char *what)
{
    if (!chosenBy.empty() && chosenBy != value) {
        std::fprintf(stderr, "movra-log: %s: one %s at a time\n", option.c_str(), what);
        return false;
    }
    chosenBy = value;
    return true;
}

// Returns -1 to go on, otherwise the exit status.
int ParseOptions(int argc, char **argv, Options &options)
{
    std::string kind;      // "start", "record" once -s or -r was given
    std::string dayFileBy; // the first of -C, -d, -s, -r given, for the message
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const bool dayFileOption = arg == "-C" || arg == "--directory" || arg == "-d" || arg == "--day" ||
                                   arg == "-s" || arg == "--start" || arg == "-r" || arg == "--record";
        if (dayFileOption && dayFileBy.empty())
            dayFileBy = arg;
        if (arg == "-h" || arg == "--help") {
            Usage(stdout);
            return 0;
        } else if (arg == "-f" || arg == "--follow") {
            options.follow = true;
        } else if (arg == "-s" || arg == "--start") {
            if (!ChooseOnce(kind, "start", arg + " after -r", "kind of file"))
                return 2;
            options.prefix = "start_";
            options.extension = ".log";
        } else if (arg == "-r" || arg == "--record") {
            if (!ChooseOnce(kind, "record", arg + " after -s", "kind of file"))
                return 2;
            options.prefix = "demo_";
            options.extension = ".json";
        } else if (arg == "-C" || arg == "--directory") {
            const char *dir = value();
            if (!dir) {
                std::fprintf(stderr, "movra-log: %s needs a directory\n", arg.c_str());
                return 2;
            }
            options.directory = dir;
        } else if (arg == "-d" || arg == "--day") {
            const char *day = value();
            if (!day || !IsDay(day)) {
                std::fprintf(stderr, "movra-log: %s needs a day as YYYYMMDD%s%s\n", arg.c_str(), day ? ", not " : "",
                             day ? day : "");
                return 2;
            }
            if (!ChooseOnce(options.day, day, arg + " " + day + " after -d " + options.day, "day"))
                return 2;
        } else if (arg == "-n" || arg == "--lines") {
            const char *count = value();
            char *end = nullptr;
            errno = 0;
            const long n = count ? std::strtol(count, &end, 10) : -1;
            if (!count || errno != 0 || end == count || *end != '\0' || n < 0) {
                std::fprintf(stderr, "movra-log: %s needs a number of entries\n", arg.c_str());
                return 2;
            }
            options.lastEntries = n;
        } else if (arg.size() > 1 && arg[0] == '-') {
            std::fprintf(stderr, "movra-log: unknown option %s\n", arg.c_str());
            Usage(stderr);
            return 2;
        } else {
            options.files.push_back(arg);
        }
    }
    if (!options.files.empty() && !dayFileBy.empty()) {
        std::fprintf(stderr,
                     "movra-log: FILE and %s do not go together: -C, -d, -s and -r choose a day file, FILE names "
                     "the file itself\n",
                     dayFileBy.c_str());
        return 2;
    }
    if (options.follow && options.files.size() > 1) {
        std::fputs("movra-log: -f follows one file\n", stderr);
        return 2;
    }
    return -1;
}

fs::path DayFilePath(const Options &options, const std::string &stamp)
{
    return options.directory / (std::string(options.prefix) + stamp + options.extension);
}

bool WriteOut(const std::string &text)
{
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

// Reads a growing file from where the last read ended and prints its complete
// entries; a last line without its line end waits for the next read.
class FileFollower {
public:
    explicit FileFollower(fs::path path, long lastEntries) : m_path(std::move(path)), m_lastEntries(lastEntries) {}

    const fs::path &Path() const { return m_path; }

    // False when the file cannot be read (yet) or standard output is gone.
    bool ReadNew(bool &outputGone)
    {
        std::ifstream in(m_path, std::ios::binary);
        if (!in)
            return false;
        in.seekg(0, std::ios::end);
        const std::streamoff size = in.tellg();
        if (size < m_offset) { // replaced or cut: start again from its beginning
            m_offset = 0;
            m_pending.clear();
        }
        in.seekg(m_offset);
        std::string chunk(static_cast<std::size_t>(size - m_offset), '\0');
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        chunk.resize(static_cast<std::size_t>(in.gcount()));
        m_offset += static_cast<std::streamoff>(chunk.size());
        m_pending += chunk;

        std::deque<std::string> entries;
        movra::TakeCompleteLines(m_pending, [&](std::string_view line) {
            entries.push_back(movra::ReadableEntry(line) + "\n");
            if (m_lastEntries >= 0 && entries.size() > static_cast<std::size_t>(m_lastEntries))
                entries.pop_front();
        });
        m_lastEntries = -1; // only the first read is cut to the last entries
        std::string text;
        for (const std::string &entry : entries)
            text += entry;
        outputGone = !text.empty() && !WriteOut(text);
        return true;
    }

    // What is left after the last line end, shown once the file is done with.
    bool FlushPartial()
    {
        if (m_pending.empty())
            return true;
        const std::string text = movra::ReadableEntry(m_pending) + "\n";
        m_pending.clear();
        return WriteOut(text);
    }

private:
    fs::path m_path;
    long m_lastEntries;
    std::streamoff m_offset = 0;
    std::string m_pending;
};

int PrintFiles(const Options &options, const std::vector<fs::path> &paths)
{
    int status = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (paths.size() > 1 && !WriteOut(std::string(i ? "\n" : "") + "==> " + paths[i].string() + " <==\n"))
            return 1;
        FileFollower file(paths[i], options.lastEntries);
        bool outputGone = false;
        if (!file.ReadNew(outputGone)) {
            std::fprintf(stderr, "movra-log: cannot read %s: %s\n", paths[i].c_str(), std::strerror(errno));
            status = 1;
            continue;
        }
        if (outputGone || !file.FlushPartial())
            return 1;
    }
    return status;
}

// Follows one file, or today's file when none is named: at a day change the old
// day's file is read to its end and the new day's is followed from its start.
// Runs until it is ended by a signal or standard output goes.
int Follow(const Options &options, const fs::path &named)
{
    const bool byDay = named.empty();
    std::string stamp = byDay ? movra::DayStamp(movra::Now()) : std::string();
    FileFollower file(byDay ? DayFilePath(options, stamp) : named, options.lastEntries);
    bool waitingSaid = false;
    for (;;) {
        bool outputGone = false;
        const bool read = file.ReadNew(outputGone);
        if (outputGone)
            return 1;
        if (!read && !waitingSaid) {
            std::fprintf(stderr, "movra-log: waiting for %s\n", file.Path().c_str());
            waitingSaid = true;
        }
        if (byDay) {
            const std::string today = movra::DayStamp(movra::Now());
            if (today != stamp) {
                file.ReadNew(outputGone);
                if (outputGone || !file.FlushPartial())
                    return 1;
                stamp = today;
                file = FileFollower(DayFilePath(options, stamp), -1);
                waitingSaid = false;
                if (!WriteOut("==> " + file.Path().string() + " <==\n"))
                    return 1;
                continue;
            }
        }
        std::this_thread::sleep_for(kFollowPoll);
    }
}

// "data logs" and the like, for what is said about the day files there are.
const char *KindName(const Options &options)
{
    const std::string prefix = options.prefix;
    return prefix == "start_" ? "start logs" : prefix == "demo_" ? "forward records" : "data logs";
}

// Says for which days DIR has files of the chosen kind, consecutive days as one
// range: "20261201 to 20261214, 20261216".
void SayDaysThereAre(const Options &options)
{
    std::vector<std::pair<long, std::string>> days; // day number, stamp
    const std::string prefix = options.prefix;
    const std::string extension = options.extension;
    std::error_code error;
    for (fs::directory_iterator it(options.directory, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.size() != prefix.size() + 8 + extension.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - extension.size(), extension.size(), extension) != 0)
            continue;
        if (const std::optional<long> day = movra::DayOfDayFile(name))
            days.emplace_back(*day, name.substr(prefix.size(), 8));
    }
    if (error) {
        std::fprintf(stderr, "movra-log: cannot list %s: %s\n", options.directory.c_str(), error.message().c_str());
        return;
    }
    if (days.empty()) {
        std::fprintf(stderr, "movra-log: %s holds no %s\n", options.directory.c_str(), KindName(options));
        return;
    }
    std::sort(days.begin(), days.end());
    std::string ranges;
    for (std::size_t first = 0; first < days.size();) {
        std::size_t last = first;
        while (last + 1 < days.size() && days[last + 1].first == days[last].first + 1)
            ++last;
        ranges += (ranges.empty() ? "" : ", ") + days[first].second;
        if (last != first)
            ranges += " to " + days[last].second;
        first = last + 1;
    }
    std::fprintf(stderr, "movra-log: %s holds %s of %s\n", options.directory.c_str(), KindName(options),
                 ranges.c_str());
}

// A day before today: its file is complete, as the program writes only today's.
bool IsPastDay(const std::string &day)
{
    return *movra::DayOfDayFile("data_" + day + ".log") < movra::LocalDayNumber(movra::Now());
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (const int status = ParseOptions(argc, argv, options); status >= 0)
        return status;

    std::vector<fs::path> paths;
    for (const std::string &file : options.files)
        paths.emplace_back(file);
    if (options.follow && (!paths.empty() || options.day.empty() || !IsPastDay(options.day))) {
        const bool byDay = paths.empty() && options.day.empty();
        return Follow(options, byDay ? fs::path() : paths.empty() ? DayFilePath(options, options.day) : paths.front());
    }
    if (!paths.empty())
        return PrintFiles(options, paths);
    // A day file: today's, or the chosen day's (with -f, a past day's, which is done).
    const fs::path path = DayFilePath(options, options.day.empty() ? movra::DayStamp(movra::Now()) : options.day);
    const int status = PrintFiles(options, {path});
    std::error_code error;
    if (status != 0 && !fs::exists(fs::symlink_status(path, error)) && error == std::errc::no_such_file_or_directory)
        SayDaysThereAre(options);
    return status;
}
