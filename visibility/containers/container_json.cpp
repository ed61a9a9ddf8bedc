// String forms of the container records and the path getters over engine JSON.

#define QV_TRACE_FACILITY 14

#include "visibility/containers/container_json.h"

#include <arpa/inet.h>

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

const ContainerMemberPath DeviceMemberPaths[7] = {
    {"/path", JSON_TOKEN_STRING},   {"/type", JSON_TOKEN_STRING},      {"/major", JSON_TOKEN_INTEGER},
    {"/minor", JSON_TOKEN_INTEGER}, {"/fileMode", JSON_TOKEN_INTEGER}, {"/uid", JSON_TOKEN_INTEGER},
    {"/gid", JSON_TOKEN_INTEGER},
};

const ContainerMemberPath MountMemberPaths[4] = {
    {"/destination", JSON_TOKEN_STRING},
    {"/type", JSON_TOKEN_STRING},
    {"/source", JSON_TOKEN_STRING},
    {"/options", JSON_TOKEN_ARRAY_START},
};

namespace {

ULONG PathLength(const char *path) { return static_cast<ULONG>(strlen(path)); }

// One piece of an appended entry: units, or the bytes of ascii widened to
// units when it is given.
struct Piece {
    const WCHAR *Units;
    const char *Ascii;
    ULONG Bytes;
};

#if defined(__SSE2__)
// The 4 or 8 bytes at text as the low lanes of a vector.
__m128i Load4(const char *text)
{
    int value;
    memcpy(&value, text, sizeof(value));
    return _mm_cvtsi32_si128(value);
}
__m128i Load8(const char *text) { return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(text)); }
#endif

// Each byte of ascii becomes its own unit. With SSE2, sixteen or eight at a
// time, and a tail as one more block ending at the last byte (those units
// are written twice, with the same values); nothing is read or written past
// count.
void WidenAscii(WCHAR *units, const char *ascii, ULONG count)
{
    ULONG i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    if (count >= 8) {
        for (; i + 16 <= count; i += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(ascii + i));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(units + i), _mm_unpacklo_epi8(bytes, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(units + i + 8), _mm_unpackhi_epi8(bytes, zero));
        }
        if (i + 8 <= count) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(units + i), _mm_unpacklo_epi8(Load8(ascii + i), zero));
            i += 8;
        }
        if (i < count) {
            const ULONG last = count - 8;
            _mm_storeu_si128(reinterpret_cast<__m128i *>(units + last), _mm_unpacklo_epi8(Load8(ascii + last), zero));
        }
        return;
    }
    if (count >= 4) {
        _mm_storel_epi64(reinterpret_cast<__m128i *>(units), _mm_unpacklo_epi8(Load4(ascii), zero));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(units + count - 4),
                         _mm_unpacklo_epi8(Load4(ascii + count - 4), zero));
        return;
    }
#endif
    for (; i < count; ++i) {
        units[i] = static_cast<WCHAR>(static_cast<UCHAR>(ascii[i]));
    }
}

// The first buffer of a list: an Env or mount list of a few short entries
// fits without growing.
constexpr ULONG kListStartBytes = 256;

