// Trouble writing a kind of day-named file (full disk, unwritable directory): said
// once on standard error when it starts, and once more with the count of lines lost
// when a line of that kind is written again; an observer (the status line) is told
// when an episode starts and ends. Standard error gets UTF-8 text; the
// standard-output line for a file that cannot be opened is separate and unchanged.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>

namespace movra {

// Process-wide, one record per kind of file (prefix and extension, so a new day's
// file continues the episode of the day before). Any thread; a lock of its own
// guards every record.
class WriteTrouble {
public:
    // The kind of file named by prefix and extension, e.g. "data_" and ".log". `unit`
    // names what such a file holds in the reports ("line", "answer"); the first call
    // for a kind sets it.
    static WriteTrouble &For(const std::string &prefix, const std::string &extension, const char *unit = "line");

    // Writing or opening `fileName` failed with `error` (an errno value) and `linesLost`
    // units meant for it are gone. The first failure of an episode is reported.
    void Failed(const std::string &fileName, int error, std::size_t linesLost);
    // A unit meant for a file of this kind was dropped because it could not be opened;
    // counted only during an episode.
    void Dropped(std::size_t lines = 1);
    // Units of this kind reached a file: ends an episode, reporting the units lost.
    void Succeeded(const std::string &fileName);

    bool InEpisode() const;

    // Told when an episode of a kind starts, with the file and why it cannot be written
    // ("data_20170305.log: No space left on device"), and when it ends, with an empty
    // problem. `kind` names the kind of file: "data_*.log".
    using Observer = std::function<void(const std::string &kind, const std::string &problem)>;
    // Any thread; nullptr for none. The observer is called under the records' lock, so
    // once this returns the one it replaced is never called again; it must not call
    // into WriteTrouble.
    static void SetObserver(Observer observer);

private:
    WriteTrouble(std::string kind, const char *unit) : m_kind(std::move(kind)), m_unit(unit) {}
    friend struct WriteTroubleRegistry;

    const std::string m_kind;
    const std::string m_unit;

    bool m_failing = false;
    // m_failing as last set, read without the lock: the many writes that succeed
    // outside any episode end at once.
    std::atomic<bool> m_failingSeen{false};
    unsigned long long m_lost = 0;
};

} // namespace movra
