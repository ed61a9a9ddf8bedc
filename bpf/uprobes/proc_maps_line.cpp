#include "bpf/uprobes/proc_maps_line.h"

#include <cstdio>
#include <cstring>

bool ParseProcMapsLine(const char *line, ProcMapsLine *out)
{
    *out = ProcMapsLine{};
    unsigned long start = 0;
    unsigned long end = 0;
    char permissions[5] = {};
    int pathOffset = 0;
    if (sscanf(line, "%lx-%lx %4c %*x %*s %*d%n", &start, &end, permissions, &pathOffset) < 3 || pathOffset <= 0) {
        return false;
    }
    const char *path = line + pathOffset;
    while (*path == ' ' || *path == '\t') {
        ++path;
    }
    out->Start = start;
    out->End = end;
    out->Executable = permissions[2] == 'x';
    out->Path = path;
    out->PathLength = strcspn(path, "\n");
    return true;
}