// dst := dst [separator] pieces. The buffer holds a terminator not counted.
// A list grows in place while its buffer has room (MaximumLength is never
// more than the buffer holds) and otherwise into one twice its size, so a
// list of n entries is not copied n times.
NTSTATUS AppendPieces(PUNICODE_STRING dst, WCHAR separator, const Piece *pieces, ULONG count)
{
    const ULONG held = dst->Buffer != nullptr ? dst->Length : 0;
    const ULONG separatorBytes = (separator != 0 && held != 0) ? sizeof(WCHAR) : 0;
    ULONG total = held + separatorBytes;
    for (ULONG i = 0; i < count; ++i) {
        total += pieces[i].Bytes;
    }
    if (total > OCI_MAX_STRING_BYTES) {
        return STATUS_BUFFER_OVERFLOW;
    }
    WCHAR *buffer = dst->Buffer;
    WCHAR *replaced = nullptr;
    ULONG capacity = dst->MaximumLength;
    if (buffer == nullptr || total + sizeof(WCHAR) > capacity) {
        capacity = total + sizeof(WCHAR);
        // A separator names a list: its first entry gets room for a few more.
        const ULONG room = held != 0 ? 2 * (held + sizeof(WCHAR)) : (separator != 0 ? kListStartBytes : 0);
        if (room > capacity) {
            capacity = room > OCI_MAX_STRING_BYTES + sizeof(WCHAR) ? OCI_MAX_STRING_BYTES + sizeof(WCHAR) : room;
        }
        buffer = static_cast<WCHAR *>(ExAllocatePoolWithTag(0, capacity, QV_TAG_STRING));
        if (buffer == nullptr) {
            QV_TRACE(2, "Failed to alloc unicode string");
            return STATUS_NO_MEMORY;
        }
        if (held != 0) {
            memcpy(buffer, dst->Buffer, held);
        }
        replaced = dst->Buffer;
    }
    ULONG at = held / sizeof(WCHAR);
    if (separatorBytes != 0) {
        buffer[at++] = separator;
    }
    for (ULONG p = 0; p < count; ++p) {
        const Piece &piece = pieces[p];
        if (piece.Ascii != nullptr) {
            WidenAscii(buffer + at, piece.Ascii, piece.Bytes / sizeof(WCHAR));
        } else if (piece.Bytes != 0) {
            memcpy(buffer + at, piece.Units, piece.Bytes);
        }
        at += piece.Bytes / sizeof(WCHAR);
    }
    buffer[total / sizeof(WCHAR)] = 0;
    if (buffer != dst->Buffer) {
        // The units may have come from the old buffer: it goes last. The
        // counted maximum fits its 16 bits; more buffer is room not used.
        if (replaced != nullptr) {
            ExFreePoolWithTag(replaced, QV_TAG_STRING);
        }
        dst->Buffer = buffer;
        dst->MaximumLength = static_cast<USHORT>(capacity > 0xFFFE ? 0xFFFE : capacity);
    }
    dst->Length = static_cast<USHORT>(total);
    return STATUS_SUCCESS;
}

NTSTATUS AppendUnits(PUNICODE_STRING dst, const WCHAR *units, ULONG bytes, WCHAR separator, const char *ascii = nullptr)
{
    const Piece piece = {units, ascii, bytes};
    return AppendPieces(dst, separator, &piece, 1);
}

// Bytes 1 to 0x7F only: each is its own UTF-16 unit, with no NUL to stop at.
// As signed bytes those are exactly the ones above zero; with SSE2 the bytes
// are tested in blocks as WidenAscii writes them, the tail as one more block
// ending at the last byte.
bool IsPlainAscii(const char *text, ULONG length)
{
    ULONG i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    if (length >= 8) {
        for (; i + 16 <= length; i += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i));
            if (_mm_movemask_epi8(_mm_cmpgt_epi8(bytes, zero)) != 0xFFFF) {
                return false;
            }
        }
        const __m128i head = Load8(text + (i + 8 <= length ? i : length - 8));
        const __m128i tail = Load8(text + length - 8);
        return (_mm_movemask_epi8(_mm_cmpgt_epi8(_mm_unpacklo_epi64(head, tail), zero))) == 0xFFFF;
    }
    if (length >= 4) {
        const __m128i both = _mm_unpacklo_epi32(Load4(text), Load4(text + length - 4));
        return (_mm_movemask_epi8(_mm_cmpgt_epi8(both, zero)) & 0xFF) == 0xFF;
    }
#endif
    for (; i < length; ++i) {
        const auto byte = static_cast<UCHAR>(text[i]);
        if (byte == 0 || byte > 0x7F) {
            return false;
        }
    }
    return true;
}

