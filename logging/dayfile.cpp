#include "logging/dayfile.h"

#include <cstdio>

#include "logging/daystamp.h"

namespace movra {

void ReportCannotOpen(const std::string &shownName)
{
    const std::string line = "error：can not find or create the file which named \"" + shownName + "\".\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

bool DayFile::Open(const std::string &prefix, const std::string &extension, std::time_t when,
                   const char *shownName)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stream.is_open())
        m_stream.close();
    m_name = prefix + DayStamp(when) + extension;
    m_stream.clear();
    m_stream.open(m_name, std::ios::out | std::ios::app | std::ios::binary);
    const bool open = m_stream.is_open();
    m_open.store(open, std::memory_order_release);
    if (!open)
        ReportCannotOpen(shownName ? std::string(shownName) : m_name);
    return open;
}

void DayFile::Close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open.store(false, std::memory_order_release);
    if (m_stream.is_open())
        m_stream.close();
}

void DayFile::WriteLine(const std::string &line)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stream.is_open())
        m_stream.write(line.data(), static_cast<std::streamsize>(line.size()));
}

} // namespace movra
