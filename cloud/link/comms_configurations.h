#pragma once
// The cloud endpoints the link may use: the CommsConfigurations record of the
// built-in configuration parsed into reference-counted entries, the choice of
// the active entry, and what the TLS socket, the link and the large-file
// transfers read from the active entry (pinned certificates, DNS fallback
// addresses, server names and ports).

#include "cloud/link/record_pool_array.h"
#include "core/object.h"
#include "runtime/sync/locks.h"

// Pool tags of the endpoint list.
inline constexpr ULONG QV_TAG_COMMS_CONFIG = 1475;        // entries and their arrays
inline constexpr ULONG QV_TAG_COMMS_CONFIG_STRING = 1476; // copied names and addresses

// The record as the configuration manager delivers it: little-endian, every
// reference an 8-byte pointer already resolved.
inline constexpr ULONG COMMS_CONFIGURATIONS_VERSION = 8;
inline constexpr ULONG COMMS_FLAG_DONT_CONNECT = 0x1;
inline constexpr ULONG COMMS_RECORD_HEAD_SIZE = 12;
inline constexpr ULONG COMMS_ENDPOINT_RECORD_SIZE = 64;
inline constexpr ULONG COMMS_WIDE_STRING_SIZE = 10;  // u16 byte length, reference to UTF-16
inline constexpr ULONG COMMS_CERTIFICATE_SIZE = 14;  // u16 length, u16 position, u16 digest length, reference
inline constexpr ULONG COMMS_DNS_FALLBACK_SIZE = 20; // host, u16 count, reference to wide strings
inline constexpr USHORT COMMS_WIDE_STRING_MAX = 65532;

// Offsets in an endpoint record.
enum : ULONG {
    COMMS_ENDPOINT_FLAGS = 0,
    COMMS_ENDPOINT_FLAGS2 = 4,
    COMMS_ENDPOINT_SERVER = 8,
    COMMS_ENDPOINT_PORT = 18,
    COMMS_ENDPOINT_LFO_SERVER = 20,
    COMMS_ENDPOINT_LFO_PORT = 30,
    COMMS_ENDPOINT_CLOUD_ID = 32,
    COMMS_ENDPOINT_CLOUD_NAME = 34,
    COMMS_ENDPOINT_CERTIFICATE_COUNT = 44,
    COMMS_ENDPOINT_CERTIFICATES = 46,
    COMMS_ENDPOINT_DNS_FALLBACK_COUNT = 54,
    COMMS_ENDPOINT_DNS_FALLBACKS = 56,
};

// The random choices of the link: 8 bytes of /dev/urandom, or the processor's
// time-stamp counter when the device cannot be read.
class ICommsRandom {
public:
    virtual ULONG64 Random64() = 0;

protected:
    ~ICommsRandom() = default;
};
ICommsRandom *QvGetDeviceCommsRandom();

// Addresses handed to the caller: each string is the caller's, freed with
// RtlFreeUnicodeString.
using UnicodeStringVector = RecordPoolArray<UNICODE_STRING>;
// Frees every string of the vector and empties it.
void FreeUnicodeStringVector(UnicodeStringVector *vector);

struct COMMS_CERTIFICATE_PIN {
    USHORT CertificateLength; // DER bytes
    USHORT ChainPosition;
    SIZED_BUFFER Digest; // SHA-256 of the certificate
};

struct COMMS_DNS_FALLBACK {
    UNICODE_STRING HostName;
    RecordPoolArray<UNICODE_STRING> Ipv4{QV_TAG_COMMS_CONFIG};
    RecordPoolArray<UNICODE_STRING> Ipv6{QV_TAG_COMMS_CONFIG};
};

// One endpoint; immutable once parsed and shared by reference.
class CloudEndpointConfig final : public ObjectBase {
public:
    CloudEndpointConfig() : ObjectBase(nullptr) {}
    ~CloudEndpointConfig() override;

    // Fills the entry from a 64-byte endpoint record; on failure every field
    // filled so far is freed again.
    NTSTATUS Fill(const UCHAR *record);