// Widens ascii into units as WidenAscii does while checking that every byte
// is plain ASCII (1 to 0x7F); false when one is not, with units partly
// written. Nothing is read or written past count.
__attribute__((always_inline)) inline bool WidenPlainAscii(WCHAR *units, const char *ascii, ULONG count)
{
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    if (count >= 8) {
        ULONG i = 0;
        for (; i + 16 <= count; i += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(ascii + i));
            if (_mm_movemask_epi8(_mm_cmpgt_epi8(bytes, zero)) != 0xFFFF) {
                return false;
            }
            _mm_storeu_si128(reinterpret_cast<__m128i *>(units + i), _mm_unpacklo_epi8(bytes, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(units + i + 8), _mm_unpackhi_epi8(bytes, zero));
        }
        if (i < count) {
            // The rest as the block after i and the block ending at the last
            // byte; they may overlap.
            const __m128i head = Load8(ascii + (i + 8 <= count ? i : count - 8));
            const __m128i tail = Load8(ascii + count - 8);
            if (_mm_movemask_epi8(_mm_cmpgt_epi8(_mm_unpacklo_epi64(head, tail), zero)) != 0xFFFF) {
                return false;
            }
            _mm_storeu_si128(reinterpret_cast<__m128i *>(units + (i + 8 <= count ? i : count - 8)),
                             _mm_unpacklo_epi8(head, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(units + count - 8), _mm_unpacklo_epi8(tail, zero));
        }
        return true;
    }
    if (count >= 4) {
        const __m128i head = Load4(ascii);
        const __m128i tail = Load4(ascii + count - 4);
        if ((_mm_movemask_epi8(_mm_cmpgt_epi8(_mm_unpacklo_epi32(head, tail), zero)) & 0xFF) != 0xFF) {
            return false;
        }
        _mm_storel_epi64(reinterpret_cast<__m128i *>(units), _mm_unpacklo_epi8(head, zero));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(units + count - 4), _mm_unpacklo_epi8(tail, zero));
        return true;
    }
#endif
    for (ULONG i = 0; i < count; ++i) {
        const auto byte = static_cast<UCHAR>(ascii[i]);
        if (byte == 0 || byte > 0x7F) {
            return false;
        }
        units[i] = byte;
    }
    return true;
}

// dst := dst [separator] ascii widened into the buffer dst has, when ascii
// is plain ASCII and the result fits; otherwise false with dst as it was.
// The bytes are checked as they are widened, in one pass. No call is made
// here, so the usual entry of a list costs no register saves.
__attribute__((always_inline)) inline bool AppendInPlaceIfPlainAscii(PUNICODE_STRING dst, const char *ascii,
                                                                     ULONG length, WCHAR separator)
{
    WCHAR *buffer = dst->Buffer;
    const ULONG held = dst->Length;
    const ULONG separatorUnits = (separator != 0 && held != 0) ? 1 : 0;
    const ULONG total = held + (separatorUnits + length) * ULONG{sizeof(WCHAR)};
    if (total > OCI_MAX_STRING_BYTES || total + sizeof(WCHAR) > dst->MaximumLength) {
        return false;
    }
    // The units go past the string's end until they are known to be plain;
    // a refused text is wiped from there (the check above keeps it inside
    // the buffer) and leaves the terminator where it was, so nothing of it
    // stays behind the string when the general path then refuses it too.
    WCHAR *at = buffer + held / sizeof(WCHAR);
    if (!WidenPlainAscii(at + separatorUnits, ascii, length)) {
        memset(at, 0, (separatorUnits + length) * sizeof(WCHAR));
        return false;
    }
    if (separatorUnits != 0) {
        *at = separator;
    }
    buffer[total / sizeof(WCHAR)] = 0;
    dst->Length = static_cast<USHORT>(total);
    return true;
}

// The first entry of dst, which has no buffer, into the buffer AppendPieces
// would choose, when ascii is plain ASCII; otherwise false with dst as it
// was.
bool AppendFirstIfPlainAscii(PUNICODE_STRING dst, const char *ascii, ULONG length, WCHAR separator)
{
    const ULONG total = length * ULONG{sizeof(WCHAR)};
    if (total > OCI_MAX_STRING_BYTES) {
        return false;
    }
    ULONG capacity = total + sizeof(WCHAR);
    if (separator != 0 && kListStartBytes > capacity) {
        capacity = kListStartBytes;
    }
    auto *buffer = static_cast<WCHAR *>(ExAllocatePoolWithTag(0, capacity, QV_TAG_STRING));
    if (buffer == nullptr) {
        return false;
    }
    if (!WidenPlainAscii(buffer, ascii, length)) {
        ExFreePoolWithTag(buffer, QV_TAG_STRING);
        return false;
    }
    buffer[length] = 0;
    dst->Buffer = buffer;
    dst->MaximumLength = static_cast<USHORT>(capacity > 0xFFFE ? 0xFFFE : capacity);
    dst->Length = static_cast<USHORT>(total);
    return true;
}

bool ValueInside(const JSON_VALUE &value, ULONG bufferLength)
{
    return value.First < value.Second && value.Second <= bufferLength;
}

struct KeyValueContext {
    PUNICODE_STRING Dst;
};

void KeyValueToken(void *context, ULONG type, const char *key, ULONG keyLength, const char *value, ULONG valueLength,
                   ULONG64)
{
    if (type != JSON_TOKEN_STRING) {
        return;
    }
    auto *ctx = static_cast<KeyValueContext *>(context);
    if (!NT_SUCCESS(AppendKeyValue(ctx->Dst, key, keyLength, value, valueLength))) {
        QV_TRACE(2, "Failed to append keyed string to list");
    }
}

} // namespace

