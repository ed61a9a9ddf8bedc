#define QV_TRACE_FACILITY 6
#include "sensor/state/state_records.h"

#include <atomic>
#include <cstring>

#include "core/crash_loop_guard.h"
#include "core/enhancers/sensor_state.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/host/host_facts.h"
#include "sensor/state/backend.h"
#include "sensor/stores/settings_store.h"

#ifndef QV_SENSOR_VERSION_MAJOR
#define QV_SENSOR_VERSION_MAJOR 7
#define QV_SENSOR_VERSION_MINOR 1
#define QV_SENSOR_VERSION_PATCH 0
#define QV_SENSOR_VERSION_BUILD 1
#endif

namespace {

#define QV_STRINGIFY2(x) #x
#define QV_STRINGIFY(x) QV_STRINGIFY2(x)

constexpr SENSOR_VERSION kVersion = {QV_SENSOR_VERSION_MAJOR, QV_SENSOR_VERSION_MINOR, QV_SENSOR_VERSION_PATCH,
                                     QV_SENSOR_VERSION_BUILD};
constexpr char kVersionText[] = QV_STRINGIFY(QV_SENSOR_VERSION_MAJOR) "." QV_STRINGIFY(
    QV_SENSOR_VERSION_MINOR) "." QV_STRINGIFY(QV_SENSOR_VERSION_PATCH) "." QV_STRINGIFY(QV_SENSOR_VERSION_BUILD);

std::atomic<bool> g_GoldenProvisioned{false};

// Crash state of this process.
char g_BootIdText[CRASH_RECORD_BOOT_ID_LENGTH] = {};
bool g_BootIdKnown = false;
std::atomic<ULONG> g_CrashBootState{CRASH_BOOT_STATE_UNKNOWN};
std::atomic<ULONG> g_PreviousMark{0};
std::atomic<ULONG> g_CrashCount{0};

// Each build keeps its own crash record.
const UNICODE_STRING *CrashRecordKey()
{
    return GetRunningSensorBuild() == SENSOR_BUILD_BPF ? &SettingsKey::CrashRecordBpf : &SettingsKey::CrashRecordKm;
}

// A u32 value; false when absent, unreadable or of another size.
bool ReadStoreUlong(PCUNICODE_STRING name, ULONG *value, NTSTATUS *status)
{
    ULONG data = 0;
    ULONG length = sizeof(data);
    *status = SimpleStoreRead(name, &data, &length);
    if (!NT_SUCCESS(*status) || length != sizeof(data)) {
        return false;
    }
    *value = data;
    return true;
}

NTSTATUS DeleteAbsentIsFine(PCUNICODE_STRING name)
{
    const NTSTATUS status = SimpleStoreDelete(name);
    return status == STATUS_NOT_FOUND ? STATUS_SUCCESS : status;
}

} // namespace

// ---- Reduced-functionality history -------------------------------------------

