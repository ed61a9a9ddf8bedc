#pragma once
// One scan of one inventory source on the scan worker: the owner's ruleset
// through the interpreter into the source's store, announced by a batch
// trigger. Every failure ends in a result code in the store and a trigger
// of type 4 (ScanFailure), so the cloud learns of it too.

#include "inventory/actors/scan_manager.h"

class IEventBus;

namespace VCI {

inline constexpr NTSTATUS STATUS_VCI_RULESET_CHANGED_REPORT = QV_NTSTATUS(0xE012003F);
inline constexpr NTSTATUS STATUS_VCI_INVENTORY_REPORT = QV_NTSTATUS(0xE01400CD);

// Result codes a scan leaves in its store.
enum : ULONG {
    VCI_SCAN_RESULT_FAILED = 1,
    VCI_SCAN_RESULT_NO_CHANNEL_FILE = 2,
    VCI_SCAN_RESULT_BAD_RULESET = 3,
    VCI_SCAN_RESULT_INTERPRETER = 8,
    VCI_SCAN_RESULT_RULESET_CHANGED = 10,
    VCI_SCAN_RESULT_NO_RULESET = 11,
};

inline constexpr ULONG VCI_BATCH_SCAN_FAILURE = 4;

void RunInventoryScan(ScanManager &manager);

// Runs once when the scan ends, on every path: a failed scan (other than a
// stopping bus) records its result code and throws a ScanFailure trigger.
class ScanFailureReporter {
public:
    ScanFailureReporter(const NTSTATUS &status, const ScanManager &manager, const ULONG &resultCode, IEventBus *bus,
                        IEntityStateStores &stores)
        : m_Status(status), m_Manager(manager), m_ResultCode(resultCode), m_Bus(bus), m_Stores(stores)
    {
    }
    ~ScanFailureReporter() { Report(); }
    ScanFailureReporter(const ScanFailureReporter &) = delete;
    ScanFailureReporter &operator=(const ScanFailureReporter &) = delete;

    void Report() noexcept;

private:
    void RecordFailure();

    const NTSTATUS &m_Status;
    const ScanManager &m_Manager;
    const ULONG &m_ResultCode;
    IEventBus *m_Bus;
    IEntityStateStores &m_Stores;
    bool m_Done = false;
};

} // namespace VCI
