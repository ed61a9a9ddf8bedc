// The log collector's configuration channel: header checks, the validated
// copy and the configuration record built from it.

#include "companions/logcollector/logcollector_channel.h"

#include <atomic>
#include <cstring>

#include "core/error_manager.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/formats/fixup.h"

namespace {

// Error reports: their locations and sub-codes.
struct ReportSite {
    ULONG Location;
    ULONG SubCode;
};
constexpr ReportSite kRecordOutOfRange{285, 1};
constexpr ReportSite kSizeOver32Bits{498, 2};
constexpr ReportSite kValuesOutOfRange{521, 3};
constexpr ReportSite kBlobLengthOutOfRange{587, 4};
constexpr ReportSite kBlobOutOfRange{611, 5};
constexpr ReportSite kWideStringOutOfRange{746, 6};

void Report(const ReportSite &site, ULONG configurationVersion)
{
    IErrorManager *errors = GetErrorManager(IID_IErrorManager);
    if (errors != nullptr) {
        errors->ReportError(CLID_LogCollectorManager, STATUS_REPORT_CONTENT_SIZE, 0, site.Location,
                            LOG_COLLECTOR_CHANNEL_ID, configurationVersion, site.SubCode, nullptr);
    }
}

template <typename T>
T ReadAt(const void *base, ULONG_PTR offset)
{
    T value;
    memcpy(&value, static_cast<const UCHAR *>(base) + offset, sizeof(T));
    return value;
}

template <typename T>
T ReadAddress(ULONG_PTR address)
{
    T value;
    memcpy(&value, reinterpret_cast<const void *>(address), sizeof(T));
    return value;
}

// The size of one value of a fixed-size type, or 0.
ULONG FixedValueSize(ULONG64 type)
{
    switch (type) {
    case VALUE_PROVIDER_BYTES:
        return 1;
    case VALUE_PROVIDER_U16:
        return 2;
    case VALUE_PROVIDER_U32:
    case VALUE_PROVIDER_U32_B:
        return 4;
    case VALUE_PROVIDER_U64:
        return 8;
    case VALUE_PROVIDER_U128:
    case VALUE_PROVIDER_U128_B:
        return 16;
    case VALUE_PROVIDER_U256:
        return 32;
    default:
        return 0;
    }
}

NTSTATUS ValidateStrings(const LOG_COLLECTOR_VALUE_PROVIDER &provider, const LogCollectorBounds &bounds, bool wide,
                         ULONG configurationVersion)
{
    for (ULONG i = 0; i < provider.Count; ++i) {
        const ULONG64 offset = ULONG64{i} * LOG_COLLECTOR_STRING_ELEMENT_SIZE;
        const ULONG_PTR element = provider.Values + offset;
        USHORT length = 0;
        bool inside = element >= provider.Values &&
                      LogCollectorRangeInside(bounds, element, LOG_COLLECTOR_STRING_ELEMENT_SIZE);
        if (inside) {
            const auto read = ReadAddress<LOG_COLLECTOR_STRING_ELEMENT>(element);
            length = read.Length;
            inside = LogCollectorRangeInside(bounds, read.Pointer, length);
        }
        if (!inside) {
            if (wide) {
                QV_TRACE(TRACE_LEVEL_ERROR,
                         "ValidateWideStringValueProvider: value provider pointer with index %u is out of range. "
                         "Pointer value is %I64x. Length is %u",
                         i, ULONG64{element}, ULONG{length});
                Report(kWideStringOutOfRange, configurationVersion);
            } else {
                QV_TRACE(TRACE_LEVEL_ERROR,
                         "Value provider pointer with index %u is out of range. Pointer value is %I64x. Length is %u",
                         i, ULONG64{element}, ULONG{length});
            }
            return STATUS_BAD_CONFIGURATION;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS ValidateBlobs(const LOG_COLLECTOR_VALUE_PROVIDER &provider, const LogCollectorBounds &bounds,
                       ULONG configurationVersion)
{
    ULONG_PTR at = provider.Values;
    for (ULONG i = 0; i < provider.Count; ++i) {
        if (!LogCollectorRangeInside(bounds, at, sizeof(ULONG))) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "Value provider pointer with index %u is out of range. Pointer value is %I64x. Expected to have "
                     "at least %I64u bytes",
                     i, ULONG64{at}, ULONG64{sizeof(ULONG)});
            Report(kBlobLengthOutOfRange, configurationVersion);
            return STATUS_BAD_CONFIGURATION;
        }
        const ULONG length = ReadAddress<ULONG>(at);
        at += sizeof(ULONG);
        if (!LogCollectorRangeInside(bounds, at, length)) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "Value provider pointer with index %u is out of range. Pointer value is %I64x. Expected to see "
                     "%lu bytes.",
                     i, ULONG64{at}, static_cast<unsigned long>(length));
            Report(kBlobOutOfRange, configurationVersion);
            return STATUS_BAD_CONFIGURATION;
        }
        at += length;
    }
    return STATUS_SUCCESS;
}

