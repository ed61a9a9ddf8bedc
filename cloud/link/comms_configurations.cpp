// The endpoint list of the cloud link and the reads of its active entry.

#define QV_TRACE_FACILITY 4

#include "cloud/link/comms_configurations.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include <cerrno>
#include <cstring>
#include <new>

#include "runtime/base/hash_services.h"
#include "runtime/base/holders.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"

namespace {

USHORT ReadU16(const UCHAR *at)
{
    USHORT value;
    memcpy(&value, at, sizeof(value));
    return value;
}

ULONG ReadU32(const UCHAR *at)
{
    ULONG value;
    memcpy(&value, at, sizeof(value));
    return value;
}

// A resolved reference of the record.
const UCHAR *ReadReference(const UCHAR *at)
{
    ULONG64 value;
    memcpy(&value, at, sizeof(value));
    return reinterpret_cast<const UCHAR *>(static_cast<uintptr_t>(value));
}

void FreeConfigString(UNICODE_STRING *string)
{
    ExFreePoolWithTag(string->Buffer, QV_TAG_COMMS_CONFIG_STRING);
    *string = UNICODE_STRING{};
}

// A configuration wide string {u16 byte length, reference} as a new
// NUL-terminated copy.
NTSTATUS ConvertConfigWideString(const UCHAR *at, UNICODE_STRING *out)
{
    const USHORT length = ReadU16(at);
    const UCHAR *characters = ReadReference(at + 2);
    if (length == 0 || length > COMMS_WIDE_STRING_MAX || (length & 1) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Config wide string invalid value Length:%hu", length);
        return STATUS_BAD_CONFIGURATION;
    }
    if (characters == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Config wide string of %hu bytes without characters", length);
        return STATUS_BAD_CONFIGURATION;
    }
    auto *buffer = static_cast<PWSTR>(
        ExAllocatePoolWithTag(NonPagedPool, size_t{length} + sizeof(WCHAR), QV_TAG_COMMS_CONFIG_STRING));
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memcpy(buffer, characters, length);
    buffer[length / sizeof(WCHAR)] = 0;
    out->Buffer = buffer;
    out->Length = length;
    out->MaximumLength = static_cast<USHORT>(length + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

bool ContainsColon(PCUNICODE_STRING text)
{
    for (USHORT i = 0; i < text->Length / sizeof(WCHAR); ++i) {
        if (text->Buffer[i] == u':') {
            return true;
        }
    }
    return false;
}

void FreeDnsFallback(COMMS_DNS_FALLBACK *fallback)
{
    FreeConfigString(&fallback->HostName);
    for (UNICODE_STRING &address : fallback->Ipv4) {
        FreeConfigString(&address);
    }
    for (UNICODE_STRING &address : fallback->Ipv6) {
        FreeConfigString(&address);
    }
    fallback->~COMMS_DNS_FALLBACK();
    ExFreePoolWithTag(fallback, QV_TAG_COMMS_CONFIG);
}

// The processor's time-stamp counter, or the monotonic clock where there is none.
ULONG64 TimeStampCounter()
{
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return static_cast<ULONG64>(now.tv_sec) * 1000000000u + static_cast<ULONG64>(now.tv_nsec);
#endif
}

class DeviceCommsRandom final : public ICommsRandom {
public:
    ULONG64 Random64() override
    {
        ULONG64 value = 0;
        const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            QvTrace(TRACE_LEVEL_ERROR, 7, nullptr, nullptr, 0, "Couldn't open /dev/urandom: %!ERRNO!", errno);
            return TimeStampCounter();
        }
        const ssize_t got = read(fd, &value, sizeof(value));
        close(fd);
        if (got != static_cast<ssize_t>(sizeof(value))) {
            return TimeStampCounter();
        }
        return value;
    }
};

DeviceCommsRandom g_DeviceCommsRandom;

} // namespace

ICommsRandom *QvGetDeviceCommsRandom() { return &g_DeviceCommsRandom; }

void FreeUnicodeStringVector(UnicodeStringVector *vector)
{
    for (UNICODE_STRING &string : *vector) {
        RtlFreeUnicodeString(&string);
    }
    vector->Clear();
}

// ---- CloudEndpointConfig --------------------------------------------------------

CloudEndpointConfig::~CloudEndpointConfig() { FreeFields(); }

void CloudEndpointConfig::FreeFields()
{
    FreeConfigString(&m_TerminationServerName);
    FreeConfigString(&m_LfoDownloadServerName);
    FreeConfigString(&m_CloudName);
    for (ULONG i = 0; i < m_CertificateCount; ++i) {
        ExFreePoolWithTag(m_Certificates[i].Digest.Data, QV_TAG_COMMS_CONFIG);
    }
    ExFreePoolWithTag(m_Certificates, QV_TAG_COMMS_CONFIG);
    m_Certificates = nullptr;
    m_CertificateCount = 0;
    for (COMMS_DNS_FALLBACK *fallback : m_DnsFallbacks) {
        FreeDnsFallback(fallback);
    }
    m_DnsFallbacks.Free();
}

NTSTATUS CloudEndpointConfig::InitializeCertificates(const UCHAR *record)
{
    const USHORT count = ReadU16(record + COMMS_ENDPOINT_CERTIFICATE_COUNT);
    const UCHAR *entries = ReadReference(record + COMMS_ENDPOINT_CERTIFICATES);
    if (count == 0) {
        return STATUS_SUCCESS;
    }
    if (entries == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "%hu certificate entries without a reference", count);
        return STATUS_BAD_CONFIGURATION;
    }
    m_Certificates = static_cast<COMMS_CERTIFICATE_PIN *>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(COMMS_CERTIFICATE_PIN) * count, QV_TAG_COMMS_CONFIG));
    if (m_Certificates == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate buffer to hold cert configuration");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (USHORT i = 0; i < count; ++i) {
        const UCHAR *entry = entries + size_t{i} * COMMS_CERTIFICATE_SIZE;
        COMMS_CERTIFICATE_PIN pin{ReadU16(entry), ReadU16(entry + 2), {ReadU16(entry + 4), nullptr}};
        const UCHAR *digest = ReadReference(entry + 6);
        if (pin.Digest.Size != 0) {
            if (digest == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Certificate digest of %u bytes without a reference", pin.Digest.Size);
                return STATUS_BAD_CONFIGURATION;
            }
            pin.Digest.Data =
                static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, pin.Digest.Size, QV_TAG_COMMS_CONFIG));
            if (pin.Digest.Data == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate buffer to hold cert configuration");
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            memcpy(pin.Digest.Data, digest, pin.Digest.Size);
        }
        m_Certificates[i] = pin;
        m_CertificateCount = i + 1u;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CloudEndpointConfig::InitializeDnsFallback(const UCHAR *record)
{
    const USHORT count = ReadU16(record + COMMS_ENDPOINT_DNS_FALLBACK_COUNT);
    const UCHAR *entries = ReadReference(record + COMMS_ENDPOINT_DNS_FALLBACKS);
    if (count == 0) {
        return STATUS_SUCCESS;
    }
    if (entries == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "%hu DNS_FALLBACK entries without a reference", count);
        return STATUS_BAD_CONFIGURATION;
    }
    for (USHORT i = 0; i < count; ++i) {
        const UCHAR *entry = entries + size_t{i} * COMMS_DNS_FALLBACK_SIZE;
        void *memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(COMMS_DNS_FALLBACK), QV_TAG_COMMS_CONFIG);
        NTSTATUS status = memory == nullptr ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
        if (NT_SUCCESS(status)) {
            auto *fallback = new (memory) COMMS_DNS_FALLBACK();
            status = m_DnsFallbacks.Append(fallback);
            if (!NT_SUCCESS(status)) {
                FreeDnsFallback(fallback);
            }
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create vector entry DNS_FALLBACK: %!STATUS!", status);
            return status;
        }
        COMMS_DNS_FALLBACK *fallback = m_DnsFallbacks[m_DnsFallbacks.Count() - 1];

        status = ConvertConfigWideString(entry, &fallback->HostName);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not convert config dns bypass hostname: %!STATUS!", status);
            return status;
        }
        const USHORT addressCount = ReadU16(entry + COMMS_WIDE_STRING_SIZE);
        const UCHAR *addresses = ReadReference(entry + COMMS_WIDE_STRING_SIZE + 2);
        if (addressCount != 0 && addresses == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "%hu fallback addresses without a reference", addressCount);
            return STATUS_BAD_CONFIGURATION;
        }
        for (USHORT j = 0; j < addressCount; ++j) {
            UNICODE_STRING address{};
            status = ConvertConfigWideString(addresses + size_t{j} * COMMS_WIDE_STRING_SIZE, &address);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not convert IP from config: %!STATUS!", status);
                return status;
            }
            RecordPoolArray<UNICODE_STRING> &list = ContainsColon(&address) ? fallback->Ipv6 : fallback->Ipv4;
            status = list.Append(address);
            if (!NT_SUCCESS(status)) {
                FreeConfigString(&address);
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not Allocate IP vector entry: %!STATUS!", status);
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to append IP address: %!STATUS!", status);
                return status;
            }
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS CloudEndpointConfig::Fill(const UCHAR *record)
{
    if ((ReadU32(record + COMMS_ENDPOINT_FLAGS) & COMMS_FLAG_DONT_CONNECT) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Can't parse entry marked withCOMMS_FLAG_DONT_CONNECT: %!STATUS!",
                 STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }

    NTSTATUS status = ConvertConfigWideString(record + COMMS_ENDPOINT_SERVER, &m_TerminationServerName);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot convert TerminationServerName: %!STATUS!", status);
    }
    if (NT_SUCCESS(status)) {
        m_Port = ReadU16(record + COMMS_ENDPOINT_PORT);
        status = ConvertConfigWideString(record + COMMS_ENDPOINT_LFO_SERVER, &m_LfoDownloadServerName);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot convert LfoDownloadServerName: %!STATUS!", status);
        }
    }
    if (NT_SUCCESS(status)) {
        m_LfoDownloadPort = ReadU16(record + COMMS_ENDPOINT_LFO_PORT);
        status = ConvertConfigWideString(record + COMMS_ENDPOINT_CLOUD_NAME, &m_CloudName);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot convert CloudName: %!STATUS!", status);
        }
    }
    if (NT_SUCCESS(status)) {
        m_CloudId = ReadU16(record + COMMS_ENDPOINT_CLOUD_ID);
        status = InitializeCertificates(record);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to InitializeCertificates %!STATUS!", status);
        }
    }
    if (NT_SUCCESS(status)) {
        status = InitializeDnsFallback(record);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to InitializeDnsFallback %!STATUS!", status);
        }
    }
    if (!NT_SUCCESS(status)) {
        FreeFields();
        return status;
    }
    m_Flags2 = ReadU32(record + COMMS_ENDPOINT_FLAGS2);
    return STATUS_SUCCESS;
}

