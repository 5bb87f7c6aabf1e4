// The day stamp of file names and the time line at the head of log records, both
// from one instant of the local clock.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

namespace movra {

// The current time; tests replace the clock to cross midnight on demand.
std::time_t Now();
void SetClockForTesting(std::function<std::time_t()> clock); // empty restores the real clock

// The wall clock as it read when first asked (in the program's first moments),
// moved on by the steady clock since: a step of the system clock while the
// program runs (back or forward) moves neither. Durations and the outbox's ids
// come from it, so ids never repeat nor fall out of order and an elapsed time
// never jumps; the time of day shown and logged stays Now().
std::int64_t SteadyWallMicros();
std::time_t SteadyWallNow();

// strftime in the "C" locale on the local time (so %X is HH:MM:SS whatever the
// process locale); a result that would not fit 127 bytes comes out empty.
std::string FormatLocalTime(std::time_t when, const char *format);

// "20170305" for 5 March 2017.
std::string DayStamp(std::time_t when);

// "现在时间是2017年03月05日 14:03:05" (GBK bytes).
std::string TimeLine(std::time_t when);

} // namespace movra