void FreeAnsi(ANSI_STRING *&text)
{
    if (text != nullptr) {
        // Credentials: wiped before the memory goes back.
        explicit_bzero(text->Buffer, text->MaximumLength);
        ExFreePoolWithTag(text, QV_TAG_LOG_COLLECTOR);
        text = nullptr;
    }
}

// The element's text up to its first NUL, as a NUL-terminated copy.
NTSTATUS CopyElementText(const LOG_COLLECTOR_RECORD &record, ANSI_STRING **out, USHORT *declared)
{
    const auto element = ReadAddress<LOG_COLLECTOR_STRING_ELEMENT>(record.Provider.Values);
    *declared = element.Length;
    const auto *bytes = reinterpret_cast<const char *>(element.Pointer);
    const void *nul = element.Length != 0 ? memchr(bytes, 0, element.Length) : nullptr;
    const size_t length = nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - bytes) : element.Length;
    if (length == 0 || length > 0xFFFE) {
        return STATUS_PB_MALFORMED;
    }
    auto *text = static_cast<ANSI_STRING *>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(ANSI_STRING) + length + 1, QV_TAG_LOG_COLLECTOR));
    if (text == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    text->Buffer = reinterpret_cast<PSTR>(text + 1);
    memcpy(text->Buffer, bytes, length);
    text->Buffer[length] = 0;
    text->Length = static_cast<USHORT>(length);
    text->MaximumLength = static_cast<USHORT>(length + 1);
    FreeAnsi(*out);
    *out = text;
    return STATUS_SUCCESS;
}

const char *KeyName(ULONG64 key)
{
    switch (key) {
    case LOG_COLLECTOR_KEY_URL:
        return "Url";
    case LOG_COLLECTOR_KEY_TOKEN:
        return "Token";
    default:
        return "Bearer token";
    }
}

bool Present(const ANSI_STRING *text) { return text != nullptr && text->Length != 0; }

} // namespace

bool LogCollectorRangeInside(const LogCollectorBounds &bounds, ULONG_PTR address, ULONG64 length)
{
    if (address == 0 || address < bounds.Start || address > bounds.End) {
        return false;
    }
    return length <= bounds.End - address;
}

LogCollectorConfiguration *AllocateLogCollectorConfiguration()
{
    auto *configuration = static_cast<LogCollectorConfiguration *>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(LogCollectorConfiguration), QV_TAG_LOG_COLLECTOR));
    if (configuration != nullptr) {
        memset(configuration, 0, sizeof(*configuration));
        configuration->TagIndex = QV_TAG_LOG_COLLECTOR;
        configuration->ReferenceCount = 1;
    }
    return configuration;
}

void ReferenceLogCollectorConfiguration(LogCollectorConfiguration *configuration)
{
    std::atomic_ref<LONG>(configuration->ReferenceCount).fetch_add(1);
}

void ReleaseLogCollectorConfiguration(LogCollectorConfiguration *configuration)
{
    if (configuration == nullptr || std::atomic_ref<LONG>(configuration->ReferenceCount).fetch_sub(1) != 1) {
        return;
    }
    FreeAnsi(configuration->Url);
    FreeAnsi(configuration->Token);
    FreeAnsi(configuration->BearerToken);
    ExFreePoolWithTag(configuration, QV_TAG_LOG_COLLECTOR);
}

