#pragma once
// One line of /proc/<pid>/maps: "start-end perms offset dev inode   path".

#include <cstddef>

struct ProcMapsLine {
    unsigned long Start = 0;
    unsigned long End = 0;
    bool Executable = false; // the third permission letter is 'x'
    const char *Path = nullptr; // inside the parsed line, after the blanks
    size_t PathLength = 0;      // up to the line feed or the end
};

// Parses a NUL-terminated line. False when the address range, the
// permissions, the offset, the device or the inode is missing; a line
// without a path gives an empty one.
bool ParseProcMapsLine(const char *line, ProcMapsLine *out);
