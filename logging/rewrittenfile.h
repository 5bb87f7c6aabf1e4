// A file written whole again at every use, such as the day's file of the service's
// answers: opened to be written from its start but not emptied, and cut to what this
// use wrote when it is finished.
//
// Emptying a file that holds data when it is opened (fopen's "wb") makes ext4 write
// it out when it is closed, and the next emptying then waits for that write to reach
// the disk: milliseconds, on a slow disk, in the path of every alarm. What the file
// holds once it is finished is the same either way; while it is written, a reader
// may see the previous use's bytes after the new ones.
#pragma once

#include <cstdio>
#include <string>

namespace movra {

// Opens (creating it 0666 less the umask) for writing at its start; null with errno
// set when it cannot be opened.
FILE *OpenRewrittenFile(const std::string &name);

// Cuts the file (a regular one) to what was written and closes it. Returns 0, or
// the errno of the write or cut that failed.
int FinishRewrittenFile(FILE *file);

} // namespace movra
