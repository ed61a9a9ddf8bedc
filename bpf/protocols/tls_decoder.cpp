// TLS ClientHello: offered version, server name and the MD5 of the hello's
// parameters (version, suites, extension types, groups, point formats).

#define QV_TRACE_FACILITY 2
#include <atomic>
#include <cstring>

#include "bpf/protocols/protocol_decoders.h"
#include "core/config/event_ids.h"
#include "runtime/base/hash_services.h"
#include "runtime/base/pool.h"
#include "runtime/base/services.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"

namespace {

constexpr UCHAR kContentHandshake = 22;
constexpr UCHAR kHandshakeClientHello = 1;
constexpr USHORT kExtServerName = 0;
constexpr USHORT kExtSupportedGroups = 10;
constexpr USHORT kExtPointFormats = 11;
constexpr USHORT kExtSupportedVersions = 43;

const TlsExclusionList kNoExclusions = {nullptr, 0};
std::atomic<const TlsExclusionList *> g_Exclusions{&kNoExclusions};

USHORT Read16(const UCHAR *at) { return static_cast<USHORT>((at[0] << 8) | at[1]); }

bool IsKnownVersion(USHORT version) { return version >= 0x0301 && version <= 0x0304; }
bool IsGrease(USHORT value) { return (value >> 8) == (value & 0xFF) && (value & 0x0F) == 0x0A; }

// A cursor over a body: every read checks the bytes left first.
struct Reader {
    const UCHAR *Data;
    ULONG Length;
    ULONG At = 0;