NTSTATUS ValidateValueProvider(const LOG_COLLECTOR_VALUE_PROVIDER &provider, const LogCollectorBounds &bounds,
                               ULONG configurationVersion)
{
    if (provider.Count == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ValuesCount is 0, at least one value is a must!");
        return STATUS_BAD_CONFIGURATION;
    }
    if (provider.Type == VALUE_PROVIDER_NULL) {
        if (provider.Count != 1) {
            QV_TRACE(TRACE_LEVEL_ERROR, "value provider values count for null type must by 1 but ValuesCount: %u",
                     provider.Count);
            return STATUS_BAD_CONFIGURATION;
        }
        return STATUS_SUCCESS;
    }
    if (const ULONG size = FixedValueSize(provider.Type); size != 0) {
        const ULONG64 bytes = ULONG64{provider.Count} * size;
        if (bytes > 0xFFFFFFFFull) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Values count times size is over 32bit type: %I64x, count: %u", provider.Type,
                     provider.Count);
            Report(kSizeOver32Bits, configurationVersion);
            return STATUS_BAD_CONFIGURATION;
        }
        if (!LogCollectorRangeInside(bounds, provider.Values, bytes)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Pointer out of range, type: %I64x", provider.Type);
            Report(kValuesOutOfRange, configurationVersion);
            return STATUS_BAD_CONFIGURATION;
        }
        return STATUS_SUCCESS;
    }
    switch (provider.Type) {
    case VALUE_PROVIDER_NARROW_STRINGS:
        return ValidateStrings(provider, bounds, false, configurationVersion);
    case VALUE_PROVIDER_WIDE_STRINGS:
        return ValidateStrings(provider, bounds, true, configurationVersion);
    case VALUE_PROVIDER_BLOBS:
        return ValidateBlobs(provider, bounds, configurationVersion);
    default:
        QV_TRACE(TRACE_LEVEL_WARNING, "Unknown value provider type: %I64x", provider.Type);
        return STATUS_SUCCESS;
    }
}

void FreeLogCollectorChannelCopy(void *copy)
{
    if (copy != nullptr) {
        ExFreePoolWithTag(copy, QV_TAG_LOG_COLLECTOR);
    }
}

NTSTATUS LoadLogCollectorChannelFile(const void *content, ULONG64 size, void **copy)
{
    *copy = nullptr;
    if (content == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Channel file content is null");
        return STATUS_BAD_CONFIGURATION;
    }
    if (size < LOG_COLLECTOR_CHANNEL_MINIMUM_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "%u channel file is too small. %I64u < %u.", LOG_COLLECTOR_CHANNEL_ID, size,
                 LOG_COLLECTOR_CHANNEL_MINIMUM_SIZE);
        return STATUS_BAD_CONFIGURATION;
    }
    const auto formatVersion = ReadAt<ULONG>(content, 20);
    if (formatVersion != 1) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Log Collector ChannelFormatVersion mismatch. Expected version: %u, version received: %u", 1U,
                 formatVersion);
        return STATUS_INVALID_LOCAL_PORT;
    }
    if (size >= 0x100000000ull) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Log Collector ContentSize too big. Received content size: %I64u.", size);
        return STATUS_INVALID_LOCAL_PORT;
    }
    const auto fileSize = ReadAt<ULONG>(content, 24);
    if (fileSize != size) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Log Collector ChannelFileSize and received ContentSize mismatch. Size from callback: %I64u, from "
                 "channel: %u",
                 size, fileSize);
        return STATUS_INVALID_LOCAL_PORT;
    }
    const auto headerVersion = ReadAt<USHORT>(content, 4);
    const auto channelId = ReadAt<ULONG>(content, 6);
    const auto format = ReadAt<USHORT>(content, 10);
    if (headerVersion != 1 || channelId != LOG_COLLECTOR_CHANNEL_ID || format != LOG_COLLECTOR_CHANNEL_FORMAT) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Received unexpected channel. Version:%u, Id:%u, Format:%u", ULONG{headerVersion},
                 channelId, ULONG{format});
        return STATUS_INVALID_PARAMETER_1;
    }
    const auto configurationVersion = ReadAt<ULONG>(content, 16);
    void *blob = ExAllocatePoolWithTag(NonPagedPool, static_cast<size_t>(size), QV_TAG_LOG_COLLECTOR);
    if (blob == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to alloc %u bytes for Configurations.", static_cast<ULONG>(size));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const auto start = reinterpret_cast<ULONG_PTR>(blob);
    if (start + size < start) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to calculate the end of Configurations channel file: %!STATUS!",
                 STATUS_INTEGER_OVERFLOW);
        ExFreePoolWithTag(blob, QV_TAG_LOG_COLLECTOR);
        return STATUS_BAD_CONFIGURATION;
    }
    memcpy(blob, content, static_cast<size_t>(size));
    NTSTATUS status = ValidateFixupObject(blob, static_cast<SIZE_T>(size), LOG_COLLECTOR_CHANNEL_ENTRIES_OFFSET);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to fixup pointers in Configurations channel file: %!STATUS!", status);
        ExFreePoolWithTag(blob, QV_TAG_LOG_COLLECTOR);
        return status;
    }
    const LogCollectorBounds bounds{start, static_cast<ULONG_PTR>(start + size)};
    const auto count = ReadAt<ULONG>(blob, 28);
    const auto entries = ReadAt<ULONG64>(blob, LOG_COLLECTOR_CHANNEL_ENTRIES_OFFSET);
    for (ULONG i = 0; i < count && NT_SUCCESS(status); ++i) {
        const ULONG64 offset = ULONG64{i} * LOG_COLLECTOR_ENTRY_SIZE;
        const ULONG_PTR entry = entries + offset;
        if (entry < entries || !LogCollectorRangeInside(bounds, entry, LOG_COLLECTOR_ENTRY_SIZE)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Log collector configuration pointer out of range");
            status = STATUS_BAD_CONFIGURATION;
        } else if (const auto read = ReadAddress<LOG_COLLECTOR_ENTRY>(entry); read.Record == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Log collector configuration V1 data is missing");
            status = STATUS_BAD_CONFIGURATION;
        } else if (!LogCollectorRangeInside(bounds, read.Record, LOG_COLLECTOR_RECORD_SIZE)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Log collector configuration v1 pointer out of range");
            Report(kRecordOutOfRange, configurationVersion);
            status = STATUS_BAD_CONFIGURATION;
        } else {
            const auto record = ReadAddress<LOG_COLLECTOR_RECORD>(read.Record);
            status = ValidateValueProvider(record.Provider, bounds, configurationVersion);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Validate value provider failed with status: %!STATUS!", status);
            }
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to validate Log collector configuration at index %u. %!STATUS!", i,
                     status);
        }
    }
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(blob, QV_TAG_LOG_COLLECTOR);
        return status;
    }
    *copy = blob;
    return STATUS_SUCCESS;
}

