// What the benchmarks read about another process from /proc: fields of its status,
// its CPU time, its private and proportional memory, the files it has mapped. Each
// call reads the file afresh; a process that has ended reads as "unknown" (-1 or
// empty), never as zero cost.
#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <sys/types.h>
#include <unistd.h>

namespace movrabench {

// One "Name:  value" field of a /proc file, as a number (kB for the memory fields);
// -1 when the file or the field is missing.
inline long ProcField(const std::string &file, const char *field)
{
    std::ifstream in(file);
    const std::string key = std::string(field) + ":";
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0)
            return std::atol(line.c_str() + key.size());
    return -1;
}

// A field of /proc/PID/status: "VmHWM", "VmRSS" (kB), "Threads".
inline long StatusField(pid_t pid, const char *field)
{
    return ProcField("/proc/" + std::to_string(pid) + "/status", field);
}

// User plus system CPU time of the whole process (every thread, living or ended) in
// clock ticks, from /proc/PID/stat; -1 when unreadable.
inline long long CpuTicks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold spaces; the fields count from after it.
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    long long utime = -1;
    long long stime = -1;
    // Field 3 is the state, right after the name; utime is field 14, stime field 15.
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14)
            utime = std::atoll(field.c_str());
        else if (number == 15)
            stime = std::atoll(field.c_str());
    }
    return utime < 0 || stime < 0 ? -1 : utime + stime;
}

inline double SecondsPerTick()
{
    return 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Memory that is the process's alone (Private_Clean + Private_Dirty) and its
// proportional share (Pss), in kB, from /proc/PID/smaps_rollup; -1 when unreadable.
struct SharedAndPrivate {
    long privateKb = -1;
    long pssKb = -1;
};

inline SharedAndPrivate ReadSmapsRollup(pid_t pid)
{
    const std::string file = "/proc/" + std::to_string(pid) + "/smaps_rollup";
    const long clean = ProcField(file, "Private_Clean");
    const long dirty = ProcField(file, "Private_Dirty");
    SharedAndPrivate memory;
    memory.pssKb = ProcField(file, "Pss");
    memory.privateKb = clean < 0 || dirty < 0 ? -1 : clean + dirty;
    return memory;
}

// Resident memory (the Rss lines of /proc/PID/smaps, kB) per mapped file, added up
// over the file's mappings; "[heap]", "[stack]" and the like by their names, and
// every anonymous mapping together as "[anonymous]". Empty when unreadable.
inline std::map<std::string, long> ResidentByMapping(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::map<std::string, long> resident;
    std::string name;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Rss:", 0) == 0) {
            resident[name] += std::atol(line.c_str() + 4);
            continue;
        }
        // A mapping's first line: "start-end perms offset dev inode [path]"; the
        // field lines that follow start with a name and a colon.
        const auto dash = line.find('-');
        const auto space = line.find(' ');
        if (dash == std::string::npos || space == std::string::npos || dash > space || line[space - 1] == ':')
            continue;
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode;
        fields >> range >> perms >> offset >> device >> inode;
        std::getline(fields >> std::ws, name);
        if (name.empty())
            name = "[anonymous]";
    }
    return resident;
}

// The files mapped into the process (libraries, fonts, the program), each path once.
inline std::set<std::string> MappedFiles(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::set<std::string> files;
    for (std::string line; std::getline(in, line);) {
        const auto path = line.find('/');
        if (path != std::string::npos)
            files.insert(line.substr(path));
    }
    return files;
}

} // namespace movrabench