NTSTATUS ReadRfmHistory(RfmHistoryEntry **entries, ULONG *count)
{
    *entries = nullptr;
    *count = 0;
    ULONG length = 0;
    UCHAR probe = 0;
    NTSTATUS status = SimpleStoreRead(&SettingsKey::RfmHistory, &probe, &length);
    if (status == STATUS_NOT_FOUND || (NT_SUCCESS(status) && length == 0)) {
        return STATUS_NOT_FOUND;
    }
    if (!NT_SUCCESS(status) && status != STATUS_BUFFER_TOO_SMALL) {
        return status;
    }
    auto *buffer = static_cast<RfmHistoryEntry *>(ExAllocatePoolWithTag(1, length, QV_TAG_SIMPLE_STORE));
    if (buffer == nullptr) {
        QvTrace(TRACE_LEVEL_ERROR, 7, nullptr, nullptr, 0, "Could not allocate RFM-history buffer");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = SimpleStoreRead(&SettingsKey::RfmHistory, buffer, &length);
    if (!NT_SUCCESS(status)) {
        QvTrace(TRACE_LEVEL_ERROR, 7, nullptr, nullptr, 0, "Could not read RFM history");
        ExFreePoolWithTag(buffer, QV_TAG_SIMPLE_STORE);
        return status;
    }
    *entries = buffer;
    *count = length / sizeof(RfmHistoryEntry);
    return STATUS_SUCCESS;
}

void WriteRfmHistory(ULONG inRfm, ULONG reason)
{
    RfmHistoryEntry value[RFM_HISTORY_MAX_ENTRIES] = {};
    value[0] = {1, inRfm, reason};
    ULONG total = 1;
    RfmHistoryEntry *stored = nullptr;
    ULONG count = 0;
    if (NT_SUCCESS(ReadRfmHistory(&stored, &count))) {
        const ULONG keep = count < RFM_HISTORY_MAX_ENTRIES - 1 ? count : RFM_HISTORY_MAX_ENTRIES - 1;
        memcpy(&value[1], stored, keep * sizeof(RfmHistoryEntry));
        total += keep;
        ExFreePoolWithTag(stored, QV_TAG_SIMPLE_STORE);
    }
    const NTSTATUS status =
        SimpleStoreWrite(&SettingsKey::RfmHistory, value, static_cast<ULONG>(total * sizeof(RfmHistoryEntry)));
    if (!NT_SUCCESS(status)) {
        QvTrace(TRACE_LEVEL_ERROR, 2, nullptr, nullptr, 0, "Unable to set RFM history on the simple store: %!STATUS!",
                status);
    }
}

NTSTATUS GetLatestRfmHistoryEntry(ULONG *inRfm, ULONG *reason, ULONG *valid)
{
    RfmHistoryEntry *entries = nullptr;
    ULONG count = 0;
    const NTSTATUS status = ReadRfmHistory(&entries, &count);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (count == 0) {
        ExFreePoolWithTag(entries, QV_TAG_SIMPLE_STORE);
        return STATUS_NOT_FOUND;
    }
    *inRfm = entries[0].InRfm;
    *reason = entries[0].Reason;
    *valid = entries[0].Valid;
    ExFreePoolWithTag(entries, QV_TAG_SIMPLE_STORE);
    return STATUS_SUCCESS;
}

// ---- Capture provisioning -----------------------------------------------------

NTSTATUS ReadCaptureProvisioning(BOOLEAN *requested)
{
    ULONG value = 0;
    ULONG length = sizeof(value);
    const NTSTATUS status = SimpleStoreRead(&SettingsKey::CaptureProvisioningState, &value, &length);
    if (status == STATUS_NOT_FOUND) {
        *requested = FALSE;
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        QvTrace(TRACE_LEVEL_ERROR, 11, nullptr, nullptr, 0,
                "Failed to read capture provisioning option for store: %!STATUS!", status);
        return status;
    }
    *requested = value != 0 ? TRUE : FALSE;
    return STATUS_SUCCESS;
}

NTSTATUS ReadProvisioningStatus(BOOLEAN *complete)
{
    ULONG value = 0;
    ULONG length = sizeof(value);
    const NTSTATUS status = SimpleStoreRead(&SettingsKey::CaptureProvisioningComplete, &value, &length);
    if (status == STATUS_NOT_FOUND) {
        *complete = FALSE;
        return status;
    }
    if (!NT_SUCCESS(status)) {
        QvTrace(TRACE_LEVEL_ERROR, 11, nullptr, nullptr, 0, "%s: %!STATUS!",
                "Unable to read provisioning status from store", status);
        return status;
    }
    *complete = value != 0 ? TRUE : FALSE;
    return STATUS_SUCCESS;
}

NTSTATUS ValidateGoldenConfigMetadata()
{
    BOOLEAN complete = FALSE;
    if (NT_SUCCESS(ReadProvisioningStatus(&complete)) && complete) {
        g_GoldenProvisioned.store(true);
    }
    return STATUS_SUCCESS;
}

bool IsGoldenSensorProvisioned() { return g_GoldenProvisioned.load(); }

NTSTATUS ResetCaptureProvisioning()
{
    const ULONG zero = 0;
    NTSTATUS status = SimpleStoreWrite(&SettingsKey::CaptureProvisioningComplete, &zero, sizeof(zero));
    if (!NT_SUCCESS(status)) {
        QvTrace(TRACE_LEVEL_ERROR, 11, nullptr, nullptr, 0,
                "Could not write capture provisioning configured \"%d\" to config file: %!STATUS!", 0, status);
        return status;
    }
    static const struct {
        const UNICODE_STRING *Key;
        const char *Message;
    } kGolden[] = {
        {&SettingsKey::GoldenCustomerId, "Could not delete Golden Sensor CID from config file: %!STATUS!"},
        {&SettingsKey::GoldenVersion, "Could not delete Golden Sensor Version from config file: %!STATUS!"},
        {&SettingsKey::GoldenArchitecture, "Could not delete Golden Sensor Architecture from config file: %!STATUS!"},
    };
    for (const auto &entry : kGolden) {
        status = DeleteAbsentIsFine(entry.Key);
        if (!NT_SUCCESS(status)) {
            QvTrace(TRACE_LEVEL_ERROR, 11, nullptr, nullptr, 0, entry.Message, status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS WriteGoldenSensorMetadata()
{
    bool failed = false;
    UCHAR customerId[16] = {};
    ULONG length = sizeof(customerId);
    NTSTATUS status = SimpleStoreRead(&SettingsKey::CustomerId, customerId, &length);
    if (!NT_SUCCESS(status)) {
        QvTrace(TRACE_LEVEL_ERROR, 11, nullptr, nullptr, 0, "Failed to read cid from store: %!STATUS!", status);
        failed = true;
    } else {
        status = SimpleStoreWrite(&SettingsKey::GoldenCustomerId, customerId, sizeof(customerId));
        if (!NT_SUCCESS(status)) {
            QvTrace(TRACE_LEVEL_ERROR, 11, nullptr, nullptr, 0, "Failed to write cid into store: %!STATUS!", status);
            failed = true;
        }
    }
    memset(customerId, 0, sizeof(customerId));

    status = SimpleStoreWrite(&SettingsKey::GoldenVersion, kVersionText, static_cast<ULONG>(strlen(kVersionText)));
    if (!NT_SUCCESS(status)) {
        QvTrace(TRACE_LEVEL_ERROR, 11, nullptr, nullptr, 0, "Failed to write version into store: %!STATUS!", status);
        failed = true;
    }
    const ULONG architecture = 1;
    status = SimpleStoreWrite(&SettingsKey::GoldenArchitecture, &architecture, sizeof(architecture));
    if (!NT_SUCCESS(status)) {
        QvTrace(TRACE_LEVEL_ERROR, 11, nullptr, nullptr, 0, "Failed to write architecture into store: %!STATUS!",
                status);
        failed = true;
    }
    return failed ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

// ---- Crash data -------------------------------------------------------------------

const SENSOR_VERSION &GetSensorVersion() { return kVersion; }
const char *GetSensorVersionText() { return kVersionText; }

void SensorCrashData()
{
    ULONG count = 0;
    NTSTATUS status;
    if (!ReadStoreUlong(&SettingsKey::CurrentVersionCrashes, &count, &status)) {
        count = 0;
    }
    SENSOR_VERSION previous = kVersion;
    ULONG length = sizeof(previous);
    status = SimpleStoreRead(&SettingsKey::PreviousSensorVersion, &previous, &length);
    if (!NT_SUCCESS(status) || length != sizeof(previous)) {
        previous = kVersion;
    }
    if (!NT_SUCCESS(SimpleStoreWrite(&SettingsKey::PreviousSensorVersion, &kVersion, sizeof(kVersion)))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to write Previous Sensor Version.");
    }
    if (memcmp(&previous, &kVersion, sizeof(kVersion)) != 0) {
        count = 0;
    }

    char path[256];
    if (!NT_SUCCESS(QvHostFactsPath("/proc/sys/kernel/random/boot_id", path, sizeof(path))) ||
        !NT_SUCCESS(ReadUuidFile(path, g_BootIdText))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to Read Boot ID when initializing sensor crash data");
        return;
    }
    g_BootIdKnown = true;

    const UNICODE_STRING *key = CrashRecordKey();
    UCHAR record[CRASH_RECORD_LENGTH] = {};
    length = sizeof(record);
    status = SimpleStoreRead(key, record, &length);
    ULONG state = CRASH_BOOT_STATE_UNKNOWN;
    ULONG mark = 0;
    if (NT_SUCCESS(status) && length != CRASH_RECORD_BOOT_ID_LENGTH && length != CRASH_RECORD_LENGTH) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected length for Sensor Crash Data: %u", length);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get crash data for key %wZ from SimpleStore: %!STATUS!", key,
                 STATUS_UNSUCCESSFUL);
    } else if (!NT_SUCCESS(status)) {
        if (status == STATUS_BUFFER_TOO_SMALL) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected length for Sensor Crash Data: %u", length);
            status = STATUS_UNSUCCESSFUL;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get crash data for key %wZ from SimpleStore: %!STATUS!", key, status);
        state = status == STATUS_NOT_FOUND ? CRASH_BOOT_STATE_CLEAN : CRASH_BOOT_STATE_UNKNOWN;
    } else {
        state = memcmp(record, g_BootIdText, CRASH_RECORD_BOOT_ID_LENGTH) == 0 ? CRASH_BOOT_STATE_SAME_BOOT
                                                                               : CRASH_BOOT_STATE_AFTER_REBOOT;
        if (length == CRASH_RECORD_LENGTH) {
            memcpy(&mark, record + CRASH_RECORD_BOOT_ID_LENGTH, sizeof(mark));
        }
    }
    g_CrashBootState.store(state);
    g_PreviousMark.store(mark);
    WriteSensorCrashData(0);

    if (state == CRASH_BOOT_STATE_AFTER_REBOOT || state == CRASH_BOOT_STATE_SAME_BOOT) {
        count++;
    }
    g_CrashCount.store(count);
    if (!NT_SUCCESS(SimpleStoreWrite(&SettingsKey::CurrentVersionCrashes, &count, sizeof(count)))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to write Sensor Version Crash Count.");
    }
}

void WriteSensorCrashData(ULONG mark)
{
    if (!g_BootIdKnown) {
        return;
    }
    UCHAR record[CRASH_RECORD_LENGTH];
    memcpy(record, g_BootIdText, CRASH_RECORD_BOOT_ID_LENGTH);
    memcpy(record + CRASH_RECORD_BOOT_ID_LENGTH, &mark, sizeof(mark));
    const UNICODE_STRING *key = CrashRecordKey();
    const NTSTATUS status = SimpleStoreWrite(key, record, sizeof(record));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to write crash data for key %wZ to SimpleStore: %!STATUS!", key, status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to write crash data to store: %!STATUS!", status);
    }
}

void DeleteSensorCrashData()
{
    const UNICODE_STRING *key = CrashRecordKey();
    const NTSTATUS status = SimpleStoreDelete(key);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to remove Sensor Crash Boot ID Data for key %wZ from SimpleStore: %!STATUS!",
                 key, status);
    }
    g_CrashCount.store(0);
    g_CrashBootState.store(CRASH_BOOT_STATE_UNKNOWN);
}