namespace {

// The paths that allocate, convert, grow or refuse, out of line so that
// the plain path stays small.
__attribute__((noinline)) NTSTATUS AppendWithSeparatorSlow(PUNICODE_STRING dst, const char *text, ULONG length,
                                                           WCHAR separator)
{
    if (length * sizeof(WCHAR) <= 0xFFFD) {
        if (dst->Buffer == nullptr && AppendFirstIfPlainAscii(dst, text, length, separator)) {
            return STATUS_SUCCESS;
        }
        if (length == 0) {
            return AppendUnits(dst, nullptr, 0, separator);
        }
        if (IsPlainAscii(text, length)) {
            return AppendUnits(dst, nullptr, length * sizeof(WCHAR), separator, text);
        }
    }
    UNICODE_STRING converted = {};
    NTSTATUS status = Utf8ToUnicodeStringBuffer(&converted, text, length);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Failed to alloc unicode string");
        return status;
    }
    status = AppendUnits(dst, converted.Buffer, converted.Length, separator);
    RtlFreeUnicodeString(&converted);
    return status;
}

} // namespace

NTSTATUS AppendWithSeparator(PUNICODE_STRING dst, const char *text, ULONG length, WCHAR separator)
{
    // Engine texts are mostly plain ASCII (an empty one too): widened in place
    // they give the units the full conversion gives, without its sizing pass
    // and buffer.
    if (dst->Buffer != nullptr && length * sizeof(WCHAR) <= 0xFFFD &&
        AppendInPlaceIfPlainAscii(dst, text, length, separator)) {
        return STATUS_SUCCESS;
    }
    return AppendWithSeparatorSlow(dst, text, length, separator);
}

NTSTATUS AppendUnicodeWithSeparator(PUNICODE_STRING dst, PCUNICODE_STRING src, WCHAR separator)
{
    return AppendUnits(dst, src->Buffer, src->Length, separator);
}

NTSTATUS AppendKeyValue(PUNICODE_STRING dst, const char *key, ULONG keyLength, const char *value, ULONG valueLength)
{
    if (keyLength > 0x7FFF || valueLength > 0x7FFF) {
        return STATUS_BUFFER_OVERFLOW;
    }
    // Labels are mostly plain ASCII: the pair is widened straight into the
    // list, without a buffer of its own.
    if (IsPlainAscii(key, keyLength) && IsPlainAscii(value, valueLength)) {
        const Piece pair[] = {
            {nullptr, key, keyLength * ULONG{sizeof(WCHAR)}},
            {nullptr, ":", ULONG{sizeof(WCHAR)}},
            {nullptr, value, valueLength * ULONG{sizeof(WCHAR)}},
        };
        return AppendPieces(dst, L'|', pair, 3);
    }
    // UTF-16 never takes more units than the UTF-8 bytes.
    const ULONG capacity = (keyLength + 1 + valueLength) * sizeof(WCHAR);
    auto *units = static_cast<WCHAR *>(ExAllocatePoolWithTag(0, capacity + sizeof(WCHAR), QV_TAG_STRING));
    if (units == nullptr) {
        QV_TRACE(2, "Failed to alloc unicode string");
        return STATUS_NO_MEMORY;
    }
    ULONG keyBytes = 0;
    NTSTATUS status = STATUS_SUCCESS;
    if (keyLength != 0) {
        status = RtlUTF8ToUnicodeN(units, keyLength * sizeof(WCHAR), &keyBytes, key, keyLength);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Error coverting key to unicode: %!STATUS!", status);
        ExFreePoolWithTag(units, QV_TAG_STRING);
        return status;
    }
    units[keyBytes / sizeof(WCHAR)] = L':';
    WCHAR *valueUnits = units + keyBytes / sizeof(WCHAR) + 1;
    ULONG valueBytes = 0;
    if (valueLength != 0) {
        status = RtlUTF8ToUnicodeN(valueUnits, valueLength * sizeof(WCHAR), &valueBytes, value, valueLength);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Error converting value to unicode: %!STATUS!", status);
        ExFreePoolWithTag(units, QV_TAG_STRING);
        return status;
    }
    status = AppendUnits(dst, units, keyBytes + sizeof(WCHAR) + valueBytes, L'|');
    ExFreePoolWithTag(units, QV_TAG_STRING);
    return status;
}

