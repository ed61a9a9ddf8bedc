#define QV_TRACE_FACILITY 10

#include "detect/enhancers/formatted_string_enhancer.h"

#include <cstring>

#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/text/text.h"

namespace {

constexpr ULONG QV_TAG_FORMATTED_STRING = 1024;
constexpr ULONG kWorkChars = 64;
constexpr USHORT kFieldTypeIpv4 = 25;
constexpr USHORT kFieldTypeIpv6 = 0xD01A;

bool IsPointerType(USHORT type) { return type == 2 || type == 10 || type == 5; }

FORMATTED_STRING_ITEM ItemAt(const FORMATTED_STRING_CONFIG &config, USHORT index)
{
    FORMATTED_STRING_ITEM item;
    memcpy(&item, config.Items + index, sizeof(item));
    return item;
}

ULONG64 ReadScalar(const void *value, USHORT fieldType)
{
    ULONG64 number = 0;
    memcpy(&number, value, FormattedFieldTypeSize(fieldType));
    return number;
}

// Digits of value in base 10 or 16 into text (kWorkChars); the count.
ULONG WriteNumber(ULONG64 value, ULONG base, bool upper, WCHAR *text)
{
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    WCHAR reversed[kWorkChars];
    ULONG count = 0;
    do {
        reversed[count++] = static_cast<WCHAR>(digits[value % base]);
        value /= base;
    } while (value != 0);
    for (ULONG i = 0; i < count; ++i) {
        text[i] = reversed[count - 1 - i];
    }
    return count;
}

// One item's text: into work (kWorkChars) or, for a long buffer, into
// *allocated; *text and *chars describe it.
NTSTATUS ConvertItem(const FORMATTED_STRING_ITEM &item, const void *value, WCHAR *work, WCHAR **allocated,
                     const WCHAR **text, ULONG *chars)
{
    *text = work;
    switch (item.ConversionType) {
    case FORMAT_DECIMAL:
        *chars = WriteNumber(ReadScalar(value, item.FieldType), 10, false, work);
        return STATUS_SUCCESS;
    case FORMAT_HEX_LOWER:
    case FORMAT_HEX_UPPER:
        *chars = WriteNumber(ReadScalar(value, item.FieldType), 16, item.ConversionType == FORMAT_HEX_UPPER, work);
        return STATUS_SUCCESS;
    case FORMAT_CHARACTER:
        work[0] = static_cast<WCHAR>(ReadScalar(value, item.FieldType) & 0xFFFF);
        *chars = 1;
        return STATUS_SUCCESS;
    case FORMAT_STRING: {
        const auto *string = static_cast<const UNICODE_STRING *>(value);
        *text = string->Buffer;
        *chars = string->Buffer != nullptr ? string->Length / sizeof(WCHAR) : 0;
        return STATUS_SUCCESS;
    }
    case FORMAT_POINTER: {
        WCHAR digits[kWorkChars];
        const ULONG count = WriteNumber(ReadScalar(value, item.FieldType), 16, true, digits);
        for (ULONG i = 0; i < 16 - count; ++i) {
            work[i] = L'0';
        }
        memcpy(work + (16 - count), digits, count * sizeof(WCHAR));
        *chars = 16;
        return STATUS_SUCCESS;
    }
    case FORMAT_IP_ADDRESS: {
        UNICODE_STRING out{0, static_cast<USHORT>(kWorkChars * sizeof(WCHAR)), work};
        NTSTATUS status;
        if (item.FieldType == kFieldTypeIpv4) {
            ULONG address;
            memcpy(&address, value, sizeof(address));
            status = FormatIpv4Address(&out, address);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert IPv4 Address to UNICODE_STRING: %!STATUS!", status);
            }
        } else {
            const auto *buffer = static_cast<const SIZED_BUFFER *>(value);
            status = buffer->Size == 16 && buffer->Data != nullptr ? FormatIpv6Address(&out, buffer)
                                                                   : STATUS_INVALID_PARAMETER;
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert IPv6 Address to UNICODE_STRING: %!STATUS!", status);
            }
        }
        *chars = out.Length / sizeof(WCHAR);
        return status;
    }
    case FORMAT_TAG_COLLECTION:
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert TagCollection to UNICODE_STRING: %!STATUS!",
                 STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    case FORMAT_BUFFER_HEX: {
        const auto *buffer = static_cast<const SIZED_BUFFER *>(value);
        if (buffer->Size > FORMATTED_STRING_MAX_BUFFER || (buffer->Size != 0 && buffer->Data == nullptr)) {
            return STATUS_NOT_SUPPORTED;
        }
        WCHAR *target = work;
        if (buffer->Size * 2 > kWorkChars) {
            *allocated = static_cast<WCHAR *>(
                ExAllocatePoolWithTag(PagedPool, buffer->Size * 2 * sizeof(WCHAR), QV_TAG_FORMATTED_STRING));
            if (*allocated == nullptr) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            target = *allocated;
        }
        static const char kHex[] = "0123456789ABCDEF";
        for (ULONG i = 0; i < buffer->Size; ++i) {
            target[i * 2] = static_cast<WCHAR>(kHex[buffer->Data[i] >> 4]);
            target[i * 2 + 1] = static_cast<WCHAR>(kHex[buffer->Data[i] & 0xF]);
        }
        *text = target;
        *chars = buffer->Size * 2;
        return STATUS_SUCCESS;
    }
    case FORMAT_IPV6_FULL: {
        const auto *buffer = static_cast<const SIZED_BUFFER *>(value);
        if (buffer->Size != 16 || buffer->Data == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert IPv6 Address to UNICODE_STRING: %!STATUS!",
                     STATUS_INVALID_PARAMETER);
            return STATUS_INVALID_PARAMETER;
        }
        static const char kHex[] = "0123456789abcdef";
        ULONG at = 0;
        for (ULONG i = 0; i < 16; ++i) {
            if (i != 0 && i % 2 == 0) {
                work[at++] = L':';
            }
            work[at++] = static_cast<WCHAR>(kHex[buffer->Data[i] >> 4]);
            work[at++] = static_cast<WCHAR>(kHex[buffer->Data[i] & 0xF]);
        }
        *chars = at;
        return STATUS_SUCCESS;
    }
    default:
        return STATUS_NOT_SUPPORTED;
    }
}

