#pragma once
// The settings store "sarnelstore": small named values in one fixed-size file
// that every program of the system shares, locked per operation and synced on
// every change.

#include "runtime/base/ntstatus.h"
#include "runtime/base/settings_reader.h"
#include "runtime/base/trace.h"

// File layout: slot 0 is the header (u16 version), slots 1..28 hold one record
// each {u16 name length, 22 name bytes, u16 data length, 256 data bytes}; the
// last 14 bytes are unused. All integers are little-endian.
inline constexpr ULONG SIMPLE_STORE_FILE_SIZE = 8192;
inline constexpr ULONG SIMPLE_STORE_SLOT_SIZE = 282;
inline constexpr ULONG SIMPLE_STORE_SLOT_COUNT = 29; // header slot included
inline constexpr ULONG SIMPLE_STORE_RECORD_COUNT = SIMPLE_STORE_SLOT_COUNT - 1;
inline constexpr ULONG SIMPLE_STORE_MAX_NAME = 22; // bytes: 11 UTF-16 units
inline constexpr ULONG SIMPLE_STORE_MAX_DATA = 256;
inline constexpr USHORT SIMPLE_STORE_VERSION = 2;

inline constexpr ULONG SIMPLE_STORE_NAME_LENGTH_OFFSET = 0;
inline constexpr ULONG SIMPLE_STORE_NAME_OFFSET = 2;
inline constexpr ULONG SIMPLE_STORE_DATA_LENGTH_OFFSET = 24;
inline constexpr ULONG SIMPLE_STORE_DATA_OFFSET = 26;
static_assert(SIMPLE_STORE_DATA_OFFSET + SIMPLE_STORE_MAX_DATA == SIMPLE_STORE_SLOT_SIZE);
static_assert(SIMPLE_STORE_SLOT_COUNT * SIMPLE_STORE_SLOT_SIZE + 14 == SIMPLE_STORE_FILE_SIZE);

// Pool tag index of the in-memory image of the file.
inline constexpr ULONG QV_TAG_SIMPLE_STORE = 631;

// Opens (creating with mode 0600 when missing), checks and, when its size or
// content is wrong, recreates the store file empty. Already open: success.
NTSTATUS SimpleStoreInitialize();
// Closes the file and frees the image; nothing when the store is not open.
void SimpleStoreClose();

// Copies the named value into Buffer (*Length bytes in; the value's size out).
// STATUS_NOT_FOUND (length unchanged), STATUS_BUFFER_TOO_SMALL (the first
// *Length bytes copied, the full size out), STATUS_INVALID_PARAMETER_1 for a
// malformed name, STATUS_DATA_ERROR for a damaged file.
NTSTATUS SimpleStoreRead(PCUNICODE_STRING Name, void *Buffer, ULONG *Length);
// Replaces or adds the named value (0..256 bytes) and syncs the file.
// STATUS_INVALID_PARAMETER_1 bad name, STATUS_INVALID_PARAMETER_2 too long,
// STATUS_INSUFFICIENT_RESOURCES when every record slot is taken.
NTSTATUS SimpleStoreWrite(PCUNICODE_STRING Name, const void *Data, ULONG Length);
// Removes every record of that name and syncs the file; STATUS_NOT_FOUND when
// there is none. A malformed name cannot be stored, so it answers success.
NTSTATUS SimpleStoreDelete(PCUNICODE_STRING Name);

// All three: STATUS_INVALID_HANDLE while the store is not open,
// STATUS_INVALID_PARAMETER for a null length, buffer or data pointer that is
// needed.

// True when the name can be stored: even length of at most 22 bytes.
bool ValidateSimpleStoreName(PCUNICODE_STRING Name);

// The store as the runtime reads it, for start-up to install
// (QvInstallSettingsReader(GetSimpleStoreSettingsReader())).
ISettingsReader *GetSimpleStoreSettingsReader();