NTSTATUS GetStringByPath(const JsonSearch *search, const char *buffer, const char *path, PUNICODE_STRING dst)
{
    JSON_VALUE value = {};
    NTSTATUS status = JsonGetValueByPath(search, path, PathLength(path), JSON_TOKEN_STRING, &value);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (value.Second < value.First || value.Second > search->BufferLength()) {
        return STATUS_UNSUCCESSFUL;
    }
    UNICODE_STRING converted = {};
    const ULONG length = static_cast<ULONG>(value.Second - value.First);
    if (length == 0) {
        RtlFreeUnicodeString(dst);
        return STATUS_SUCCESS;
    }
    status = Utf8ToUnicodeStringBuffer(&converted, buffer + value.First, length);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Failed to convert string to unicode");
        return status;
    }
    RtlFreeUnicodeString(dst);
    *dst = converted;
    return STATUS_SUCCESS;
}

NTSTATUS GetStringListByPath(const JsonSearch *search, const char *buffer, const char *path, PUNICODE_STRING dst)
{
    const ULONG pathLength = PathLength(path);
    ULONG64 count = 0;
    NTSTATUS status = search->GetPathCount(path, pathLength, &count);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UNICODE_STRING list = {};
    for (ULONG64 i = 0; i < count; ++i) {
        JSON_VALUE item = {};
        status = JsonGetArrayElementByPath(search, path, pathLength, i, JSON_TOKEN_STRING, &item);
        if (NT_SUCCESS(status) && !ValueInside(item, search->BufferLength())) {
            status = STATUS_UNSUCCESSFUL;
        }
        if (NT_SUCCESS(status)) {
            status = AppendWithSeparator(&list, buffer + item.First, static_cast<ULONG>(item.Second - item.First),
                                         i > 0 ? L'|' : 0);
        }
        if (!NT_SUCCESS(status)) {
            RtlFreeUnicodeString(&list);
            return status;
        }
    }
    RtlFreeUnicodeString(dst);
    *dst = list;
    return STATUS_SUCCESS;
}

NTSTATUS GetObjectListByPath(const JsonSearch *search, const char *buffer, JsonSearch *memberSearch, const char *path,
                             const ContainerMemberPath *members, ULONG memberCount, PUNICODE_STRING dst)
{
    const ULONG pathLength = PathLength(path);
    ULONG64 count = 0;
    NTSTATUS status = search->GetPathCount(path, pathLength, &count);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UNICODE_STRING list = {};
    for (ULONG64 i = 0; i < count && NT_SUCCESS(status); ++i) {
        memberSearch->ResetResults();
        JSON_VALUE element = {};
        status = JsonGetArrayElementByPath(search, path, pathLength, i, JSON_TOKEN_OBJECT_START, &element);
        if (NT_SUCCESS(status) && !ValueInside(element, search->BufferLength())) {
            status = STATUS_UNSUCCESSFUL;
        }
        if (NT_SUCCESS(status)) {
            status = memberSearch->Parse(buffer + element.First, static_cast<ULONG>(element.Second - element.First));
        }
        const char *text = buffer + element.First;
        const ULONG textLength = static_cast<ULONG>(element.Second - element.First);
        for (ULONG m = 0; m < memberCount && NT_SUCCESS(status); ++m) {
            const WCHAR separator = m == 0 ? (i > 0 ? L'|' : 0) : L',';
            const ULONG memberLength = PathLength(members[m].Path);
            if (members[m].Type == JSON_TOKEN_STRING) {
                JSON_VALUE value = {};
                if (!NT_SUCCESS(memberSearch->GetValue(members[m].Path, memberLength, &value)) ||
                    value.Type != JSON_TOKEN_STRING) {
                    continue;
                }
                if (value.Second < value.First || value.Second > textLength) {
                    status = STATUS_UNSUCCESSFUL;
                    break;
                }
                status = AppendWithSeparator(&list, text + value.First, static_cast<ULONG>(value.Second - value.First),
                                             separator);
            } else if (members[m].Type == JSON_TOKEN_ARRAY_START) {
                ULONG64 items = 0;
                if (!NT_SUCCESS(memberSearch->GetPathCount(members[m].Path, memberLength, &items))) {
                    continue;
                }
                for (ULONG64 j = 0; j < items && NT_SUCCESS(status); ++j) {
                    JSON_VALUE item = {};
                    status = memberSearch->GetArrayElement(members[m].Path, memberLength, j, &item);
                    if (NT_SUCCESS(status) &&
                        (item.Type != JSON_TOKEN_STRING || item.Second < item.First || item.Second > textLength)) {
                        status = STATUS_UNSUCCESSFUL;
                    }
                    if (NT_SUCCESS(status) && j == 0) {
                        status = AppendWithSeparator(&list, ",", 1, 0);
                    }
                    if (NT_SUCCESS(status)) {
                        status = AppendWithSeparator(&list, text + item.First,
                                                     static_cast<ULONG>(item.Second - item.First),
                                                     j == 0 ? L'[' : L',');
                    }
                }
                if (NT_SUCCESS(status) && items > 0) {
                    status = AppendWithSeparator(&list, "]", 1, 0);
                }
            } else {
                char digits[32] = {};
                ULONG size = sizeof(digits);
                if (!NT_SUCCESS(
                        JsonGetIntegerAsTextByPath(memberSearch, members[m].Path, memberLength, digits, &size))) {
                    continue;
                }
                status = AppendWithSeparator(&list, digits, size, separator);
            }
        }
    }
    memberSearch->ResetResults();
    if (!NT_SUCCESS(status)) {
        RtlFreeUnicodeString(&list);
        return status;
    }
    RtlFreeUnicodeString(dst);
    *dst = list;
    return STATUS_SUCCESS;
}