// ---- CommsConfigurations --------------------------------------------------------

CommsConfigurations::CommsConfigurations(ICommsRandom *random) noexcept
    : m_Random(random != nullptr ? random : QvGetDeviceCommsRandom())
{
}

CommsConfigurations::~CommsConfigurations() { DropEntries(); }

void CommsConfigurations::DropEntries()
{
    for (CloudEndpointConfig *entry : m_Configs) {
        entry->Release();
    }
    m_Configs.Free();
    m_Active = 0xFFFFFFFF;
}

NTSTATUS CommsConfigurations::Parse(const void *record, ULONG size)
{
    if (m_Initialized) {
        QV_TRACE(TRACE_LEVEL_ERROR, "The module can't be initialized twice %!STATUS!", STATUS_PROCESS_OBJECT_EXISTS);
        return STATUS_PROCESS_OBJECT_EXISTS;
    }
    const auto *bytes = static_cast<const UCHAR *>(record);
    if (bytes == nullptr || size < COMMS_RECORD_HEAD_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CommsConfigurations record of %lu bytes is shorter than its %lu-byte head",
                 static_cast<unsigned long>(bytes == nullptr ? 0 : size),
                 static_cast<unsigned long>(COMMS_RECORD_HEAD_SIZE));
        return STATUS_BAD_CONFIGURATION;
    }
    const ULONG version = ReadU32(bytes);
    if (version != COMMS_CONFIGURATIONS_VERSION) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Received CommsConfigurations version:%lu which is incompatiblewith Current version:%lu",
                 static_cast<unsigned long>(version), static_cast<unsigned long>(COMMS_CONFIGURATIONS_VERSION));
        return STATUS_VERSION_MISMATCH;
    }
    if (!m_LockReady) {
        const NTSTATUS status = m_Lock.Initialize();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize comms configs lock %!STATUS!", status);
            return status;
        }
        m_LockReady = TRUE;
    }
    const ULONG flags = ReadU32(bytes + 4);
    if ((flags & COMMS_FLAG_DONT_CONNECT) != 0) {
        m_Flags = flags;
        m_Initialized = TRUE;
        return STATUS_SUCCESS;
    }

    // The endpoint records are outside data: the count must fit the record.
    const ULONG count = ReadU32(bytes + 8);
    const ULONG64 needed = COMMS_RECORD_HEAD_SIZE + ULONG64{COMMS_ENDPOINT_RECORD_SIZE} * count;
    if (needed > size) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "CommsConfigurations record of %lu bytes is too short for %lu endpoints (%llu bytes)",
                 static_cast<unsigned long>(size), static_cast<unsigned long>(count),
                 static_cast<unsigned long long>(needed));
        return STATUS_BAD_CONFIGURATION;
    }

    m_Lock.AcquireExclusive();
    NTSTATUS status = m_Configs.Reserve(count);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "m_configs::Reserve(%lu) failed: %!STATUS!", static_cast<unsigned long>(count),
                 status);
    }
    for (ULONG i = 0; i < count && NT_SUCCESS(status); ++i) {
        RefHolder<CloudEndpointConfig> entry(new (QvNonPaged, QV_TAG_COMMS_CONFIG) CloudEndpointConfig());
        if (!entry) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to Allocate memory for CloudEndpointConfig ");
            break;
        }
        status = entry->Fill(bytes + COMMS_RECORD_HEAD_SIZE + size_t{i} * COMMS_ENDPOINT_RECORD_SIZE);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Error parsing comms configuration index:%lu status: %!STATUS!",
                     static_cast<unsigned long>(i), status);
            break;
        }
        status = m_Configs.Append(entry.get());
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Error adding CloudEndpointConfig to vector index:%lu status: %!STATUS!",
                     static_cast<unsigned long>(i), status);
        } else {
            (void)entry.release(); // the list's reference now
        }
    }
    if (!NT_SUCCESS(status)) {
        DropEntries();
    } else {
        m_Flags = flags;
        m_Initialized = TRUE;
    }
    m_Lock.ReleaseExclusive();
    return status;
}

