#pragma once
// The application inventory's package records: one installed package as a
// package tool reported it, the records one provider produced in one
// enumeration, and an enumeration's result over all providers.

#include "inventory/interpreter/vci_types.h"
#include "runtime/base/ntstatus.h"

namespace VCI {

// Pool tag indexes of the application inventory's containers.
enum : ULONG {
    QV_TAG_EIA_ENTRY = 850,
    QV_TAG_EIA_REQUEST = 851,
    QV_TAG_EIA_PROVIDER_LIST = 856,
    QV_TAG_EIA_WATCH = 858,
    QV_TAG_EIA_DIFF = 859,
    QV_TAG_EIA_DIFF_NODE = 860,
    QV_TAG_EIA_DIFF_ENTRY = 861,
};

inline constexpr ULONG PACKAGE_PROVIDER_RPM = 1;
inline constexpr ULONG PACKAGE_PROVIDER_DPKG = 2;

// A provider's run read every line and the tool exited with 0.
inline constexpr NTSTATUS STATUS_EIA_COMPLETE = STATUS_NO_MORE_FILES;
// One more record (an iterator's per-record result).
inline constexpr NTSTATUS STATUS_EIA_MORE_RECORDS = QV_NTSTATUS(0x105);
// A line is malformed or too long.
inline constexpr NTSTATUS STATUS_EIA_BAD_LINE = QV_NTSTATUS(0xC000090B);
// A line was skipped (dpkg: not installed) or needs more data.
inline constexpr NTSTATUS STATUS_EIA_SKIPPED = STATUS_NOT_FOUND;
// The tool exited with a code other than 0.
inline constexpr NTSTATUS STATUS_EIA_TOOL_FAILED = QV_NTSTATUS(0xC0150026);
// A request would keep more records than its maximum.
inline constexpr NTSTATUS STATUS_EIA_TOO_MANY_RECORDS = QV_NTSTATUS(0xC000042B);
// No sandbox for the tool: the run is refused.
inline constexpr NTSTATUS STATUS_EIA_NO_SANDBOX = STATUS_APP_INIT_FAILURE;

// Seconds since 1970 to 100-nanosecond units since 1601.
inline constexpr LONG64 EIA_EPOCH_DIFFERENCE_100NS = 116444736000000000ll;

struct EiaEntry {
    VciWString Name;
    VciWString Version;
    VciWString Architecture;
    VciWString Source;
    VciWString Vendor;
    VciWString IdentificationData;
    // Seconds since 1970 from a provider; 100-ns units since 1601 once the
    // record is in a list.
    LONG64 InstallTime = 0;
    bool InstallTimePresent = false;

    bool operator==(const EiaEntry &other) const = default;
};

using EiaEntryList = VciVector<EiaEntry>;

struct ProviderEntryList {
    EiaEntryList Records{PoolTagAllocator<EiaEntry>(QV_TAG_EIA_ENTRY)};
    NTSTATUS Status = STATUS_EIA_COMPLETE;
    ULONG ProviderId = 0;
    int ExitCode = 0;
    NTSTATUS CompletionStatus = STATUS_SUCCESS;

    ULONG Count() const { return static_cast<ULONG>(Records.size()); }
};

// Lists in the order they were inserted at the head: the newest first.
struct EnumerationResult {
    VciVector<ProviderEntryList> Lists{PoolTagAllocator<ProviderEntryList>(QV_TAG_EIA_PROVIDER_LIST)};
    ULONG Total = 0;

    void InsertAtHead(ProviderEntryList &&list)
    {
        Total += list.Count();
        Lists.insert(Lists.begin(), std::move(list));
    }
};

} // namespace VCI
