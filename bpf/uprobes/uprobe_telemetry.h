#pragma once
// The uprobe manager's counters, under the telemetry controller "Uprobe":
// what it attaches, detaches, skips and fails. Called under the manager's
// lock only; failures are logged and never change the manager's results.

#include "runtime/base/telemetry_services.h"

class IObject;

inline constexpr ULONG QV_TAG_UPROBE_TELEMETRY = 1498;

// "Global Stats", by index.
enum UprobeStat : ULONG {
    UPROBE_HOST_NS_ATTACH_COUNT = 0,
    UPROBE_MOUNT_NS_ATTACH_COUNT,
    UPROBE_DETACH_WITH_NO_MAP_ENTRIES_COUNT,
    UPROBE_DETACH_SKIP_LOWER_SEQNO_COUNT,
    UPROBE_DETACH_FAIL_COUNT,
    UPROBE_ACTIVE_COUNT,
    UPROBE_UNIQUE_INODE_ATTACH_COUNT,
    UPROBE_UNTRACKED_MOUNT_NS_SKIP_ATTACH_COUNT,
    UPROBE_ATTACH_FAIL_COUNT,
    UPROBE_VALIDATE_NS_NOT_EXIST_COUNT,
    UPROBE_VALIDATE_NS_PID_REUSED_COUNT,
    UPROBE_INODE_EXCLUDED_COUNT,
    UPROBE_INODE_EXCLUDED_ALL_FEATURES_DISABLED_COUNT,
    UPROBE_SCAN_ATTACHED_INODES_COUNT,
    UPROBE_ATTACHED_WITH_OLD_CTIME,
    UPROBE_UNLOAD_PROGRAM_FAIL_COUNT,
    UPROBE_LOAD_PROGRAM_FAIL_COUNT,
    UPROBE_PROGRAM_OFFSET_CACHE_HIT,
    UPROBE_PROGRAM_OFFSET_CACHE_MISS,
    UPROBE_STATS_COUNT
};

inline constexpr ULONG UPROBE_FEATURE_COUNT = 7;
// The feature row "cdp_golang_tls".
inline constexpr ULONG UPROBE_FEATURE_GO_TLS = 0;

// The counter arrays by position.
enum UprobeTelemetryArray : ULONG {
    UprobeArrayFeatureBlocked = 0,
    UprobeArrayAttachSuccess,
    UprobeArraySymbolNotFound,
    UprobeArrayFileNotFound,
    UprobeArrayGlobalFailures,
    UprobeArrayGlobalStats,
    UprobeArrayNamespaceAttach,
    UprobeArrayCount
};

class UprobeTelemetry {
public:
    UprobeTelemetry() = default;
    ~UprobeTelemetry() { Dispose(); }
    UprobeTelemetry(const UprobeTelemetry &) = delete;
    UprobeTelemetry &operator=(const UprobeTelemetry &) = delete;

    NTSTATUS Initialize();
    void Dispose();

    void AddStat(ULONG index, LONG64 delta);
    void SetStat(ULONG index, LONG64 value);
    void UpdateFeatureAttachCount(ULONG feature, LONG64 delta, bool mountNs, ULONG totalActive);
    void RecordAttachResult(ULONG programIndex, NTSTATUS status);
    void MarkFeatureBlocked(ULONG feature);
    // Attaches "Uprobe" below the bus's controller "QVT/EventBus/".
    void AttachToEventBus(IObject *eventBus);

    // Views for diagnostics and tests: a fixed counter, or a named one (0
    // when that name was never counted).
    LONG64 GetStat(ULONG index) const;
    LONG64 GetNamespaceAttach(ULONG index) const;
    LONG64 GetNamed(UprobeTelemetryArray array, const char *name) const;
    ITelemetryController *Controller() const { return m_Controller; }

private:
    NTSTATUS CreateArray(PCWSTR name, ULONG columns, UCHAR kind, ITelemetryCounterArray **array);
    NTSTATUS CreateFixed(PCWSTR name, const char *const *names, ULONG count, ITelemetryCounterArray **array);
    NTSTATUS AddToNamed(ITelemetryCounterArray *array, const char *name, LONG64 value, bool set);

    ITelemetryController *m_Controller = nullptr;
    ITelemetryCounterArray *m_Arrays[UprobeArrayCount] = {};
};

// Feature names by id, "" past the seven.
const char *UprobeFeatureName(ULONG feature);