ULONG CommsConfigurations::GetCount()
{
    if (!m_LockReady) {
        return 0;
    }
    m_Lock.AcquireExclusive();
    const ULONG count = m_Configs.Count();
    m_Lock.ReleaseExclusive();
    return count;
}

NTSTATUS CommsConfigurations::EmptyStatus(const char *format)
{
    QV_TRACE(TRACE_LEVEL_ERROR, format, STATUS_NO_DATA_DETECTED);
    return STATUS_NO_DATA_DETECTED;
}

NTSTATUS CommsConfigurations::SetNextConfigAsActive()
{
    static const char kEmpty[] = "Comms configurations are empty, nothing to set as active status: %!STATUS!";
    if (!m_LockReady) {
        return EmptyStatus(kEmpty);
    }
    m_Lock.AcquireExclusive();
    const ULONG count = m_Configs.Count();
    if (count != 0) {
        m_Active = (m_Active + 1) % count;
    }
    m_Lock.ReleaseExclusive();
    return count == 0 ? EmptyStatus(kEmpty) : STATUS_SUCCESS;
}

NTSTATUS CommsConfigurations::SetRandomConfigAsActive()
{
    static const char kEmpty[] = "Comms configurations are empty, nothing to set as active status: %!STATUS!";
    if (!m_LockReady) {
        return EmptyStatus(kEmpty);
    }
    m_Lock.AcquireExclusive();
    const ULONG count = m_Configs.Count();
    if (count != 0) {
        m_Active = static_cast<ULONG>(m_Random->Random64()) % count;
    }
    m_Lock.ReleaseExclusive();
    return count == 0 ? EmptyStatus(kEmpty) : STATUS_SUCCESS;
}

