// Command-line options of the in-process benchmarks: "--name N" pairs, the last one
// given wins, anything else is ignored.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace movrabench {

// The value after `name` in argv, at least 1; `fallback` when it is not given.
inline int PositiveOption(int argc, char **argv, const char *name, int fallback)
{
    int value = fallback;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            value = std::max(1, std::atoi(argv[i + 1]));
    return value;
}

} // namespace movrabench