    PCUNICODE_STRING GetTerminationServerName() const { return &m_TerminationServerName; }
    USHORT GetPort() const { return m_Port; }
    PCUNICODE_STRING GetLfoDownloadServerName() const { return &m_LfoDownloadServerName; }
    USHORT GetLfoDownloadPort() const { return m_LfoDownloadPort; }
    PCUNICODE_STRING GetCloudName() const { return &m_CloudName; }
    USHORT GetCloudId() const { return m_CloudId; }
    ULONG GetFlags2() const { return m_Flags2; }
    ULONG GetCertificateCount() const { return m_CertificateCount; }
    const COMMS_CERTIFICATE_PIN *GetCertificate(ULONG index) const { return &m_Certificates[index]; }
    ULONG GetDnsFallbackCount() const { return m_DnsFallbacks.Count(); }
    const COMMS_DNS_FALLBACK *GetDnsFallback(ULONG index) const { return m_DnsFallbacks[index]; }

private:
    NTSTATUS InitializeCertificates(const UCHAR *record);
    NTSTATUS InitializeDnsFallback(const UCHAR *record);
    void FreeFields();

    UNICODE_STRING m_TerminationServerName{};
    USHORT m_Port = 0;
    UNICODE_STRING m_LfoDownloadServerName{};
    USHORT m_LfoDownloadPort = 0;
    UNICODE_STRING m_CloudName{};
    USHORT m_CloudId = 0;
    ULONG m_Flags2 = 0;
    ULONG m_CertificateCount = 0;
    COMMS_CERTIFICATE_PIN *m_Certificates = nullptr;
    RecordPoolArray<COMMS_DNS_FALLBACK *> m_DnsFallbacks{QV_TAG_COMMS_CONFIG};
};

class CommsConfigurations {
public:
    // A null random source is the device's.
    explicit CommsConfigurations(ICommsRandom *random = nullptr) noexcept;
    virtual ~CommsConfigurations();
    CommsConfigurations(const CommsConfigurations &) = delete;
    CommsConfigurations &operator=(const CommsConfigurations &) = delete;

    // Parses the record of size bytes once. A failed parse leaves the list
    // empty; a record shorter than its endpoint count needs is refused.
    NTSTATUS Parse(const void *record, ULONG size);
    bool IsInitialized() const { return m_Initialized != 0; }
    // COMMS_FLAG_DONT_CONNECT of the record.
    bool IsDontConnect() const { return (m_Flags & COMMS_FLAG_DONT_CONNECT) != 0; }

    ULONG GetCount();
    NTSTATUS SetRandomConfigAsActive();
    NTSTATUS SetNextConfigAsActive();
    NTSTATUS SetActiveConfig(USHORT cloudId);
    // Hands out the active entry with a reference, releasing what *entry held;
    // STATUS_NOT_FOUND (and *entry untouched) while none is active.
    NTSTATUS GetActiveConfig(CloudEndpointConfig **entry);

    // Whether the certificate at that chain position is pinned by the active
    // entry (position, DER length and SHA-256 all equal). The digest, when
    // asked for, is a new blob (tag 34) the caller frees.
    NTSTATUS CheckCertificate(const SIZED_BUFFER *certificate, USHORT chainPosition, PSIZED_BUFFER *digest);
    // Appends at most one IPv4 and then one IPv6 fallback address of the host
    // (compared without case). On failure the vector is emptied.
    NTSTATUS ResolveHostName(PCUNICODE_STRING host, UnicodeStringVector *addresses);
    // A new NUL-terminated copy of the active server name (freed with
    // RtlFreeUnicodeString) and its port.
    NTSTATUS GetEndpointInfo(PUNICODE_STRING host, USHORT *port);
    // Frees the caller's previous string, then as GetEndpointInfo for the
    // download server.
    NTSTATUS GetLfoDownloadServerInfo(PUNICODE_STRING host, USHORT *port);

private:
    void DropEntries();
    NTSTATUS EmptyStatus(const char *format);

    ICommsRandom *m_Random;
    BOOLEAN m_Initialized = FALSE;
    BOOLEAN m_LockReady = FALSE;
    ULONG m_Flags = 0;
    RwLock m_Lock;
    ULONG m_Active = 0xFFFFFFFF;
    RecordPoolArray<CloudEndpointConfig *> m_Configs{QV_TAG_COMMS_CONFIG};
};