// The conversion's natural length in characters.
NTSTATUS NaturalLength(const FORMATTED_STRING_ITEM &item, const void *value, ULONG *chars)
{
    switch (item.ConversionType) {
    case FORMAT_TAG_COLLECTION:
        *chars = item.FieldLengthMin;
        return STATUS_SUCCESS;
    case FORMAT_BUFFER_HEX: {
        const auto *buffer = static_cast<const SIZED_BUFFER *>(value);
        if (buffer->Size > FORMATTED_STRING_MAX_BUFFER) {
            QV_TRACE(TRACE_LEVEL_ERROR, "SIZED_BUFFER is too large to convert (%d > %d)",
                     static_cast<int>(buffer->Size), static_cast<int>(FORMATTED_STRING_MAX_BUFFER));
            return STATUS_NOT_SUPPORTED;
        }
        *chars = buffer->Size * 2;
        return STATUS_SUCCESS;
    }
    default: {
        WCHAR work[kWorkChars];
        WCHAR *allocated = nullptr;
        const WCHAR *text = nullptr;
        const NTSTATUS status = ConvertItem(item, value, work, &allocated, &text, chars);
        if (allocated != nullptr) {
            ExFreePoolWithTag(allocated, QV_TAG_FORMATTED_STRING);
        }
        return status;
    }
    }
}

void Append(UNICODE_STRING *out, const WCHAR *text, ULONG chars)
{
    if (chars != 0) {
        memcpy(out->Buffer + out->Length / sizeof(WCHAR), text, chars * sizeof(WCHAR));
        out->Length = static_cast<USHORT>(out->Length + chars * sizeof(WCHAR));
    }
}

void AppendRepeated(UNICODE_STRING *out, WCHAR character, ULONG count)
{
    WCHAR *at = out->Buffer + out->Length / sizeof(WCHAR);
    for (ULONG i = 0; i < count; ++i) {
        at[i] = character;
    }
    out->Length = static_cast<USHORT>(out->Length + count * sizeof(WCHAR));
}

} // namespace