NTSTATUS CommsConfigurations::SetActiveConfig(USHORT cloudId)
{
    static const char kEmpty[] = "Comms configurations are empty, nothing to set as active, status: %!STATUS!";
    if (!m_LockReady) {
        return EmptyStatus(kEmpty);
    }
    m_Lock.AcquireExclusive();
    const ULONG count = m_Configs.Count();
    bool found = false;
    for (ULONG i = 0; i < count; ++i) {
        if (m_Configs[i]->GetCloudId() == cloudId) {
            m_Active = i;
            found = true;
            break;
        }
    }
    m_Lock.ReleaseExclusive();
    if (count == 0) {
        return EmptyStatus(kEmpty);
    }
    if (!found) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Failed to set CloudId:%lu as Active: %!STATUS!, no matching cloud endpoint configuration found",
                 static_cast<unsigned long>(cloudId), STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CommsConfigurations::GetActiveConfig(CloudEndpointConfig **entry)
{
    if (entry == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!m_LockReady) {
        return STATUS_NOT_FOUND;
    }
    CloudEndpointConfig *active = nullptr;
    m_Lock.AcquireExclusive();
    if (m_Active < m_Configs.Count()) {
        active = m_Configs[m_Active];
        active->AddRef();
    }
    m_Lock.ReleaseExclusive();
    if (active == nullptr) {
        return STATUS_NOT_FOUND;
    }
    if (*entry != nullptr) {
        (*entry)->Release();
    }
    *entry = active;
    return STATUS_SUCCESS;
}

// ---- Reads of the active entry --------------------------------------------------

NTSTATUS CommsConfigurations::CheckCertificate(const SIZED_BUFFER *certificate, USHORT chainPosition,
                                               PSIZED_BUFFER *digest)
{
    if (certificate == nullptr || (certificate->Data == nullptr && certificate->Size != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    RefHolder<CloudEndpointConfig> entry;
    NTSTATUS status = GetActiveConfig(entry.put());
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to GetActiveConfig : %!STATUS!", status);
        return status;
    }
    if (entry->GetCertificateCount() == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Attempting to check certificate and none are present in config");
        return STATUS_CERTIFICATE_NOT_PINNED;
    }

    HashContext context{};
    PSIZED_BUFFER digestOut = nullptr;
    status = QvInitHashContext(&context, HASH_ALGORITHM_SHA256);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Hash initialization failed: %!STATUS!", status);
    } else {
        status = QvUpdateAndFinalizeHashContext(&context, certificate, &digestOut);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not calculate hash: %!STATUS!", status);
        }
    }
    QvResetHashContext(&context);
    PoolHolder<SIZED_BUFFER> computed(digestOut, QV_TAG_INLINE_SIZED);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    status = STATUS_CERTIFICATE_NOT_PINNED;
    for (ULONG i = 0; i < entry->GetCertificateCount(); ++i) {
        const COMMS_CERTIFICATE_PIN *pin = entry->GetCertificate(i);
        if (pin->ChainPosition == chainPosition && pin->CertificateLength == certificate->Size &&
            pin->Digest.Size == computed->Size && memcmp(pin->Digest.Data, computed->Data, computed->Size) == 0) {
            status = STATUS_SUCCESS;
            break;
        }
    }
    if (NT_SUCCESS(status) && digest != nullptr) {
        *digest = computed.release(); // the caller's to free
    }
    return status;
}

