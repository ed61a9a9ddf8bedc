#pragma once
// The log collector's configuration channel (1053, format 60): the file is
// checked, copied, its relative pointers fixed up and every value provider
// checked against the copy's bounds before anything is read from it; then
// the few keys the manager needs become a LogCollectorConfiguration.
//
// The token and the bearer value are credentials: they live only in memory
// and are never written to the log.

#include "runtime/base/ntstatus.h"

class ILogCollectorConfigurationSink;

inline constexpr ULONG LOG_COLLECTOR_CHANNEL_ID = 1053;
inline constexpr USHORT LOG_COLLECTOR_CHANNEL_FORMAT = 60;
inline constexpr ULONG LOG_COLLECTOR_CHANNEL_MINIMUM_SIZE = 40;
// The first slot of the fix-up chain: the entry array's pointer.
inline constexpr ULONG LOG_COLLECTOR_CHANNEL_ENTRIES_OFFSET = 32;
inline constexpr ULONG LOG_COLLECTOR_ENTRY_SIZE = 10;
inline constexpr ULONG LOG_COLLECTOR_RECORD_SIZE = 28;
inline constexpr ULONG LOG_COLLECTOR_STRING_ELEMENT_SIZE = 10;

// Pool tag index "SRNA": the validated copy and the configuration records.
inline constexpr ULONG QV_TAG_LOG_COLLECTOR = 2090;

// Keys the manager reads.
inline constexpr ULONG64 LOG_COLLECTOR_KEY_WANTED = 5;
inline constexpr ULONG64 LOG_COLLECTOR_KEY_URL = 10;
inline constexpr ULONG64 LOG_COLLECTOR_KEY_TOKEN = 18;
inline constexpr ULONG64 LOG_COLLECTOR_KEY_BEARER = 34;

// Value provider types.
enum : ULONG64 {
    VALUE_PROVIDER_NULL = 1,
    VALUE_PROVIDER_BYTES = 2,
    VALUE_PROVIDER_U16 = 3,
    VALUE_PROVIDER_U32 = 4,
    VALUE_PROVIDER_U64 = 5,
    VALUE_PROVIDER_U128 = 6,
    VALUE_PROVIDER_WIDE_STRINGS = 7,
    VALUE_PROVIDER_NARROW_STRINGS = 8,
    VALUE_PROVIDER_U32_B = 257,
    VALUE_PROVIDER_U128_B = 258,
    VALUE_PROVIDER_U256 = 259,
    VALUE_PROVIDER_BLOBS = 4097,
};

// The reporter of range failures to the error manager.
inline constexpr ULONG CLID_LogCollectorManager = 0x400049A;

#pragma pack(push, 1)
struct LOG_COLLECTOR_ENTRY {
    USHORT Reserved;
    ULONG64 Record; // LOG_COLLECTOR_RECORD, fixed up
};
struct LOG_COLLECTOR_VALUE_PROVIDER {
    ULONG64 Type;
    ULONG Count;
    ULONG64 Values; // fixed up
};
struct LOG_COLLECTOR_RECORD {
    ULONG64 Key;
    LOG_COLLECTOR_VALUE_PROVIDER Provider;
};
struct LOG_COLLECTOR_STRING_ELEMENT {
    USHORT Length; // bytes
    ULONG64 Pointer;
};
#pragma pack(pop)
static_assert(sizeof(LOG_COLLECTOR_ENTRY) == LOG_COLLECTOR_ENTRY_SIZE);
static_assert(sizeof(LOG_COLLECTOR_RECORD) == LOG_COLLECTOR_RECORD_SIZE);
static_assert(sizeof(LOG_COLLECTOR_STRING_ELEMENT) == LOG_COLLECTOR_STRING_ELEMENT_SIZE);

// A reference-counted record (tag "SRNA"); each string a NUL-terminated copy.
struct LogCollectorConfiguration {
    ULONG TagIndex;
    LONG ReferenceCount;
    bool Enabled;
    ANSI_STRING *Url;
    ANSI_STRING *Token;
    ANSI_STRING *BearerToken;
    ULONG ConfigurationVersion;
};

LogCollectorConfiguration *AllocateLogCollectorConfiguration();
void ReferenceLogCollectorConfiguration(LogCollectorConfiguration *configuration);
// The last release frees the strings (their bytes wiped) and the record.
void ReleaseLogCollectorConfiguration(LogCollectorConfiguration *configuration);

// Bounds a fixed-up copy is checked against, as integers.
struct LogCollectorBounds {
    ULONG_PTR Start;
    ULONG_PTR End;
};
// [address, address + length) lies inside without wrapping; never for null.
bool LogCollectorRangeInside(const LogCollectorBounds &bounds, ULONG_PTR address, ULONG64 length);

// On success *copy is the validated, fixed-up copy (free it with
// FreeLogCollectorChannelCopy); on failure it is null.
NTSTATUS LoadLogCollectorChannelFile(const void *content, ULONG64 size, void **copy);
void FreeLogCollectorChannelCopy(void *copy);
NTSTATUS ValidateValueProvider(const LOG_COLLECTOR_VALUE_PROVIDER &provider, const LogCollectorBounds &bounds,
                               ULONG configurationVersion);

// Receives each configuration a channel file gives (a reference it takes
// itself if it keeps one).
class ILogCollectorConfigurationSink {
public:
    virtual void TakeConfiguration(LogCollectorConfiguration *configuration) = 0;

protected:
    ~ILogCollectorConfigurationSink() = default;
};

// The whole file: load, build the record, hand it to the sink. A refused
// file reaches no sink.
NTSTATUS ProcessLogCollectorChannelFile(ILogCollectorConfigurationSink *manager, const void *content, ULONG64 size);
