// Engine tools from trusted places only.

#define QV_TRACE_FACILITY 14

#include "visibility/containers/engine_binary.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/base/trace.h"

namespace {

bool OwnedByRootAndClosed(const struct stat &st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

} // namespace

bool IsTrustedEngineBinary(const char *path)
{
    if (path == nullptr || path[0] != '/') {
        return false;
    }
    struct stat st = {};
    // The file itself, not what a link names: links are refused.
    if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode) || !OwnedByRootAndClosed(st)) {
        return false;
    }
    std::string folder = path;
    for (;;) {
        const size_t slash = folder.find_last_of('/');
        folder.resize(slash == 0 ? 1 : slash);
        if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !OwnedByRootAndClosed(st)) {
            return false;
        }
        if (folder == "/") {
            return true;
        }
    }
}

NTSTATUS FindTrustedEngineBinary(const char *const *candidates, char *path, ULONG size)
{
    for (ULONG i = 0; candidates != nullptr && candidates[i] != nullptr; ++i) {
        struct stat st = {};
        if (stat(candidates[i], &st) != 0) {
            continue;
        }
        if (!IsTrustedEngineBinary(candidates[i])) {
            QV_TRACE(3, "Not running %s: it or a folder above it is not root's alone", candidates[i]);
            continue;
        }
        if (snprintf(path, size, "%s", candidates[i]) >= static_cast<int>(size)) {
            continue;
        }
        return STATUS_SUCCESS;
    }
    return STATUS_NOT_FOUND;
}