    ULONG Left() const { return Length - At; }
    bool Skip(ULONG count)
    {
        if (count > Left()) {
            return false;
        }
        At += count;
        return true;
    }
    bool U8(ULONG *value)
    {
        if (Left() < 1) {
            return false;
        }
        *value = Data[At++];
        return true;
    }
    bool U16(ULONG *value)
    {
        if (Left() < 2) {
            return false;
        }
        *value = Read16(Data + At);
        At += 2;
        return true;
    }
    bool Take(ULONG count, ByteView *view)
    {
        if (count > Left()) {
            return false;
        }
        *view = ByteView{Data + At, count};
        At += count;
        return true;
    }
};

NTSTATUS ParseServerName(ByteView data, TlsClientHelloInfo *hello)
{
    if (data.Length < 2 || ULONG{Read16(data.Data)} + 2 != data.Length) {
        return STATUS_NOT_THIS_PROTOCOL;
    }
    Reader entries{data.Data, data.Length, 2};
    while (entries.Left() != 0) {
        ULONG type = 0;
        ULONG length = 0;
        ByteView name;
        if (!entries.U8(&type) || !entries.U16(&length) || !entries.Take(length, &name)) {
            return STATUS_NOT_THIS_PROTOCOL;
        }
        if (type == 0 && hello->ServerName.Data == nullptr) {
            hello->ServerName = name;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS ParseSupportedVersions(ByteView data, TlsClientHelloInfo *hello)
{
    if (data.Length < 1) {
        return STATUS_NOT_THIS_PROTOCOL;
    }
    const ULONG listLength = data.Data[0];
    if ((listLength & 1) != 0 || listLength + 1 > data.Length) {
        return STATUS_NOT_THIS_PROTOCOL;
    }
    for (ULONG at = 1; at < listLength + 1; at += 2) {
        const USHORT version = Read16(data.Data + at);
        if (IsGrease(version)) {
            continue;
        }
        if (version == 0x0304) {
            if (hello->LegacyVersion == 0x0303) {
                hello->EffectiveVersion = 0x0304;
            }
        } else if (version < 0x0301 || version > 0x0303) {
            return STATUS_NOT_THIS_PROTOCOL;
        }
    }
    return STATUS_SUCCESS;
}

bool AppendCharacter(char *text, ULONG capacity, ULONG *length, char c)
{
    if (*length + 2 > capacity) {
        return false;
    }
    text[(*length)++] = c;
    text[*length] = '\0';
    return true;
}

// A '-' separated list of 16-bit (width 2) or 8-bit (width 1) values.
bool AppendList(char *text, ULONG capacity, ULONG *length, ByteView list, ULONG width)
{
    for (ULONG at = 0; at + width <= list.Length; at += width) {
        if (at != 0 && !AppendCharacter(text, capacity, length, '-')) {
            return false;
        }
        const USHORT value = width == 2 ? Read16(list.Data + at) : list.Data[at];
        if (!AppendDecimal(text, capacity, length, value)) {
            return false;
        }
    }
    return true;
}

bool IsExcluded(const UCHAR *digest)
{
    const TlsExclusionList *list = g_Exclusions.load();
    for (ULONG i = 0; i < list->Count; ++i) {
        if (memcmp(list->Digests[i], digest, 16) == 0) {
            return true;
        }
    }
    return false;
}

// The MD5 of the fingerprint text; false (nothing to report) when it
// cannot be had.
bool FingerprintDigest(const TlsClientHelloInfo *hello, UCHAR *digest)
{
    IHashServices *hash = QvHashServices();
    if (hash == nullptr) {
        return false;
    }
    HashContext context{};
    if (!NT_SUCCESS(hash->InitHashContext(&context, HASH_ALGORITHM_MD5))) {
        return false;
    }
    char text[TLS_FINGERPRINT_CAPACITY];
    ULONG length = 0;
    bool ok = NT_SUCCESS(BuildTlsFingerprint(hello, text, &length));
    if (ok) {
        const SIZED_BUFFER input{length, reinterpret_cast<PUCHAR>(text)};
        PSIZED_BUFFER result = nullptr;
        NTSTATUS status = hash->UpdateHashContext(&context, &input);
        if (NT_SUCCESS(status)) {
            status = hash->FinalizeHashContext(&context, &result);
        }
        if (NT_SUCCESS(status) && result != nullptr && result->Size == MD5_DIGEST_SIZE) {
            memcpy(digest, result->Data, MD5_DIGEST_SIZE);
        } else {
            QV_TRACE(TRACE_LEVEL_WARNING, "Failed to calculate hash: %!STATUS!",
                     NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status);
            ok = false;
        }
        if (result != nullptr) {
            ExFreePoolWithTag(result, QV_TAG_INLINE_SIZED);
        }
    }
    return ok;
}

} // namespace

const TlsExclusionList *SetTlsExclusionList(const TlsExclusionList *list)
{
    return g_Exclusions.exchange(list != nullptr ? list : &kNoExclusions);
}

bool AppendDecimal(char *text, ULONG capacity, ULONG *length, USHORT value)
{
    char digits[5];
    ULONG count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value = static_cast<USHORT>(value / 10);
    } while (value != 0);
    if (*length + count + 1 > capacity) {
        return false;
    }
    while (count != 0) {
        text[(*length)++] = digits[--count];
    }
    text[*length] = '\0';
    return true;
}

NTSTATUS ParseTlsRecord(ByteView payload, TlsClientHelloInfo *hello, ULONG *missing)
{
    *hello = TlsClientHelloInfo{};
    *missing = 0;
    if (payload.Data == nullptr || payload.Length < 5 || !IsKnownVersion(Read16(payload.Data + 1))) {
        return STATUS_NOT_THIS_PROTOCOL;
    }
    const ULONG recordLength = Read16(payload.Data + 3);
    if (payload.Length - 5 < recordLength) {
        *missing = recordLength - (payload.Length - 5);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    if (payload.Data[0] != kContentHandshake) {
        return STATUS_NOT_SUPPORTED;
    }
    return ParseTlsHandshake(ByteView{payload.Data + 5, recordLength}, hello);
}

NTSTATUS ParseTlsHandshake(ByteView fragment, TlsClientHelloInfo *hello)
{
    if (fragment.Length < 4) {
        return STATUS_NOT_THIS_PROTOCOL;
    }
    const ULONG bodyLength = (ULONG{fragment.Data[1]} << 16) | (ULONG{fragment.Data[2]} << 8) | fragment.Data[3];
    if (bodyLength > fragment.Length - 4) {
        return STATUS_NOT_THIS_PROTOCOL;
    }
    if (fragment.Data[0] != kHandshakeClientHello) {
        return STATUS_NOT_SUPPORTED;
    }
    return ParseClientHello(ByteView{fragment.Data + 4, bodyLength}, hello);
}

NTSTATUS ParseClientHello(ByteView body, TlsClientHelloInfo *hello)
{
    Reader reader{body.Data, body.Length};
    ULONG version = 0;
    if (!reader.U16(&version) || !IsKnownVersion(static_cast<USHORT>(version))) {
        return STATUS_NOT_THIS_PROTOCOL;
    }
    hello->LegacyVersion = static_cast<USHORT>(version);
    hello->EffectiveVersion = hello->LegacyVersion;
    ULONG length = 0;
    if (!reader.Skip(32) || !reader.U8(&length) || !reader.Skip(length) || !reader.U16(&length) ||
        !reader.Take(length, &hello->CipherSuites) || !reader.U8(&length) || !reader.Skip(length) ||
        !reader.U16(&length) || !reader.Take(length, &hello->Extensions)) {
        return STATUS_NOT_THIS_PROTOCOL;
    }
    Reader extensions{hello->Extensions.Data, hello->Extensions.Length};
    while (extensions.Left() != 0) {
        ULONG type = 0;
        ByteView data;
        if (!extensions.U16(&type) || !extensions.U16(&length) || !extensions.Take(length, &data)) {
            return STATUS_NOT_THIS_PROTOCOL;
        }
        NTSTATUS status = STATUS_SUCCESS;
        switch (type) {
        case kExtServerName:
            status = ParseServerName(data, hello);
            break;
        case kExtSupportedGroups:
            if (data.Length < 2 || ULONG{Read16(data.Data)} + 2 > data.Length) {
                return STATUS_NOT_THIS_PROTOCOL;
            }
            hello->SupportedGroups = ByteView{data.Data + 2, Read16(data.Data)};
            break;
        case kExtPointFormats:
            if (data.Length < 1 || ULONG{data.Data[0]} + 1 > data.Length) {
                return STATUS_NOT_THIS_PROTOCOL;
            }
            hello->PointFormats = ByteView{data.Data + 1, data.Data[0]};
            break;
        case kExtSupportedVersions:
            status = ParseSupportedVersions(data, hello);
            break;
        default:
            break;
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS BuildTlsFingerprint(const TlsClientHelloInfo *hello, char *text, ULONG *length)
{
    constexpr ULONG capacity = TLS_FINGERPRINT_CAPACITY;
    *length = 0;
    text[0] = '\0';
    bool ok = AppendDecimal(text, capacity, length, hello->LegacyVersion) &&
              AppendCharacter(text, capacity, length, ',') &&
              AppendList(text, capacity, length, hello->CipherSuites, 2) &&
              AppendCharacter(text, capacity, length, ',');
    Reader extensions{hello->Extensions.Data, hello->Extensions.Length};
    bool first = true;
    while (ok && extensions.Left() >= 4) {
        ULONG type = 0;
        ULONG size = 0;
        (void)extensions.U16(&type);
        (void)extensions.U16(&size);
        if (!extensions.Skip(size)) {
            break;
        }
        ok = (first || AppendCharacter(text, capacity, length, '-')) &&
             AppendDecimal(text, capacity, length, static_cast<USHORT>(type));
        first = false;
    }
    ok = ok && AppendCharacter(text, capacity, length, ',') &&
         AppendList(text, capacity, length, hello->SupportedGroups, 2) &&
         AppendCharacter(text, capacity, length, ',') && AppendList(text, capacity, length, hello->PointFormats, 1);
    return ok ? STATUS_SUCCESS : STATUS_INVALID_BUFFER_SIZE;
}

NTSTATUS DecodeTls(const NetworkDataRecord *record, ULONG64 upid)
{
    if (record->Protocol != IPPROTO_NUMBER_TCP) {
        return STATUS_WRONG_TRANSPORT;
    }
    TlsClientHelloInfo hello;
    ULONG missing = 0;
    NTSTATUS status = ParseTlsRecord(ByteView{record->Payload, static_cast<ULONG>(record->PayloadLength)}, &hello,
                                     &missing);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UNICODE_STRING serverName{};
    status = TextToUnicode(TextView{reinterpret_cast<const char *>(hello.ServerName.Data), hello.ServerName.Length},
                           &serverName);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const USHORT versionCode = static_cast<USHORT>(hello.EffectiveVersion - 0x0301);
    UCHAR digest[MD5_DIGEST_SIZE] = {};
    const bool haveDigest = FingerprintDigest(&hello, digest);
    if (haveDigest && IsExcluded(digest)) {
        RtlFreeUnicodeString(&serverName);
        return STATUS_SUCCESS;
    }
    RemoteAddressField address;
    if (!GetRemoteAddressField(record, &address)) {
        status = STATUS_FAMILY_NOT_REPORTED;
    } else {
        const ULONG zero = 0;
        const USHORT remotePort = NetToHost16(record->DestinationPort);
        const SIZED_BUFFER digestValue{MD5_DIGEST_SIZE, digest};
        const ProtocolField fields[] = {{FIELD_TLS_RESERVED, &zero},
                                        {FIELD_CONTEXT_TIME_STAMP, &record->Timestamp},
                                        {FIELD_CONTEXT_PROCESS_ID, &upid},
                                        {FIELD_TLS_VERSION, &versionCode},
                                        {FIELD_NET_REMOTE_PORT, &remotePort},
                                        {FIELD_DOMAIN_NAME, &serverName},
                                        address.Field,
                                        {FIELD_TLS_FINGERPRINT, haveDigest ? &digestValue : nullptr}};
        status = ThrowProtocolEvent(1, EVENT_TLS_CLIENT_HELLO, fields, sizeof(fields) / sizeof(fields[0]));
    }
    RtlFreeUnicodeString(&serverName);
    return status;
}
