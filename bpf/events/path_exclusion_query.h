#pragma once
// IFilePathExclusionQuery (interface 37700): whether a path is excluded from
// monitoring. The eBPF sensor asks it of the path exclusions (class 0x44D)
// above it, which implement it.

#include "core/object.h"
#include "runtime/text/strings.h"

inline constexpr ULONG IID_IFilePathExclusionQuery = 37700;

class IFilePathExclusionQuery : public virtual IObject {
public:
    virtual NTSTATUS IsPathExcluded(PCUNICODE_STRING path, bool *excluded) = 0;
    virtual NTSTATUS IsPathExcludedUtf8(const char *path, ULONG length, bool *excluded) = 0;
    virtual NTSTATUS IsProcessPathExcludedUtf8(const char *path, ULONG length, bool *excluded) = 0;
    // value (optional) receives the automaton's match value, 0 without one.
    virtual NTSTATUS GetPathExclusionUtf8(const char *path, ULONG length, ULONG64 *value) = 0;
    virtual NTSTATUS ReservedQuery1() = 0;
    virtual NTSTATUS ReservedQuery2() = 0;

protected:
    ~IFilePathExclusionQuery() = default;
};
