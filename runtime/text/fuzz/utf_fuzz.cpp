// The UTF-8 / UTF-16 codec over arbitrary bytes, read both as UTF-8 and as
// UTF-16LE: strict and replacing decoding, strict encoding, the allocating
// wrappers, and the round trips that must hold between them.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/base/pool.h"
#include "runtime/testing/fuzz_support.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

namespace {

constexpr NTSTATUS kMalformed = STATUS_UNSUCCESSFUL; // 0xC0000001
constexpr ULONG kTagUtf8String = 424;

bool IsHigh(WCHAR u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(WCHAR u) { return u >= 0xDC00 && u <= 0xDFFF; }

// True when the units hold no lone surrogate.
bool IsWellFormedUtf16(const std::vector<WCHAR> &units)
{
    for (size_t i = 0; i < units.size(); ++i) {
        if (IsHigh(units[i])) {
            if (i + 1 == units.size() || !IsLow(units[i + 1])) {
                return false;
            }
            ++i;
        } else if (IsLow(units[i])) {
            return false;
        }
    }
    return true;
}

// Sizes, then converts into exactly that size; the two counts must agree.
NTSTATUS Decode(const uint8_t *data, size_t size, bool replace, std::vector<WCHAR> *units, BOOLEAN *replaced)
{
    // An empty text still has a source (null is refused).
    const auto *source = size != 0 ? reinterpret_cast<PCSTR>(data) : "";
    const ULONG length = static_cast<ULONG>(size);
    ULONG needed = 0;
    NTSTATUS status = replace ? RtlUTF8ToUnicodeNReplace(nullptr, 0, &needed, source, length, replaced)
                              : RtlUTF8ToUnicodeN(nullptr, 0, &needed, source, length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    QV_FUZZ_CHECK(needed % sizeof(WCHAR) == 0);
    // One unit more than needed, to see the terminator.
    std::vector<WCHAR> buffer(needed / sizeof(WCHAR) + 1, 0x5A5A);
    ULONG written = 0;
    BOOLEAN replacedAgain = FALSE;
    const ULONG capacity = static_cast<ULONG>(buffer.size() * sizeof(WCHAR));
    status = replace ? RtlUTF8ToUnicodeNReplace(buffer.data(), capacity, &written, source, length, &replacedAgain)
                     : RtlUTF8ToUnicodeN(buffer.data(), capacity, &written, source, length);
    QV_FUZZ_CHECK(NT_SUCCESS(status));
    QV_FUZZ_CHECK(written == needed);
    if (replace) {
        QV_FUZZ_CHECK(replacedAgain == *replaced);
    }
    if (size != 0) {
        QV_FUZZ_CHECK(buffer[needed / sizeof(WCHAR)] == 0); // terminated: the count is below the capacity
    }
    buffer.resize(needed / sizeof(WCHAR));
    *units = std::move(buffer);
    return status;
}

// Sizes, then encodes into exactly that size.
NTSTATUS Encode(const std::vector<WCHAR> &units, std::vector<uint8_t> *bytes)
{
    const ULONG length = static_cast<ULONG>(units.size() * sizeof(WCHAR));
    const PCWSTR source = units.empty() ? u"" : units.data();
    ULONG needed = 0;
    NTSTATUS status = RtlUnicodeToUTF8N(nullptr, 0, &needed, source, length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::vector<uint8_t> buffer(needed + 1, 0x5A);
    ULONG written = 0;
    status = RtlUnicodeToUTF8N(reinterpret_cast<PSTR>(buffer.data()), needed + 1, &written, source, length);
    QV_FUZZ_CHECK(NT_SUCCESS(status));
    QV_FUZZ_CHECK(written == needed);
    if (!units.empty()) {
        QV_FUZZ_CHECK(buffer[needed] == 0);
    }
    buffer.resize(needed);
    *bytes = std::move(buffer);
    return status;
}

size_t CountAscii(const uint8_t *data, size_t size)
{
    size_t count = 0;
    for (size_t i = 0; i < size; ++i) {
        count += data[i] >= 0x01 && data[i] <= 0x7F;
    }
    return count;
}

size_t CountAscii(const std::vector<WCHAR> &units)
{
    size_t count = 0;
    for (WCHAR u : units) {
        count += u >= 0x01 && u <= 0x7F;
    }
    return count;
}

void CheckUtf8Input(const uint8_t *data, size_t size)
{
    std::vector<WCHAR> strict;
    BOOLEAN unused = FALSE;
    const NTSTATUS strictStatus = Decode(data, size, false, &strict, &unused);
    QV_FUZZ_CHECK(NT_SUCCESS(strictStatus) || strictStatus == kMalformed);

    std::vector<WCHAR> replaced;
    BOOLEAN wasReplaced = FALSE;
    QV_FUZZ_CHECK(NT_SUCCESS(Decode(data, size, true, &replaced, &wasReplaced)));

    if (NT_SUCCESS(strictStatus)) {
        // Accepted UTF-8 encodes back to exactly its bytes, and the replacing
        // decoder has nothing to replace in it.
        std::vector<uint8_t> back;
        QV_FUZZ_CHECK(NT_SUCCESS(Encode(strict, &back)));
        QV_FUZZ_CHECK(back.size() == size && (size == 0 || memcmp(back.data(), data, size) == 0));
        QV_FUZZ_CHECK(!wasReplaced);
        QV_FUZZ_CHECK(replaced == strict);
    }

    // Replacing output is well-formed UTF-16: it encodes, and what it encodes
    // to decodes strictly to the same units.
    QV_FUZZ_CHECK(IsWellFormedUtf16(replaced));
    std::vector<uint8_t> reencoded;
    QV_FUZZ_CHECK(NT_SUCCESS(Encode(replaced, &reencoded)));
    std::vector<WCHAR> redecoded;
    QV_FUZZ_CHECK(NT_SUCCESS(Decode(reencoded.data(), reencoded.size(), false, &redecoded, &unused)));
    QV_FUZZ_CHECK(redecoded == replaced);

    // A malformed sequence is replaced, never allowed to take a following
    // ASCII character with it.
    QV_FUZZ_CHECK(CountAscii(replaced) == CountAscii(data, size));

    // A destination of half the size keeps the prefix that fit.
    if (NT_SUCCESS(strictStatus) && strict.size() >= 2) {
        std::vector<WCHAR> half(strict.size() / 2, 0);
        ULONG written = 0;
        NTSTATUS status = RtlUTF8ToUnicodeN(half.data(), static_cast<ULONG>(half.size() * sizeof(WCHAR)), &written,
                                            reinterpret_cast<PCSTR>(data), static_cast<ULONG>(size));
        QV_FUZZ_CHECK(status == STATUS_BUFFER_TOO_SMALL);
        // A surrogate pair is stored only whole: the last unit may be unset.
        for (size_t i = 0; i + 1 < half.size(); ++i) {
            QV_FUZZ_CHECK(half[i] == strict[i]);
        }
    }

    // The allocating wrappers: no crash, no leak, consistent answers.
    const auto *text = reinterpret_cast<PCSTR>(data);
    const ULONG length = static_cast<ULONG>(size);
    UNICODE_STRING string = {};
    if (NT_SUCCESS(RtlUTF8StringToUnicodeString(&string, text, length))) {
        QV_FUZZ_CHECK(string.Length + sizeof(WCHAR) <= string.MaximumLength);
        QV_FUZZ_CHECK(string.Buffer[string.Length / sizeof(WCHAR)] == 0);
        RtlFreeUnicodeString(&string);
    }
    PUNICODE_STRING inlineString = nullptr;
    if (NT_SUCCESS(ConvertUTF8ToUnicodeString(&inlineString, text, length))) {
        QV_FUZZ_CHECK(NT_SUCCESS(strictStatus));
        QV_FUZZ_CHECK(inlineString->Length == strict.size() * sizeof(WCHAR));
        QV_FUZZ_CHECK(strict.empty() || memcmp(inlineString->Buffer, strict.data(), inlineString->Length) == 0);
        FreeUnicodeString(inlineString);
    }
    string = {};
    if (NT_SUCCESS(Utf8ToUnicodeStringBuffer(&string, text, length))) {
        QV_FUZZ_CHECK(string.Length == strict.size() * sizeof(WCHAR));
        RtlFreeUnicodeString(&string);
    }
    string = {};
    if (NT_SUCCESS(Utf8ToUnicodeStringOrHex(&string, data, length))) {
        RtlFreeUnicodeString(&string);
    }
    SIZED_BUFFER sized = {};
    BOOLEAN isHex = FALSE;
    if (NT_SUCCESS(Utf8ToUnicodeBufferOrHex(&sized, data, length, &isHex))) {
        if (!isHex) {
            QV_FUZZ_CHECK(sized.Size == strict.size() * sizeof(WCHAR));
        }
        ExFreePoolWithTag(sized.Data, QV_TAG_STRING);
    }
    sized = {};
    BOOLEAN replacedFlag = FALSE;
    if (NT_SUCCESS(Utf8ToUnicodeBufferReplacingInvalid(&sized, data, length, &replacedFlag))) {
        QV_FUZZ_CHECK((sized.Data != nullptr) == (replacedFlag != FALSE));
        if (sized.Data != nullptr) {
            QV_FUZZ_CHECK(sized.Size == replaced.size() * sizeof(WCHAR));
            QV_FUZZ_CHECK(memcmp(sized.Data, replaced.data(), sized.Size) == 0);
            ExFreePoolWithTag(sized.Data, QV_TAG_STRING);
        }
    }
    std::vector<WCHAR> stopAtNul(size + 1);
    ULONG count = 0;
    (void)RtlMultiByteToUnicodeN(stopAtNul.data(), static_cast<ULONG>(stopAtNul.size() * sizeof(WCHAR)), &count,
                                 text, length);
    if (size <= 0x7FFE) {
        ANSI_STRING ansi = {static_cast<USHORT>(size), static_cast<USHORT>(size), const_cast<PSTR>(text)};
        string = {};
        if (NT_SUCCESS(RtlAnsiStringToUnicodeString(&string, &ansi, TRUE))) {
            RtlFreeUnicodeString(&string);
        }
    }
}

void CheckUtf16Input(const uint8_t *data, size_t size)
{
    std::vector<WCHAR> units(size / sizeof(WCHAR));
    if (!units.empty()) {
        memcpy(units.data(), data, units.size() * sizeof(WCHAR));
    }
    std::vector<uint8_t> bytes;
    const NTSTATUS status = Encode(units, &bytes);
    // The encoder refuses exactly the lone surrogates.
    QV_FUZZ_CHECK(NT_SUCCESS(status) == IsWellFormedUtf16(units));
    QV_FUZZ_CHECK(NT_SUCCESS(status) || status == kMalformed);
    if (NT_SUCCESS(status)) {
        std::vector<WCHAR> back;
        BOOLEAN unused = FALSE;
        QV_FUZZ_CHECK(NT_SUCCESS(Decode(bytes.data(), bytes.size(), false, &back, &unused)));
        QV_FUZZ_CHECK(back == units);

        // A destination of half the size fails and keeps whole characters.
        if (bytes.size() >= 2) {
            std::vector<uint8_t> half(bytes.size() / 2, 0);
            ULONG written = 0;
            NTSTATUS cut = RtlUnicodeToUTF8N(reinterpret_cast<PSTR>(half.data()), static_cast<ULONG>(half.size()),
                                             &written, units.data(), static_cast<ULONG>(units.size() * 2));
            QV_FUZZ_CHECK(cut == STATUS_BUFFER_TOO_SMALL);
            QV_FUZZ_CHECK(written <= half.size());
            QV_FUZZ_CHECK(memcmp(half.data(), bytes.data(), written) == 0);
        }
    }

    // An odd final byte is ignored by the encoder, refused by the sizing call.
    ULONG ignored = 0;
    if ((size & 1) != 0) {
        QV_FUZZ_CHECK(RtlUnicodeToUTF8N(nullptr, 0, &ignored, units.empty() ? u"" : units.data(), static_cast<ULONG>(size)) ==
                      STATUS_INVALID_PARAMETER_5);
    }

    if (units.size() <= 0x7FFF) {
        UNICODE_STRING source = {static_cast<USHORT>(units.size() * 2), static_cast<USHORT>(units.size() * 2),
                                 units.data()};
        PSTR utf8 = nullptr;
        ULONG length = 0;
        if (NT_SUCCESS(UnicodeStringToUTF8String(&utf8, &length, &source))) {
            QV_FUZZ_CHECK(NT_SUCCESS(status) && length == bytes.size());
            QV_FUZZ_CHECK((length == 0 || memcmp(utf8, bytes.data(), length) == 0) && utf8[length] == 0);
            ExFreePoolWithTag(utf8, kTagUtf8String);
        }
        char escaped[96];
        ULONG written = 0;
        (void)UnicodeStringToUtf8Buffer(escaped, sizeof(escaped), &written, &source);
        QV_FUZZ_CHECK(written < sizeof(escaped));
        ANSI_STRING ansi = {};
        if (NT_SUCCESS(RtlUnicodeStringToAnsiString(&ansi, &source, TRUE))) {
            QV_FUZZ_CHECK(ansi.Buffer[ansi.Length] == 0);
            RtlFreeAnsiString(&ansi);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    CheckUtf8Input(data, size);
    CheckUtf16Input(data, size);
    return 0;
}