ULONG FormattedFieldTypeSize(USHORT fieldType)
{
    static constexpr UCHAR kSizes[90] = {
        // 0-9
        0,
        8,
        8,
        4,
        4,
        8,
        0,
        4,
        4,
        0,
        // 10-19
        8,
        2,
        1,
        8,
        8,
        0,
        4,
        0,
        8,
        0,
        // 20-29
        0,
        1,
        8,
        0,
        0,
        4,
        0,
        0,
        4,
        2,
        // 30-39
        8,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        8,
        // 40-49
        8,
        0,
        0,
        0,
        4,
        0,
        2,
        0,
        4,
        0,
        // 50-59
        0,
        0,
        8,
        0,
        0,
        0,
        0,
        0,
        4,
        2,
        // 60-69
        0,
        0,
        4,
        8,
        8,
        0,
        0,
        8,
        0,
        2,
        // 70-79
        4,
        4,
        8,
        0,
        2,
        4,
        2,
        4,
        2,
        4,
        // 80-89
        0,
        8,
        2,
        0,
        0,
        0,
        0,
        0,
        4,
        8,
    };
    return fieldType < 90 ? kSizes[fieldType] : 0;
}

NTSTATUS FormattedStringEnhancer::PrepareSetConfiguration(const void *config, SIZE_T size, ComponentContext *,
                                                          IEventBus *bus)
{
    m_Configured = false;
    FORMATTED_STRING_CONFIG record{};
    if (config != nullptr && size >= sizeof(record)) {
        memcpy(&record, config, sizeof(record));
    }
    if (config == nullptr || size < sizeof(record) || record.Version != FORMATTED_STRING_CONFIG_VERSION) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ConfigSize %d is too small, or version unrecognized.", static_cast<int>(size));
        return STATUS_BAD_CONFIGURATION;
    }
    if (record.OutputFieldId == 0 || record.OutputFieldId > FORMATTED_STRING_MAX_FIELD_ID) {
        QV_TRACE(TRACE_LEVEL_ERROR, "OutputFieldId(%u) is invalid.", record.OutputFieldId);
        return STATUS_BAD_CONFIGURATION;
    }
    if (record.ItemCount > FORMATTED_STRING_MAX_ITEMS) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Too many items. %d > %d (max).", record.ItemCount, FORMATTED_STRING_MAX_ITEMS);
        return STATUS_BAD_CONFIGURATION;
    }
    // Texts and items must be where the lengths say.
    if ((record.ItemCount != 0 && record.Items == nullptr) || (record.PrefixLength != 0 && record.Prefix == nullptr) ||
        (record.PrefixLength % 2) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ConfigSize %d is too small, or version unrecognized.", static_cast<int>(size));
        return STATUS_BAD_CONFIGURATION;
    }
    for (USHORT i = 0; i < record.ItemCount; ++i) {
        const FORMATTED_STRING_ITEM item = ItemAt(record, i);
        if (item.FieldLengthMax < item.FieldLengthMin) {
            QV_TRACE(TRACE_LEVEL_ERROR, "InputItem[%d].FieldLengthMax < Min (%u > %u).", i, item.FieldLengthMin,
                     item.FieldLengthMax);
            return STATUS_BAD_CONFIGURATION;
        }
        if ((item.SuffixLength != 0 && item.Suffix == nullptr) || (item.SuffixLength % 2) != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ConfigSize %d is too small, or version unrecognized.", static_cast<int>(size));
            return STATUS_BAD_CONFIGURATION;
        }
        switch (item.ConversionType) {
        case FORMAT_POINTER:
            if (!IsPointerType(item.FieldType)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "InputItem[%d] is a pointer, but FieldType=%d isn't.", i, item.FieldType);
                return STATUS_BAD_CONFIGURATION;
            }
            break;
        case FORMAT_IP_ADDRESS:
            if (item.FieldType != kFieldTypeIpv4 && item.FieldType != kFieldTypeIpv6) {
                QV_TRACE(TRACE_LEVEL_ERROR, "InputItem[%d] is IP(4|6)Address, but FieldType=%d isn't.", i,
                         item.FieldType);
                return STATUS_BAD_CONFIGURATION;
            }
            break;
        case FORMAT_STRING:
            if ((item.FieldType & ENHANCER_FIELD_STRING_BIT) == 0) {
                QV_TRACE(TRACE_LEVEL_ERROR, "InputItem[%d] is a string, but FieldType=%d isn't.", i, item.FieldType);
                return STATUS_BAD_CONFIGURATION;
            }
            break;
        case FORMAT_DECIMAL:
        case FORMAT_HEX_LOWER:
        case FORMAT_HEX_UPPER:
        case FORMAT_CHARACTER:
            if (item.FieldType > 89) {
                QV_TRACE(TRACE_LEVEL_ERROR, "InputItem[%d] ConversionType=%d not valid on FieldType=%d.", i,
                         item.ConversionType, item.FieldType);
                return STATUS_BAD_CONFIGURATION;
            }
            if (FormattedFieldTypeSize(item.FieldType) == 0) {
                QV_TRACE(TRACE_LEVEL_ERROR, "InputItem[%d] FieldType=%d has no size; invalid.", i, item.FieldType);
                return STATUS_BAD_CONFIGURATION;
            }
            break;
        case FORMAT_IPV6_FULL:
            if (item.FieldType != kFieldTypeIpv6) {
                QV_TRACE(TRACE_LEVEL_ERROR, "InputItem[%d] is IP(4|6)Address, but FieldType=%d isn't.", i,
                         item.FieldType);
                return STATUS_BAD_CONFIGURATION;
            }
            break;
        case FORMAT_TAG_COLLECTION:
        case FORMAT_BUFFER_HEX:
            break;
        default:
            // No conversion is defined for these: refused rather than left to
            // fail on every event.
            QV_TRACE(TRACE_LEVEL_ERROR, "InputItem[%d] ConversionType=%d is not defined.", i, item.ConversionType);
            return STATUS_VERSION_MISMATCH;
        }
    }
    // Values are read as the items' types say: with the bus at hand they
    // must be the fields' own types, and the output a string field.
    if (bus != nullptr) {
        USHORT type;
        if (!EnhancerFieldType(bus, record.OutputFieldId, &type) || (type & ENHANCER_FIELD_STRING_BIT) == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "OutputFieldId(%u) is invalid.", record.OutputFieldId);
            return STATUS_BAD_CONFIGURATION;
        }
        for (USHORT i = 0; i < record.ItemCount; ++i) {
            const FORMATTED_STRING_ITEM item = ItemAt(record, i);
            if (item.ConversionType == FORMAT_TAG_COLLECTION) {
                continue;
            }
            const bool known = EnhancerFieldType(bus, item.FieldId, &type);
            // An IPv4 address the manifest types by its width alone (a
            // 32-bit number in host order) is read as the address type is.
            const bool ipv4AsNumber = known && item.ConversionType == FORMAT_IP_ADDRESS &&
                                      item.FieldType == kFieldTypeIpv4 && type < 0x100 &&
                                      FormattedFieldTypeSize(type) == FormattedFieldTypeSize(kFieldTypeIpv4);
            // A buffer field holds the bytes the hexadecimal forms read.
            const bool bytes = item.ConversionType == FORMAT_BUFFER_HEX || item.ConversionType == FORMAT_IPV6_FULL;
            if (!known || (type != item.FieldType && !ipv4AsNumber &&
                           !(bytes && (type & 0x4000) != 0 && (type & ENHANCER_FIELD_STRING_BIT) == 0 &&
                             type != FIELD_TYPE_LARGE_STRING))) {
                QV_TRACE(TRACE_LEVEL_ERROR, "InputItem[%d] FieldType=%d is not the type of FieldId %d.", i,
                         item.FieldType, item.FieldId);
                return STATUS_BAD_CONFIGURATION;
            }
        }
    }
    m_Config = record;
    m_Configured = true;
    return STATUS_SUCCESS;
}