NTSTATUS ProcessLogCollectorChannelFile(ILogCollectorConfigurationSink *manager, const void *content, ULONG64 size)
{
    void *copy = nullptr;
    NTSTATUS status = LoadLogCollectorChannelFile(content, size, &copy);
    if (!NT_SUCCESS(status) || copy == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to validate channel file, %!STATUS!", status);
        return NT_SUCCESS(status) ? STATUS_BAD_CONFIGURATION : status;
    }
    LogCollectorConfiguration *configuration = AllocateLogCollectorConfiguration();
    if (configuration == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate newConf");
        FreeLogCollectorChannelCopy(copy);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    configuration->ConfigurationVersion = ReadAt<ULONG>(copy, 16);
    const auto count = ReadAt<ULONG>(copy, 28);
    const auto entries = ReadAt<ULONG64>(copy, LOG_COLLECTOR_CHANNEL_ENTRIES_OFFSET);
    for (ULONG i = 0; i < count && NT_SUCCESS(status); ++i) {
        const auto entry = ReadAddress<LOG_COLLECTOR_ENTRY>(entries + ULONG64{i} * LOG_COLLECTOR_ENTRY_SIZE);
        const auto record = ReadAddress<LOG_COLLECTOR_RECORD>(entry.Record);
        const ULONG64 key = record.Key;
        if (key != LOG_COLLECTOR_KEY_WANTED && key != LOG_COLLECTOR_KEY_URL && key != LOG_COLLECTOR_KEY_TOKEN &&
            key != LOG_COLLECTOR_KEY_BEARER) {
            continue;
        }
        if (record.Provider.Count != 1) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected ValueCount %u for Key %I64x", record.Provider.Count, key);
            status = STATUS_BAD_CONFIGURATION;
            break;
        }
        // Only checked types are read: an unknown type's values were never
        // bounded, and a string key's element must be one.
        const bool stringKey = key != LOG_COLLECTOR_KEY_WANTED;
        const bool readable = stringKey ? record.Provider.Type == VALUE_PROVIDER_NARROW_STRINGS
                                        : FixedValueSize(record.Provider.Type) != 0;
        if (!readable) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected value provider type %I64x for Key %I64x", record.Provider.Type,
                     key);
            status = STATUS_BAD_CONFIGURATION;
            break;
        }
        if (!stringKey) {
            configuration->Enabled = ReadAddress<UCHAR>(record.Provider.Values) == 1;
            continue;
        }
        ANSI_STRING **target = key == LOG_COLLECTOR_KEY_URL     ? &configuration->Url
                               : key == LOG_COLLECTOR_KEY_TOKEN ? &configuration->Token
                                                                : &configuration->BearerToken;
        USHORT declared = 0;
        status = CopyElementText(record, target, &declared);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set %s, %!STATUS!, length %u", KeyName(key), status,
                     ULONG{declared});
        }
    }
    FreeLogCollectorChannelCopy(copy);
    if (NT_SUCCESS(status) && configuration->Enabled &&
        (!Present(configuration->Url) || !Present(configuration->Token) || !Present(configuration->BearerToken))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid installation configurations");
        status = STATUS_INVALID_PARAMETER;
    }
    if (NT_SUCCESS(status)) {
        manager->TakeConfiguration(configuration);
    }
    ReleaseLogCollectorConfiguration(configuration);
    return status;
}
