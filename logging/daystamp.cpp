/*
 * Supplies the current time and formats instants as local-time text. Now follows a clock set
 * through SetClockForTesting, while SteadyWallMicros and SteadyWallNow ignore it. DayStamp and
 * TimeLine share FormatLocalTime, which fixes the locale.
 */
#include "logging/daystamp.h"

#include <atomic>
#include <chrono>
#include <clocale>
#include <locale.h>
#include <mutex>

namespace movra {

namespace {

std::mutex g_clockMutex;
std::function<std::time_t()> g_clock;
std::atomic<bool> g_clockReplaced{false}; // g_clock is set: read it under the lock

locale_t CLocale()
{
    // Created once and kept for the process, so setlocale does not change how %X prints.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
}

} // namespace

std::time_t Now()
{
    if (!g_clockReplaced.load(std::memory_order_acquire))
        return std::time(nullptr);
    std::lock_guard<std::mutex> lock(g_clockMutex);
    // Tested again because the clock may have been cleared since the flag was read. It runs under
    // g_clockMutex, so a replacement calling Now would deadlock.
    return g_clock ? g_clock() : std::time(nullptr);
}

std::int64_t SteadyWallMicros()
{
    using namespace std::chrono;
    struct Anchor {
        std::int64_t wall = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
        steady_clock::time_point steady = steady_clock::now();
    };
    // Wall time is read only on the first call; later changes to the system clock do not move the
    // result.
    static const Anchor anchor;
    return anchor.wall + duration_cast<microseconds>(steady_clock::now() - anchor.steady).count();
}

std::time_t SteadyWallNow()
{
    return static_cast<std::time_t>(SteadyWallMicros() / 1000000);
}

void SetClockForTesting(std::function<std::time_t()> clock)
{
    std::lock_guard<std::mutex> lock(g_clockMutex);
    g_clock = std::move(clock);
    g_clockReplaced.store(static_cast<bool>(g_clock), std::memory_order_release);
}

std::string FormatLocalTime(std::time_t when, const char *format)
{
    std::tm local{};
    localtime_r(&when, &local);
    char buffer[128];
    // Returns 0 when the text does not fit in the buffer, which gives an empty string.
    const size_t length = strftime_l(buffer, sizeof buffer, format, &local, CLocale());
    return std::string(buffer, length);
}

std::string DayStamp(std::time_t when)
{
    return FormatLocalTime(when, "%Y%m%d");
}

std::string TimeLine(std::time_t when)
{
    return FormatLocalTime(when, "现在时间是%Y年%m月%d日 %X");
}

} // namespace movra