NTSTATUS CommsConfigurations::ResolveHostName(PCUNICODE_STRING host, UnicodeStringVector *addresses)
{
    if (host == nullptr || addresses == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    RefHolder<CloudEndpointConfig> entry;
    NTSTATUS status = GetActiveConfig(entry.put());
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to GetActiveConfig: %!STATUS!", status);
    }

    const COMMS_DNS_FALLBACK *match = nullptr;
    if (NT_SUCCESS(status)) {
        for (ULONG i = 0; i < entry->GetDnsFallbackCount(); ++i) {
            if (RtlEqualUnicodeString(&entry->GetDnsFallback(i)->HostName, host, TRUE)) {
                match = entry->GetDnsFallback(i);
                break;
            }
        }
        if (match == nullptr) {
            status = STATUS_NAMESPACE_NOT_FOUND;
        } else if (match->Ipv4.Count() == 0 && match->Ipv6.Count() == 0) {
            status = STATUS_NETLINK_NO_ADDRESS;
            QV_TRACE(TRACE_LEVEL_ERROR, "IP fallback lists are empty: %!STATUS!", status);
        }
    }

    if (NT_SUCCESS(status)) {
        const ULONG random = static_cast<ULONG>(m_Random->Random64());
        const struct {
            const RecordPoolArray<UNICODE_STRING> *List;
            const char *Failure;
        } lists[] = {{&match->Ipv4, "Failed to duplicate IPv4 address: %!STATUS!"},
                     {&match->Ipv6, "Failed to duplicate IPv6 address: %!STATUS!"}};
        for (const auto &list : lists) {
            if (list.List->Count() == 0) {
                continue;
            }
            UNICODE_STRING copy{};
            status = RtlDuplicateUnicodeString(RTL_DUPLICATE_UNICODE_STRING_NULL_TERMINATE,
                                               &(*list.List)[random % list.List->Count()], &copy);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, list.Failure, status);
                break;
            }
            status = addresses->Append(copy);
            if (!NT_SUCCESS(status)) {
                RtlFreeUnicodeString(&copy);
                QV_TRACE(TRACE_LEVEL_ERROR, list.Failure, status);
                break;
            }
        }
    }

    if (!NT_SUCCESS(status)) {
        FreeUnicodeStringVector(addresses);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to ResolveHostName: %!STATUS!", status);
    }
    return status;
}