ULONG GetSensorCrashBootState() { return g_CrashBootState.load(); }
bool IsSensorCrashDetected()
{
    const ULONG state = g_CrashBootState.load();
    return state == CRASH_BOOT_STATE_AFTER_REBOOT || state == CRASH_BOOT_STATE_SAME_BOOT;
}
ULONG GetVersionCrashCount() { return g_CrashCount.load(); }
ULONG GetPreviousCleanStopMark() { return g_PreviousMark.load(); }

void ResetStateRecordsForTest()
{
    g_GoldenProvisioned.store(false);
    g_BootIdKnown = false;
    g_CrashBootState.store(CRASH_BOOT_STATE_UNKNOWN);
    g_PreviousMark.store(0);
    g_CrashCount.store(0);
}

// ---- Services lent to core -----------------------------------------------------

namespace {

class StoreSensorStateServices final : public ISensorStateServices {
public:
    NTSTATUS ReadCaptureProvisioning(BOOLEAN *requested) override { return ::ReadCaptureProvisioning(requested); }
    NTSTATUS SimpleStoreWrite(PCUNICODE_STRING name, const void *data, ULONG length) override
    {
        return ::SimpleStoreWrite(name, data, length);
    }
    NTSTATUS WriteGoldenSensorMetadata() override { return ::WriteGoldenSensorMetadata(); }
    BOOLEAN IsGoldenSensorProvisioned() override { return ::IsGoldenSensorProvisioned() ? TRUE : FALSE; }
    // The eBPF loader that probes the helper is not built yet.
    bool IsForEachMapElemSupported() override { return false; }
};

class StoreCrashLoopGuardHost final : public ICrashLoopGuardHost {
public:
    NTSTATUS SimpleStoreRead(PCUNICODE_STRING name, void *buffer, ULONG *length) override
    {
        return ::SimpleStoreRead(name, buffer, length);
    }
    NTSTATUS SimpleStoreWrite(PCUNICODE_STRING name, const void *data, ULONG length) override
    {
        return ::SimpleStoreWrite(name, data, length);
    }
    ULONG GetSensorCrashBootState() override { return ::GetSensorCrashBootState(); }
};

StoreSensorStateServices g_StateServices;
StoreCrashLoopGuardHost g_GuardHost;

} // namespace

ISensorStateServices *GetSensorStateServices() { return &g_StateServices; }
ICrashLoopGuardHost *GetSensorCrashLoopGuardHost() { return &g_GuardHost; }
