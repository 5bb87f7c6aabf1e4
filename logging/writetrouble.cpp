/*
 * Reports write failures by episode: one journal line when a kind of file can no longer be
 * written, and one when it can again, with the number of lines lost. For hands out one record per
 * prefix and extension. Failed opens an episode, further Failed and Dropped calls add to its
 * count, and Succeeded closes it. One registry mutex guards the records and the observer, while an
 * atomic flag lets Succeeded return without locking when no episode is open.
 */
#include "logging/writetrouble.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <unistd.h>

#include "logging/journalline.h"

namespace movra {

struct WriteTroubleRegistry {
    // Guards the map, every record in it and the observer. Taken under a day file's
    // lock; the observer (the status board) and journal lines are told under it.
    std::mutex mutex;
    // Records are never erased, so the references For returns stay valid.
    std::map<std::string, std::unique_ptr<WriteTrouble>> kinds;
    WriteTrouble::Observer observer;

    // Runs with the mutex held, so an observer must not call back into WriteTrouble.
    void Tell(const std::string &kind, const std::string &problem)
    {
        if (observer)
            observer(kind, problem);
    }

    static WriteTroubleRegistry &Instance()
    {
        // Never destroyed: a library thread may still log while the process exits.
        static auto *registry = new WriteTroubleRegistry;
        return *registry;
    }
};

namespace {

void Say(JournalPriority priority, const std::string &text)
{
    WriteJournal(priority, std::string(program_invocation_short_name) + ": " + text);
}

// English whatever the locale, so the line stays plain UTF-8.
std::string ErrorText(int error)
{
    // Null for an error number the C library does not know.
    const char *text = strerrordesc_np(error);
    return text ? text : "error " + std::to_string(error);
}

std::string WorkingDirectory()
{
    // Given a null buffer, glibc allocates one, which free must release; the result is null on
    // failure, such as a deleted directory.
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    return cwd ? cwd.get() : "the working directory";
}

} // namespace

WriteTrouble &WriteTrouble::For(const std::string &prefix, const std::string &extension, const char *unit)
{
    WriteTroubleRegistry &registry = WriteTroubleRegistry::Instance();
    std::lock_guard<std::mutex> lock(registry.mutex);
    const std::string name = prefix + '*' + extension;
    // A first use creates an empty slot here, filled below; later calls get the same record, and
    // their unit is ignored.
    std::unique_ptr<WriteTrouble> &kind = registry.kinds[name];
    if (!kind)
        kind.reset(new WriteTrouble(name, unit));
    return *kind;
}

void WriteTrouble::Failed(const std::string &fileName, int error, std::size_t linesLost)
{
    WriteTroubleRegistry &registry = WriteTroubleRegistry::Instance();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // Counted before the test, so the lines of the failure that opens the episode are included.
    m_lost += linesLost;
    if (m_failing)
        return;
    m_failing = true;
    m_failingSeen.store(true, std::memory_order_release);
    Say(JournalPriority::Error, "cannot write " + fileName + " in " + WorkingDirectory() + ": " + ErrorText(error) + "; its " + m_unit +
        "s are lost until it can be written again");
    registry.Tell(m_kind, fileName + ": " + ErrorText(error));
}

void WriteTrouble::Dropped(std::size_t lines)
{
    std::lock_guard<std::mutex> lock(WriteTroubleRegistry::Instance().mutex);
    // Lines dropped outside an episode are not counted, so they cannot swell the next one's total.
    if (m_failing)
        m_lost += lines;
}

void WriteTrouble::Succeeded(const std::string &fileName)
{
    // The usual path, without the lock. A success that just misses a new failure does no harm: the
    // next one closes the episode.
    if (!m_failingSeen.load(std::memory_order_acquire))
        return;
    WriteTroubleRegistry &registry = WriteTroubleRegistry::Instance();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // Another thread may have closed the episode between the flag's test and the lock; without
    // this the line would appear twice.
    if (!m_failing)
        return;
    Say(JournalPriority::Info, fileName + " is written again; " + std::to_string(m_lost) + " " + m_unit + (m_lost == 1 ? " was" : "s were") +
        " lost");
    m_failing = false;
    m_failingSeen.store(false, std::memory_order_release);
    m_lost = 0;
    // The empty problem tells the observer that this kind's trouble is over.
    registry.Tell(m_kind, std::string());
}

void WriteTrouble::SetObserver(Observer observer)
{
    WriteTroubleRegistry &registry = WriteTroubleRegistry::Instance();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // An episode already open is not replayed to a new observer.
    registry.observer = std::move(observer);
}

bool WriteTrouble::InEpisode() const
{
    std::lock_guard<std::mutex> lock(WriteTroubleRegistry::Instance().mutex);
    return m_failing;
}

} // namespace movra