NTSTATUS GetUserByPath(const JsonSearch *search, const char *uidPath, const char *gidPath, ContainerInfo *info)
{
    char uid[32] = {};
    char gid[32] = {};
    ULONG uidSize = sizeof(uid);
    ULONG gidSize = sizeof(gid);
    NTSTATUS status = JsonGetIntegerAsTextByPath(search, uidPath, PathLength(uidPath), uid, &uidSize);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = JsonGetIntegerAsTextByPath(search, gidPath, PathLength(gidPath), gid, &gidSize);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UNICODE_STRING user = {};
    status = AppendWithSeparator(&user, uid, uidSize, 0);
    if (NT_SUCCESS(status)) {
        status = AppendWithSeparator(&user, gid, gidSize, L':');
    }
    if (!NT_SUCCESS(status)) {
        RtlFreeUnicodeString(&user);
        return status;
    }
    RtlFreeUnicodeString(&info->User);
    info->User = user;
    return STATUS_SUCCESS;
}

NTSTATUS GetKeyValueListByPath(const JsonSearch *search, const char *buffer, const char *path, PUNICODE_STRING dst)
{
    JSON_VALUE value = {};
    NTSTATUS status = JsonGetValueByPath(search, path, PathLength(path), JSON_TOKEN_OBJECT_START, &value);
    RtlFreeUnicodeString(dst);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!ValueInside(value, search->BufferLength())) {
        return STATUS_UNSUCCESSFUL;
    }
    KeyValueContext context = {dst};
    status = JsonParse(buffer + value.First, static_cast<ULONG>(value.Second - value.First), KeyValueToken, &context);
    if (!NT_SUCCESS(status)) {
        RtlFreeUnicodeString(dst);
    }
    return status;
}

NTSTATUS GetIPv4ByPath(const JsonSearch *search, const char *buffer, const char *path, ContainerInfo *info)
{
    JSON_VALUE value = {};
    NTSTATUS status = JsonGetValueByPath(search, path, PathLength(path), JSON_TOKEN_STRING, &value);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    char text[16] = {};
    in_addr address = {};
    const ULONG64 length = value.Second - value.First;
    if (value.Second < value.First || value.Second > search->BufferLength() || length > 15) {
        QV_TRACE(2, "Invalid IP4 address");
        return STATUS_UNSUCCESSFUL;
    }
    memcpy(text, buffer + value.First, length);
    if (inet_pton(AF_INET, text, &address) != 1) {
        QV_TRACE(2, "Invalid IP4 address");
        return STATUS_UNSUCCESSFUL;
    }
    status = GetStringByPath(search, buffer, path, &info->IPAddress);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    info->IPv4 = ntohl(address.s_addr);
    return STATUS_SUCCESS;
}

NTSTATUS AddSearchPaths(JsonSearch *search, const ContainerMemberPath *members, ULONG memberCount)
{
    for (ULONG i = 0; i < memberCount; ++i) {
        const NTSTATUS status = search->AddPath(members[i].Path, PathLength(members[i].Path));
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "Failed to add search path: %s", members[i].Path);
            return status;
        }
    }
    return STATUS_SUCCESS;
}
