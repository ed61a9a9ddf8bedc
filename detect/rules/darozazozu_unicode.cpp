#define QV_TRACE_FACILITY 8
#include "detect/rules/darozazozu_unicode.h"

#include <cstring>

#include "detect/rules/darozazozu_numeric.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

using namespace dzunicode;

namespace {

constexpr ULONG kVectorTag = QV_TAG_STRING;

__attribute__((cold)) void LogStatus(const char *message, NTSTATUS status)
{
    QV_TRACE(TRACE_LEVEL_ERROR, message, status);
}

NTSTATUS Fail(const char *message, NTSTATUS status)
{
    LogStatus(message, status);
    return status;
}

bool IsHigh(WCHAR unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLow(WCHAR unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

NTSTATUS Emit(DzCodeUnitVector *output, const WCHAR *units, ULONG count)
{
    const NTSTATUS status = output->Append(units, count);
    if (!NT_SUCCESS(status)) {
        LogStatus("Could not add character to OutputVector: %!STATUS!", status);
    }
    return status;
}

NTSTATUS TransformBmp(ULONG transformation, WCHAR unit, DzCodeUnitVector *output)
{
    if (unit < 0x80) {
        WCHAR mapped = unit;
        if (transformation == DzTransformUpper && unit >= 'a' && unit <= 'z') {
            mapped = static_cast<WCHAR>(unit - 'a' + 'A');
        } else if (transformation != DzTransformUpper && unit >= 'A' && unit <= 'Z') {
            mapped = static_cast<WCHAR>(unit - 'A' + 'a');
        }
        return Emit(output, &mapped, 1);
    }
    const USHORT at = kCaseIndex[unit];
    if (at == 0xFFFF) {
        return Emit(output, &unit, 1);
    }
    const CaseEntry &entry = kCaseEntries[at];
    const USHORT value = transformation == DzTransformUpper
                             ? entry.Upper
                             : (transformation == DzTransformLower ? entry.Lower : entry.Fold);
    const bool expansion = transformation == DzTransformFold ? (entry.Flags & kFoldFlagExpansion) != 0
                                                             : (entry.Flags & kCaseFlagExpansion) != 0;
    if (!expansion) {
        const WCHAR mapped = value == 0xFFFF ? unit : static_cast<WCHAR>(value);
        return Emit(output, &mapped, 1);
    }
    ULONG count;
    const USHORT *units;
    if (transformation == DzTransformFold) {
        count = kFoldExpansions[value].Count;
        units = kFoldExpansions[value].Units;
    } else {
        const CaseExpansion &e = kCaseExpansions[value];
        count = transformation == DzTransformUpper ? e.UpperCount : e.LowerCount;
        units = transformation == DzTransformUpper ? e.Upper : e.Lower;
    }
    if (count > 3) {
        return Fail("BurnUnicodeData.hpp malformed: %!STATUS!", STATUS_DATA_ERROR);
    }
    WCHAR out[3];
    for (ULONG i = 0; i < count; ++i) {
        out[i] = static_cast<WCHAR>(units[i]);
    }
    return Emit(output, out, count);
}

ULONG FindSupplementary(ULONG codePoint);

NTSTATUS TransformPair(ULONG transformation, WCHAR high, WCHAR low, DzCodeUnitVector *output)
{
    if (!IsHigh(high)) {
        return Fail("Invalid high surrogate specified: %!STATUS!", STATUS_INVALID_PARAMETER);
    }
    if (!IsLow(low)) {
        return Fail("Invalid low surrogate specified: %!STATUS!", STATUS_INVALID_PARAMETER);
    }
    const ULONG codePoint = 0x10000 + ((ULONG{high} - 0xD800) << 10) + (ULONG{low} - 0xDC00);
    const ULONG at = FindSupplementary(codePoint);
    WCHAR out[2] = {high, low};
    if (at != kSupplementaryCount) {
        const SupplementaryEntry &e = kSupplementary[at];
        const USHORT *m = transformation == DzTransformUpper ? e.Upper
                                                             : (transformation == DzTransformLower ? e.Lower : e.Fold);
        if (m[0] != 0xFFFF) {
            out[0] = static_cast<WCHAR>(m[0]);
            out[1] = static_cast<WCHAR>(m[1]);
        }
    }
    return Emit(output, out, 2);
}

ULONG FindSupplementary(ULONG codePoint)
{
    ULONG lo = 0;
    ULONG hi = kSupplementaryCount;
    while (lo < hi) {
        const ULONG middle = lo + (hi - lo) / 2;
        if (kSupplementary[middle].CodePoint < codePoint) {
            lo = middle + 1;
        } else {
            hi = middle;
        }
    }
    return lo < kSupplementaryCount && kSupplementary[lo].CodePoint == codePoint ? lo : kSupplementaryCount;
}

// Folding straight into room for 3 units per input unit; false (nothing
// committed) for text the checked walk must refuse with its messages.
bool FoldFast(const WCHAR *units, ULONG count, WCHAR *out, ULONG *written)
{
    ULONG w = 0;
    for (ULONG i = 0; i < count; ++i) {
        const WCHAR unit = units[i];
        if (unit < 0x80) {
            out[w++] = unit >= 'A' && unit <= 'Z' ? static_cast<WCHAR>(unit + 32) : unit;
            continue;
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) {
            if (!IsHigh(unit) || i + 1 >= count || !IsLow(units[i + 1])) {
                return false;
            }
            const WCHAR low = units[++i];
            const ULONG at = FindSupplementary(0x10000 + ((ULONG{unit} - 0xD800) << 10) + (ULONG{low} - 0xDC00));
            if (at != kSupplementaryCount && kSupplementary[at].Fold[0] != 0xFFFF) {
                out[w++] = static_cast<WCHAR>(kSupplementary[at].Fold[0]);
                out[w++] = static_cast<WCHAR>(kSupplementary[at].Fold[1]);
            } else {
                out[w++] = unit;
                out[w++] = low;
            }
            continue;
        }
        const USHORT at = kCaseIndex[unit];
        if (at == 0xFFFF) {
            out[w++] = unit;
            continue;
        }
        const CaseEntry &entry = kCaseEntries[at];
        if ((entry.Flags & kFoldFlagExpansion) == 0) {
            out[w++] = entry.Fold == 0xFFFF ? unit : static_cast<WCHAR>(entry.Fold);
            continue;
        }
        const FoldExpansion &e = kFoldExpansions[entry.Fold];
        if (e.Count > 3) {
            return false;
        }
        for (ULONG k = 0; k < e.Count; ++k) {
            out[w++] = static_cast<WCHAR>(e.Units[k]);
        }
    }
    *written = w;
    return true;
}

// The walk shared by the string transforms: a high surrogate goes with the
// low surrogate after it.
NTSTATUS TransformUnits(ULONG transformation, const WCHAR *units, ULONG count, DzCodeUnitVector *output,
                        const char *failure)
{
    for (ULONG i = 0; i < count; ++i) {
        ULONG take = 1;
        if (IsHigh(units[i])) {
            if (i + 1 >= count || !IsLow(units[i + 1])) {
                return Fail("Bad low surrogate pair specified: %!STATUS!", STATUS_INVALID_PARAMETER);
            }
            take = 2;
        }
        const NTSTATUS status = TransformCharacter(transformation, units + i, take, output);
        if (!NT_SUCCESS(status)) {
            return Fail(failure, status);
        }
        i += take - 1;
    }
    return STATUS_SUCCESS;
}

NTSTATUS TransformString(ULONG transformation, const ReferencedUnicodeString *input, ReferencedUnicodeString **output)
{
    *output = nullptr;
    const UNICODE_STRING *s = ReferencedUnicodeString::GetString(input);
    DzCodeUnitVector units;
    NTSTATUS status = TransformUnits(transformation, s->Buffer, s->Length / sizeof(WCHAR), &units,
                                     "Could not transform sourceVector: %!STATUS!");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (units.Count() > 0xFFFF) {
        return Fail("destVector too long: %!STATUS!", STATUS_INVALID_PARAMETER);
    }
    ReferencedUnicodeBuilder builder;
    status = builder.Allocate(units.Count(), 1, QV_TAG_DZ_TEXT_STRING);
    if (!NT_SUCCESS(status)) {
        return Fail("Failed to initialize refStrBuilder: %!STATUS!", status);
    }
    status = builder.AppendChars(units.Data(), units.Count());
    if (!NT_SUCCESS(status)) {
        return Fail("Failed to Append destVector into refStr with refStrBuilder: %!STATUS!", status);
    }
    *output = builder.Detach();
    return STATUS_SUCCESS;
}

} // namespace

DzCodeUnitVector::~DzCodeUnitVector() { ExFreePoolWithTag(m_Data, kVectorTag); }

NTSTATUS DzCodeUnitVector::Append(const WCHAR *units, ULONG count)
{
    const NTSTATUS status = Reserve(count);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (count != 0) {
        std::memcpy(m_Data + m_Count, units, size_t{count} * sizeof(WCHAR));
    }
    m_Count += count;
    return STATUS_SUCCESS;
}

NTSTATUS DzCodeUnitVector::Reserve(ULONG count)
{
    if (count > 0xFFFFFFFFu - m_Count) {
        return STATUS_INTEGER_OVERFLOW;
    }
    if (m_Count + count > m_Capacity) {
        ULONG64 grown = m_Capacity == 0 ? 16 : ULONG64{m_Capacity} * 2;
        if (grown < ULONG64{m_Count} + count) {
            grown = ULONG64{m_Count} + count;
        }
        if (grown > 0xFFFFFFFFull) {
            grown = 0xFFFFFFFFull;
        }
        auto *data = static_cast<WCHAR *>(ExAllocatePoolWithTag(1, grown * sizeof(WCHAR), kVectorTag));
        if (data == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        if (m_Count != 0) {
            std::memcpy(data, m_Data, size_t{m_Count} * sizeof(WCHAR));
        }
        ExFreePoolWithTag(m_Data, kVectorTag);
        m_Data = data;
        m_Capacity = static_cast<ULONG>(grown);
    }
    return STATUS_SUCCESS;
}

NTSTATUS TransformCharacter(ULONG transformation, const WCHAR *units, ULONG count, DzCodeUnitVector *output)
{
    if (transformation > DzTransformFold) {
        return Fail("unknown transformation type: %!STATUS!", STATUS_INVALID_PARAMETER);
    }
    if (count == 1) {
        if (units[0] >= 0xD800 && units[0] <= 0xDFFF) {
            return Fail("unpaired surrogate: %!STATUS!", STATUS_INVALID_PARAMETER);
        }
        return TransformBmp(transformation, units[0], output);
    }
    if (count == 2) {
        return TransformPair(transformation, units[0], units[1], output);
    }
    return Fail("Bad character specified: %!STATUS!", STATUS_INVALID_PARAMETER);
}

NTSTATUS StringToUpperCase(const ReferencedUnicodeString *input, ReferencedUnicodeString **output)
{
    return TransformString(DzTransformUpper, input, output);
}

NTSTATUS StringToLowerCase(const ReferencedUnicodeString *input, ReferencedUnicodeString **output)
{
    return TransformString(DzTransformLower, input, output);
}

NTSTATUS FoldCodeUnits(const WCHAR *units, ULONG count, DzCodeUnitVector *output)
{
    if (count <= 0x7FFFFFFF / 3 && NT_SUCCESS(output->Reserve(count * 3))) {
        ULONG written = 0;
        if (FoldFast(units, count, output->Tail(), &written)) {
            output->Commit(written);
            return STATUS_SUCCESS;
        }
    }
    return TransformUnits(DzTransformFold, units, count, output, "Could not fold sourceVector: %!STATUS!");
}

LONG CompareStrings(const WCHAR *a, ULONG aCount, const WCHAR *b, ULONG bCount, BOOLEAN ignoreCase)
{
    DzCodeUnitVector foldedA;
    DzCodeUnitVector foldedB;
    // Short strings fold on the stack.
    constexpr ULONG kShort = 256;
    WCHAR stackA[kShort * 3];
    WCHAR stackB[kShort * 3];
    ULONG lengthA = 0;
    ULONG lengthB = 0;
    if (ignoreCase && aCount <= kShort && bCount <= kShort && FoldFast(a, aCount, stackA, &lengthA) &&
        FoldFast(b, bCount, stackB, &lengthB)) {
        a = stackA;
        aCount = lengthA;
        b = stackB;
        bCount = lengthB;
    } else if (ignoreCase) {
        if (!NT_SUCCESS(FoldCodeUnits(a, aCount, &foldedA)) || !NT_SUCCESS(FoldCodeUnits(b, bCount, &foldedB))) {
            return 1;
        }
        a = foldedA.Data();
        aCount = foldedA.Count();
        b = foldedB.Data();
        bCount = foldedB.Count();
    }
    const ULONG shorter = aCount < bCount ? aCount : bCount;
    for (ULONG i = 0; i < shorter; ++i) {
        if (a[i] != b[i]) {
            return static_cast<LONG>(a[i]) - static_cast<LONG>(b[i]);
        }
    }
    return static_cast<LONG>(aCount) - static_cast<LONG>(bCount);
}

LONG CompareUnicodeStrings(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN ignoreCase)
{
    return CompareStrings(a->Buffer, a->Length / sizeof(WCHAR), b->Buffer, b->Length / sizeof(WCHAR), ignoreCase);
}

NTSTATUS AppendStringToRegister(const WCHAR *characters, ULONG count, Register *reg)
{
    if (reg == nullptr || (characters == nullptr && count != 0)) {
        return Fail("Missing input parameter: %!STATUS!", STATUS_INVALID_PARAMETER);
    }
    if (!reg->IsEmpty() && reg->GetValueType() != RegisterTypeString) {
        return Fail("Failed to append unicode string to Register: %!STATUS!", STATUS_OBJECT_TYPE_MISMATCH);
    }
    if (reg->m_Count >= REGISTER_MAX_VALUES) {
        return Fail("Failed to append unicode string to Register: %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
    }
    ReferencedUnicodeBuilder builder;
    NTSTATUS status = builder.Allocate(count, 1, QV_TAG_DZ_TEXT_STRING);
    if (NT_SUCCESS(status)) {
        status = builder.AppendChars(characters, count);
    }
    if (!NT_SUCCESS(status)) {
        return Fail("Failed to allocate referenced unicode string ptr: %!STATUS!", status);
    }
    ReferencedUnicodeString *string = builder.Detach();
    status = Register::AppendValue(reg, RegisterTypeString, reinterpret_cast<ULONG64>(string));
    ReferencedUnicodeString::Release(string);
    if (!NT_SUCCESS(status)) {
        LogStatus("Failed to append unicode string to Register: %!STATUS!", status);
    }
    return status;
}

NTSTATUS SplitString(PCUNICODE_STRING input, PCUNICODE_STRING separator, Register *output)
{
    if (input == nullptr || separator == nullptr) {
        return Fail("Null referenced input string parameter: %!STATUS!", STATUS_INVALID_PARAMETER);
    }
    if ((input->Buffer == nullptr && input->Length != 0) || (separator->Buffer == nullptr && separator->Length != 0)) {
        return Fail("Null input string parameter: %!STATUS!", STATUS_INVALID_PARAMETER);
    }
    const WCHAR *text = input->Buffer;
    const ULONG length = input->Length / sizeof(WCHAR);
    const WCHAR *sep = separator->Buffer;
    const ULONG sepLength = separator->Length / sizeof(WCHAR);
    if (sepLength == 0 || sepLength > length) {
        return AppendStringToRegister(text, length, output);
    }
    ULONG start = 0;
    ULONG at = 0;
    while (at + sepLength <= length) {
        if (std::memcmp(text + at, sep, size_t{sepLength} * sizeof(WCHAR)) == 0) {
            const NTSTATUS status = AppendStringToRegister(text + start, at - start, output);
            if (!NT_SUCCESS(status)) {
                return status;
            }
            at += sepLength;
            start = at;
        } else {
            ++at;
        }
    }
    // No empty last piece after a trailing separator.
    if (start < length) {
        return AppendStringToRegister(text + start, length - start, output);
    }
    return STATUS_SUCCESS;
}

NTSTATUS MakeStringArray(const Register *reg, PUNICODE_STRING **array)
{
    *array = nullptr;
    if (reg->GetValueType() != RegisterTypeString) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Attempted to create StringArray from invalid register type");
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    auto *out = static_cast<PUNICODE_STRING *>(
        ExAllocatePoolWithTag(1, (reg->m_Count == 0 ? 1 : reg->m_Count) * sizeof(PUNICODE_STRING), kVectorTag));
    if (out == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate unicode string array for conversion");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG64 i = 0; i < reg->m_Count; ++i) {
        auto *block = reinterpret_cast<ReferencedUnicodeString *>(reg->m_Slots[i]);
        if (block == nullptr) {
            ExFreePoolWithTag(out, kVectorTag);
            return STATUS_DATA_ERROR;
        }
        out[i] = ReferencedUnicodeString::GetString(block);
    }
    *array = out;
    return STATUS_SUCCESS;
}

NTSTATUS MakeBufferArray(const Register *reg, PSIZED_BUFFER **array)
{
    *array = nullptr;
    if (reg->GetValueType() != RegisterTypeBuffer) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Attempted to create BufferArray from invalid register type");
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    auto *out = static_cast<PSIZED_BUFFER *>(
        ExAllocatePoolWithTag(1, (reg->m_Count == 0 ? 1 : reg->m_Count) * sizeof(PSIZED_BUFFER), kVectorTag));
    if (out == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate BufferArray for conversion");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG64 i = 0; i < reg->m_Count; ++i) {
        auto *block = reinterpret_cast<ReferencedSizedBuffer *>(reg->m_Slots[i]);
        if (block == nullptr) {
            ExFreePoolWithTag(out, kVectorTag);
            return STATUS_DATA_ERROR;
        }
        out[i] = ReferencedSizedBuffer::GetBuffer(block);
    }
    *array = out;
    return STATUS_SUCCESS;
}

void FreeStringArray(PUNICODE_STRING *array) { ExFreePoolWithTag(array, kVectorTag); }
void FreeBufferArray(PSIZED_BUFFER *array) { ExFreePoolWithTag(array, kVectorTag); }

NTSTATUS CreateStringFromConstant(USHORT lengthInBytes, const WCHAR *characters, ReferencedUnicodeString **string)
{
    UNICODE_STRING source{lengthInBytes, lengthInBytes, const_cast<PWSTR>(characters)};
    const NTSTATUS status = ReferencedUnicodeString::CreateVariant(&source, 1, QV_TAG_DZ_TEXT_STRING, string);
    if (!NT_SUCCESS(status)) {
        LogStatus("Failed to create ReferencedUnicodeString: %!STATUS!", status);
    }
    return status;
}

NTSTATUS CreateBufferFromConstant(ULONG length, const UCHAR *bytes, ReferencedSizedBuffer **buffer)
{
    const SIZED_BUFFER source{length, const_cast<PUCHAR>(bytes)};
    const NTSTATUS status = ReferencedSizedBuffer::CreateVariant(&source, 1, QV_TAG_DZ_TEXT_BUFFER, buffer);
    if (!NT_SUCCESS(status)) {
        LogStatus("Failed to create ReferencedSizedBuffer: %!STATUS!", status);
    }
    return status;
}

NTSTATUS CreateBufferFromStringConstant(USHORT lengthInBytes, const WCHAR *characters, ReferencedSizedBuffer **buffer)
{
    return CreateBufferFromConstant(lengthInBytes, reinterpret_cast<const UCHAR *>(characters), buffer);
}

NTSTATUS CheckShiftWidth(ULONG64 width)
{
    if (width < 64) {
        return STATUS_SUCCESS;
    }
    return Fail("Right hand width operand is wider than the widthof the type of the left numeric value: %!STATUS!",
                STATUS_INVALID_PARAMETER);
}