NTSTATUS CommsConfigurations::GetEndpointInfo(PUNICODE_STRING host, USHORT *port)
{
    if (host == nullptr || port == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *host = UNICODE_STRING{};
    *port = 0;
    RefHolder<CloudEndpointConfig> entry;
    NTSTATUS status = GetActiveConfig(entry.put());
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Remote host or port not yet set.");
        return status;
    }
    status =
        RtlDuplicateUnicodeString(RTL_DUPLICATE_UNICODE_STRING_NULL_TERMINATE, entry->GetTerminationServerName(), host);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "RtlDuplicateUnicodeString failed: %!STATUS!", status);
    } else {
        *port = entry->GetPort();
    }
    return status;
}

NTSTATUS CommsConfigurations::GetLfoDownloadServerInfo(PUNICODE_STRING host, USHORT *port)
{
    if (host == nullptr || port == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    RefHolder<CloudEndpointConfig> entry;
    NTSTATUS status = GetActiveConfig(entry.put());
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "No comms active configuration found yet.");
        return status;
    }
    RtlFreeUnicodeString(host);
    status =
        RtlDuplicateUnicodeString(RTL_DUPLICATE_UNICODE_STRING_NULL_TERMINATE, entry->GetLfoDownloadServerName(), host);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate string for Lfo download server name ");
        *port = 0;
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        *port = entry->GetLfoDownloadPort();
    }
    return status;
}