// Every key the programs of the system use, with the form of its value.
namespace SettingsKey {
inline constexpr UNICODE_STRING AgentFlags = RTL_CONSTANT_STRING(u"AFLAGS");       // u32 bit mask
inline constexpr UNICODE_STRING TraceLevel = RTL_CONSTANT_STRING(u"TRACE");        // text, no terminator
inline constexpr UNICODE_STRING LogFileMaxMiB = RTL_CONSTANT_STRING(u"LogMaxMiB");  // u32 MiB, 0 default
inline constexpr UNICODE_STRING LogFileKeep = RTL_CONSTANT_STRING(u"LogKeep");      // u32 rotated files
inline constexpr UNICODE_STRING SensorBackend = RTL_CONSTANT_STRING(u"SenBackend"); // u32: 0 auto, 1 km, 2 eBPF
inline constexpr UNICODE_STRING RestrictedKmOverride = RTL_CONSTANT_STRING(u"ResKMOvrd"); // u32
inline constexpr UNICODE_STRING FuzzyKernelMatch = RTL_CONSTANT_STRING(u"FKM");         // u32
inline constexpr UNICODE_STRING CustomerId = RTL_CONSTANT_STRING(u"CU");                // 16 bytes, secret
inline constexpr UNICODE_STRING AgentId = RTL_CONSTANT_STRING(u"AG");                   // 16 bytes, secret
inline constexpr UNICODE_STRING LinkedAgentId = RTL_CONSTANT_STRING(u"LNKAG");          // 16 bytes
inline constexpr UNICODE_STRING ProvisioningToken = RTL_CONSTANT_STRING(u"PT");         // 8 bytes, secret
inline constexpr UNICODE_STRING CloudId = RTL_CONSTANT_STRING(u"CI");                   // u32
inline constexpr UNICODE_STRING CloudSelectionTimeLimit = RTL_CONSTANT_STRING(u"CUTM"); // u64 seconds
inline constexpr UNICODE_STRING LinkResendLimit = RTL_CONSTANT_STRING(u"LinkRsndMax"); // u32 sendings
inline constexpr UNICODE_STRING LinkResendAge = RTL_CONSTANT_STRING(u"LinkRsndAge");   // u64 seconds
inline constexpr UNICODE_STRING LinkKeepAliveIdle = RTL_CONSTANT_STRING(u"LinkKAIdle");      // u32 seconds
inline constexpr UNICODE_STRING LinkKeepAliveInterval = RTL_CONSTANT_STRING(u"LinkKAIntvl"); // u32 seconds
inline constexpr UNICODE_STRING LinkKeepAliveCount = RTL_CONSTANT_STRING(u"LinkKACount");    // u32 probes
inline constexpr UNICODE_STRING AddressFamilyPreference = RTL_CONSTANT_STRING(u"PCPT"); // u32: 0, 4, 6
inline constexpr UNICODE_STRING ProxyDisabled = RTL_CONSTANT_STRING(u"DP");             // u32
inline constexpr UNICODE_STRING ProxyHost = RTL_CONSTANT_STRING(u"APH");                // text
inline constexpr UNICODE_STRING ProxyPort = RTL_CONSTANT_STRING(u"APP");                // text, up to 5
inline constexpr UNICODE_STRING GroupTags = RTL_CONSTANT_STRING(u"GroupTags");          // text, up to 256
inline constexpr UNICODE_STRING K8sClusterId = RTL_CONSTANT_STRING(u"K8SCLUSTRID");     // 36 + NUL
inline constexpr UNICODE_STRING K8sNodeUid = RTL_CONSTANT_STRING(u"K8SNODEUID");        // 36 + NUL
inline constexpr UNICODE_STRING BillingType = RTL_CONSTANT_STRING(u"BT");               // u32
inline constexpr UNICODE_STRING MetadataQuery = RTL_CONSTANT_STRING(u"IMQF");           // u32 bit mask
inline constexpr UNICODE_STRING HostFirewallState = RTL_CONSTANT_STRING(u"HBFW");       // u32
inline constexpr UNICODE_STRING DisableCloudUpdates = RTL_CONSTANT_STRING(u"DCU");      // u8
inline constexpr UNICODE_STRING LargeFileCompression = RTL_CONSTANT_STRING(u"LFOComp"); // u32
inline constexpr UNICODE_STRING DisableCrashLoopProtection = RTL_CONSTANT_STRING(u"DisableCLP"); // u8
inline constexpr UNICODE_STRING PanicTimes = RTL_CONSTANT_STRING(u"PanicTSB");          // 6 x u64
inline constexpr UNICODE_STRING CrashTimes = RTL_CONSTANT_STRING(u"CrashTSB");          // 6 x u64
inline constexpr UNICODE_STRING BpfBlocklistFile = RTL_CONSTANT_STRING(u"BPF_CF");      // text + NUL, up to 64
inline constexpr UNICODE_STRING CaptureProvisioningState = RTL_CONSTANT_STRING(u"CProvState"); // u32
inline constexpr UNICODE_STRING CaptureProvisioningComplete = RTL_CONSTANT_STRING(u"CProvComp"); // u32
inline constexpr UNICODE_STRING GoldenCustomerId = RTL_CONSTANT_STRING(u"GoldCid");     // 16 bytes
inline constexpr UNICODE_STRING GoldenVersion = RTL_CONSTANT_STRING(u"GoldVer");        // text
inline constexpr UNICODE_STRING GoldenArchitecture = RTL_CONSTANT_STRING(u"GoldArch");  // u32
inline constexpr UNICODE_STRING RfmHistory = RTL_CONSTANT_STRING(u"RFMHistory");        // 12-byte entries
inline constexpr UNICODE_STRING SfmNextState = RTL_CONSTANT_STRING(u"SfmNState");       // 16 bytes
inline constexpr UNICODE_STRING SfmCurrentState = RTL_CONSTANT_STRING(u"SfmCState");    // 16 bytes
inline constexpr UNICODE_STRING CrashRecordBpf = RTL_CONSTANT_STRING(u"CR_BIDB");       // 40 bytes
inline constexpr UNICODE_STRING CrashRecordKm = RTL_CONSTANT_STRING(u"CR_BIDK");        // 40 bytes
inline constexpr UNICODE_STRING PreviousSensorVersion = RTL_CONSTANT_STRING(u"PrvSenVr"); // 16 bytes
inline constexpr UNICODE_STRING CurrentVersionCrashes = RTL_CONSTANT_STRING(u"CurVerCrsh"); // u32
inline constexpr UNICODE_STRING MigrationId = RTL_CONSTANT_STRING(u"HM_ID");            // UTF-16 text
inline constexpr UNICODE_STRING MigrationCustomerId = RTL_CONSTANT_STRING(u"HM_CU");    // 16 bytes
inline constexpr UNICODE_STRING MigrationAgentId = RTL_CONSTANT_STRING(u"HM_AID");      // 16 bytes
inline constexpr UNICODE_STRING MigrationRequestId = RTL_CONSTANT_STRING(u"HM_CR");     // 16 bytes
inline constexpr UNICODE_STRING MigrationState = RTL_CONSTANT_STRING(u"HM_ST");         // u32
inline constexpr UNICODE_STRING MigrationResult = RTL_CONSTANT_STRING(u"HM_R");         // NTSTATUS
inline constexpr UNICODE_STRING MigrationHash = RTL_CONSTANT_STRING(u"HM_H");           // u32
inline constexpr UNICODE_STRING NextProcessId = RTL_CONSTANT_STRING(u"NP");             // u64
inline constexpr UNICODE_STRING NextThreadId = RTL_CONSTANT_STRING(u"NT");              // u64
inline constexpr UNICODE_STRING NextTreeId = RTL_CONSTANT_STRING(u"NR");                // u64
inline constexpr UNICODE_STRING LogCollectorIbs = RTL_CONSTANT_STRING(u"SRN:IBS");      // u8
inline constexpr UNICODE_STRING LogCollectorNoif = RTL_CONSTANT_STRING(u"SRN:NOIF");    // u32
inline constexpr UNICODE_STRING LogCollectorCfv = RTL_CONSTANT_STRING(u"SRN:CFV");      // u32
inline constexpr UNICODE_STRING LogCollectorLmrt = RTL_CONSTANT_STRING(u"SRN:LMRT");    // u64
inline constexpr UNICODE_STRING LogCounters = RTL_CONSTANT_STRING(u"LogCounters");      // u32
inline constexpr UNICODE_STRING LogCountersKm = RTL_CONSTANT_STRING(u"LogCntersKM");    // u32
inline constexpr UNICODE_STRING LogInterval = RTL_CONSTANT_STRING(u"LogInterval");      // u32 seconds
inline constexpr UNICODE_STRING LogDuration = RTL_CONSTANT_STRING(u"LogDuration");      // u32 seconds
inline constexpr UNICODE_STRING DzInstructionCeiling = RTL_CONSTANT_STRING(u"DzMaxInstr"); // u32, 0 default
} // namespace SettingsKey

// The key table as data: each key with the largest value its users store
// (0: variable, bounded only by the store).
struct SETTINGS_KEY_INFO {
    const UNICODE_STRING *Name;
    ULONG MaxLength;
};
extern const SETTINGS_KEY_INFO g_SettingsKeys[];
extern const ULONG g_SettingsKeyCount;