NTSTATUS FormattedStringEnhancer::Format(IEvent *event, UNICODE_STRING *out, WCHAR *room, ULONG roomBytes) const
{
    const void *values[FORMATTED_STRING_MAX_ITEMS]{};
    for (USHORT i = 0; i < m_Config.ItemCount; ++i) {
        const FORMATTED_STRING_ITEM item = ItemAt(m_Config, i);
        values[i] = event->GetFieldData(item.FieldId);
        if (values[i] == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "GetFieldPointer for FieldId %d failed.", item.FieldId);
            return STATUS_FIELD_DATA_NOT_FOUND;
        }
    }
    ULONG total = m_Config.PrefixLength / 2;
    NTSTATUS status = STATUS_SUCCESS;
    for (USHORT i = 0; i < m_Config.ItemCount && NT_SUCCESS(status); ++i) {
        const FORMATTED_STRING_ITEM item = ItemAt(m_Config, i);
        ULONG natural = 0;
        status = NaturalLength(item, values[i], &natural);
        if (NT_SUCCESS(status)) {
            const ULONG width = natural > item.FieldLengthMax
                                    ? item.FieldLengthMax
                                    : (natural > item.FieldLengthMin ? natural : item.FieldLengthMin);
            total += width + item.SuffixLength / 2;
        }
    }
    if (NT_SUCCESS(status) && total > FORMATTED_STRING_MAX_CHARS) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Formatted string larger than UNICODE_STRING size.");
        status = STATUS_BUFFER_TOO_SMALL;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CalculateOutputStringSize failed: %!STATUS!", status);
        return status;
    }
    const ULONG bytes = total * 2 + 2;
    auto *buffer = bytes <= roomBytes
                       ? room
                       : static_cast<WCHAR *>(ExAllocatePoolWithTag(PagedPool, bytes, QV_TAG_FORMATTED_STRING));
    if (buffer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to alloc %u bytes.", bytes);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memset(buffer, 0, bytes);
    *out = {0, static_cast<USHORT>(bytes), buffer};
    Append(out, m_Config.Prefix, m_Config.PrefixLength / 2);
    for (USHORT i = 0; i < m_Config.ItemCount; ++i) {
        const FORMATTED_STRING_ITEM item = ItemAt(m_Config, i);
        WCHAR work[kWorkChars];
        WCHAR *allocated = nullptr;
        const WCHAR *text = nullptr;
        ULONG chars = 0;
        status = ConvertItem(item, values[i], work, &allocated, &text, &chars);
        if (!NT_SUCCESS(status)) {
            if (item.ConversionType != FORMAT_TAG_COLLECTION && item.ConversionType != FORMAT_IP_ADDRESS &&
                item.ConversionType != FORMAT_IPV6_FULL) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert item[%d] of type %d: %!STATUS!", i, item.ConversionType,
                         status);
            }
            break;
        }
        if (chars > item.FieldLengthMax) {
            Append(out, text, item.FieldLengthMax);
        } else if (chars < item.FieldLengthMin) {
            const ULONG pad = item.FieldLengthMin - chars;
            switch (item.Justification & 3) {
            case FORMAT_JUSTIFY_LEFT:
                Append(out, text, chars);
                AppendRepeated(out, L' ', pad);
                break;
            case FORMAT_JUSTIFY_ZEROS:
                AppendRepeated(out, L'0', pad);
                Append(out, text, chars);
                break;
            default:
                AppendRepeated(out, L' ', pad);
                Append(out, text, chars);
                break;
            }
        } else {
            Append(out, text, chars);
        }
        if (allocated != nullptr) {
            ExFreePoolWithTag(allocated, QV_TAG_FORMATTED_STRING);
        }
        Append(out, item.Suffix, item.SuffixLength / 2);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "BuildFormattedString failed: %!STATUS!", status);
        if (buffer != room) {
            ExFreePoolWithTag(buffer, QV_TAG_FORMATTED_STRING);
        }
        *out = {};
    }
    return status;
}

void FormattedStringEnhancer::EnhanceEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    if (!m_Configured || event == nullptr) {
        return;
    }
    NTSTATUS status;
    IEnhanceEvent *enhance = EnhancerQueryEnhance(event, &status);
    if (enhance == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "IEnhanceEvent not implemented by event %x: %!STATUS!",
                 event->GetEventId() & 0xFFFF, status);
        return;
    }
    // The usual text is a line or two: formatted in the frame, the field
    // takes its own copy.
    WCHAR room[256];
    UNICODE_STRING text{};
    if (!NT_SUCCESS(Format(event, &text, room, sizeof(room)))) {
        text = {};
    }
    status = enhance->EnhanceFieldData(EnhancerBus(dispatchInfo), m_Config.OutputFieldId, &text, 0);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "EnhanceFieldData failed: %!STATUS!", status);
    }
    if (text.Buffer != nullptr && text.Buffer != room) {
        ExFreePoolWithTag(text.Buffer, QV_TAG_FORMATTED_STRING);
    }
    enhance->Release();
}
