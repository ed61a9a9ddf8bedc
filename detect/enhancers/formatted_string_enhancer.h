#pragma once
// FormattedStringEnhancer: one UTF-16 field built from a prefix and up to ten
// fields of the event, each converted to text (decimal, hexadecimal, a
// character, a string, a pointer, an address, a byte buffer, an IPv6
// address in full), padded or cut
// to its width and followed by its suffix.

#include "detect/enhancers/event_enhancer.h"

inline constexpr ULONG CLID_FormattedStringEnhancer = 0x80003F2;

inline constexpr UCHAR FORMATTED_STRING_CONFIG_VERSION = 1;
inline constexpr USHORT FORMATTED_STRING_MAX_ITEMS = 10;
inline constexpr USHORT FORMATTED_STRING_MAX_FIELD_ID = 7454;
inline constexpr ULONG FORMATTED_STRING_MAX_CHARS = 32766;
inline constexpr ULONG FORMATTED_STRING_MAX_BUFFER = 1024;

// ConversionType values.
enum : UCHAR {
    FORMAT_DECIMAL = 0,
    FORMAT_HEX_LOWER = 1,
    FORMAT_HEX_UPPER = 2,
    FORMAT_CHARACTER = 3,
    FORMAT_STRING = 4,
    FORMAT_POINTER = 5,
    FORMAT_IP_ADDRESS = 6,
    FORMAT_TAG_COLLECTION = 7,
    FORMAT_BUFFER_HEX = 8,
    // Not among the defined conversions: an IPv6 address of 16 bytes in its
    // full form, eight groups of four lower-case hexadecimal digits joined by
    // ":" and never compressed, the form string patterns over addresses read.
    FORMAT_IPV6_FULL = 9,
};

// Justification (low two bits).
enum : UCHAR {
    FORMAT_JUSTIFY_LEFT = 2,  // value first, spaces after
    FORMAT_JUSTIFY_ZEROS = 3, // zeros before
};

#pragma pack(push, 1)
struct FORMATTED_STRING_ITEM {
    UCHAR Justification;
    UCHAR ConversionType;
    USHORT FieldLengthMin;
    USHORT FieldLengthMax;
    USHORT FieldType;
    USHORT FieldId;
    USHORT SuffixLength; // bytes
    const WCHAR *Suffix;
};
struct FORMATTED_STRING_CONFIG {
    UCHAR Version;
    UCHAR Reserved;
    USHORT OutputFieldId;
    USHORT ItemCount;
    USHORT PrefixLength; // bytes
    const WCHAR *Prefix;
    const FORMATTED_STRING_ITEM *Items;
};
#pragma pack(pop)
static_assert(sizeof(FORMATTED_STRING_ITEM) == 20);
static_assert(sizeof(FORMATTED_STRING_CONFIG) == 24);

// The scalar width in bytes of a field type (0 to 89), or 0 for none.
ULONG FormattedFieldTypeSize(USHORT fieldType);

class FormattedStringEnhancer final : public EventEnhancer {
public:
    explicit FormattedStringEnhancer(ComponentContext *context) : EventEnhancer(context) {}

    void EnhanceEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    // STATUS_BAD_CONFIGURATION for a record its checks refuse;
    // STATUS_VERSION_MISMATCH for a conversion this build does not know.
    NTSTATUS PrepareSetConfiguration(const void *config, SIZE_T size, ComponentContext *ctx, IEventBus *bus) override;

private:
    // The text of every item into out, or a failure status: the output is
    // then the empty string. The text is in room when it fits (roomBytes),
    // else in a pool block the caller frees: out->Buffer == room tells which.
    NTSTATUS Format(IEvent *event, UNICODE_STRING *out, WCHAR *room, ULONG roomBytes) const;

    FORMATTED_STRING_CONFIG m_Config{};
    bool m_Configured = false;
};
