#pragma once
// Small state records the sensor keeps in the settings store across restarts:
// the reduced-functionality history, capture provisioning with the
// golden-sensor metadata, and the crash data. The control tool reads the same
// bytes.

#include "runtime/base/ntstatus.h"

// ---- Reduced-functionality history ("RFMHistory", newest first) ------------

struct RfmHistoryEntry {
    ULONG Valid; // always 1
    ULONG InRfm;
    ULONG Reason;
};
static_assert(sizeof(RfmHistoryEntry) == 12);
inline constexpr ULONG RFM_HISTORY_MAX_ENTRIES = 5;

// A new buffer (the settings store's tag, QV_TAG_SIMPLE_STORE) that the
// caller frees; 0xC0000225
// when the value is absent or empty.
NTSTATUS ReadRfmHistory(RfmHistoryEntry **entries, ULONG *count);
void WriteRfmHistory(ULONG inRfm, ULONG reason);
NTSTATUS GetLatestRfmHistoryEntry(ULONG *inRfm, ULONG *reason, ULONG *valid);

// ---- Capture provisioning and golden-sensor metadata -----------------------

NTSTATUS ReadCaptureProvisioning(BOOLEAN *requested);
NTSTATUS ReadProvisioningStatus(BOOLEAN *complete);
NTSTATUS ValidateGoldenConfigMetadata();
bool IsGoldenSensorProvisioned();
NTSTATUS ResetCaptureProvisioning();
NTSTATUS WriteGoldenSensorMetadata();

// ---- Crash data ("CR_BIDB" / "CR_BIDK", per boot) ---------------------------

inline constexpr ULONG CRASH_RECORD_BOOT_ID_LENGTH = 36;
inline constexpr ULONG CRASH_RECORD_LENGTH = 40;

// The running sensor's version: major, minor, third component, build.
struct SENSOR_VERSION {
    ULONG Major;
    ULONG Minor;
    ULONG Patch;
    ULONG Build;
};
const SENSOR_VERSION &GetSensorVersion();
// "major.minor.patch.build" (terminated).
const char *GetSensorVersionText();

void SensorCrashData();
void WriteSensorCrashData(ULONG mark);
void DeleteSensorCrashData();
ULONG GetSensorCrashBootState();
bool IsSensorCrashDetected();
ULONG GetVersionCrashCount();
ULONG GetPreviousCleanStopMark();

// The services the configuration manager and the enhancers use, over the
// settings store and the records above.
class ISensorStateServices;
class ICrashLoopGuardHost;
ISensorStateServices *GetSensorStateServices();
ICrashLoopGuardHost *GetSensorCrashLoopGuardHost();

// Tests: forget the process-wide crash and provisioning state.
void ResetStateRecordsForTest();
