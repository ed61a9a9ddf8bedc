// Declaration tag texts and the "loader_settings" feature condition.

#include "bpf/probes/probe_tag.h"

#include <cstring>

#include "bpf/shared/sarnel_bpf_shared.h"
#include "runtime/base/trace.h"

namespace {

struct FeatureNameTable {
    const char *Names[BPF_FEATURE_COUNT];
};

constexpr FeatureNameTable BuildFeatureNames()
{
    FeatureNameTable table{};
#define QV_FEATURE_ROW(id, feature) table.Names[id] = #feature;
    SARNEL_BPF_FEATURE_TABLE(QV_FEATURE_ROW)
#undef QV_FEATURE_ROW
    table.Names[42] = "reserved_42";
    table.Names[43] = "reserved_43";
    table.Names[44] = "reserved_44";
    table.Names[45] = "reserved_45";
    table.Names[46] = "reserved_46";
    return table;
}

constexpr FeatureNameTable kFeatureNames = BuildFeatureNames();
static_assert(SARNEL_BPF_FEATURE_COUNT == BPF_FEATURE_COUNT);

constexpr size_t kSegmentMax = PROBE_TAG_VALUE_SIZE - 1;

// Splits Text at every Separator into at most MaxParts pieces of at most
// kSegmentMax characters; *Parts counts all pieces even beyond MaxParts.
NTSTATUS Split(const char *Text, char Separator, const char **Starts, size_t *Lengths, size_t MaxParts,
               size_t *Parts)
{
    size_t count = 0;
    const char *start = Text;
    for (;;) {
        const char *end = strchr(start, Separator);
        size_t length = end != nullptr ? static_cast<size_t>(end - start) : strlen(start);
        if (length > kSegmentMax) {
            return STATUS_NAME_TOO_LONG;
        }
        if (count < MaxParts) {
            Starts[count] = start;
            Lengths[count] = length;
        }
        ++count;
        if (end == nullptr) {
            break;
        }
        start = end + 1;
    }
    *Parts = count;
    return STATUS_SUCCESS;
}

} // namespace

const char *const BpfFeatureNames[BPF_FEATURE_COUNT] = {
#define QV_FEATURE_AT(i) kFeatureNames.Names[i]
    QV_FEATURE_AT(0),  QV_FEATURE_AT(1),  QV_FEATURE_AT(2),  QV_FEATURE_AT(3),  QV_FEATURE_AT(4),  QV_FEATURE_AT(5),
    QV_FEATURE_AT(6),  QV_FEATURE_AT(7),  QV_FEATURE_AT(8),  QV_FEATURE_AT(9),  QV_FEATURE_AT(10), QV_FEATURE_AT(11),
    QV_FEATURE_AT(12), QV_FEATURE_AT(13), QV_FEATURE_AT(14), QV_FEATURE_AT(15), QV_FEATURE_AT(16), QV_FEATURE_AT(17),
    QV_FEATURE_AT(18), QV_FEATURE_AT(19), QV_FEATURE_AT(20), QV_FEATURE_AT(21), QV_FEATURE_AT(22), QV_FEATURE_AT(23),
    QV_FEATURE_AT(24), QV_FEATURE_AT(25), QV_FEATURE_AT(26), QV_FEATURE_AT(27), QV_FEATURE_AT(28), QV_FEATURE_AT(29),
    QV_FEATURE_AT(30), QV_FEATURE_AT(31), QV_FEATURE_AT(32), QV_FEATURE_AT(33), QV_FEATURE_AT(34), QV_FEATURE_AT(35),
    QV_FEATURE_AT(36), QV_FEATURE_AT(37), QV_FEATURE_AT(38), QV_FEATURE_AT(39), QV_FEATURE_AT(40), QV_FEATURE_AT(41),
    QV_FEATURE_AT(42), QV_FEATURE_AT(43), QV_FEATURE_AT(44), QV_FEATURE_AT(45), QV_FEATURE_AT(46), QV_FEATURE_AT(47),
#undef QV_FEATURE_AT
};

bool LookupBpfFeatureId(const char *Name, ULONG *Id)
{
    for (ULONG i = 0; i < BPF_FEATURE_COUNT; ++i) {
        if (strcmp(BpfFeatureNames[i], Name) == 0) {
            *Id = i;
            return true;
        }
    }
    return false;
}

ProbeTag::ProbeTag() : m_Valid(0), m_Key{}, m_KeyLength(0), m_Value{}, m_ValueLength(0) {}

NTSTATUS ProbeTag::Parse(const char *Text)
{
    m_Valid = 0;
    if (Text == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const char *colon = strchr(Text, ':');
    size_t keyLength = colon != nullptr ? static_cast<size_t>(colon - Text) : strlen(Text);
    if (keyLength >= PROBE_TAG_KEY_SIZE) {
        return STATUS_NAME_TOO_LONG;
    }
    const char *value = colon != nullptr ? colon + 1 : "";
    size_t valueLength = strlen(value);
    if (valueLength >= PROBE_TAG_VALUE_SIZE) {
        return STATUS_NAME_TOO_LONG;
    }
    memset(m_Key, 0, sizeof(m_Key));
    memset(m_Value, 0, sizeof(m_Value));
    memcpy(m_Key, Text, keyLength);
    memcpy(m_Value, value, valueLength);
    m_KeyLength = keyLength;
    m_ValueLength = valueLength;
    m_Valid = 1;
    return STATUS_SUCCESS;
}

bool ProbeTag::KeyIs(const char *Key) const { return strcmp(m_Key, Key) == 0; }

bool ProbeTag::ValueIs(const char *Value) const { return strcmp(m_Value, Value) == 0; }

bool ProbeTag::Equals(const ProbeTag &Other) const
{
    return m_Valid != 0 && Other.m_Valid != 0 && memcmp(m_Key, Other.m_Key, sizeof(m_Key)) == 0 &&
           memcmp(m_Value, Other.m_Value, sizeof(m_Value)) == 0;
}

NTSTATUS ParseLoaderSettings(const ProbeTag &Tag, LoaderSettings *Settings)
{
    Settings->Clear();
    if (!Tag.KeyIs(PROBE_TAG_LOADER_SETTINGS)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid key \"%s\" for loader settings \"%s\"", Tag.m_Key, Tag.m_Value);
        return STATUS_INVALID_PARAMETER;
    }
    const char *segments[2];
    size_t lengths[2];
    size_t parts = 0;
    NTSTATUS status = Split(Tag.m_Value, ':', segments, lengths, 2, &parts);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get settings from tag value \"%s\"", Tag.m_Value);
        return status;
    }
    if (parts != 2) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid string format for settings \"%s\"", Tag.m_Value);
        return STATUS_INVALID_PARAMETER;
    }
    char operation[PROBE_TAG_VALUE_SIZE];
    memcpy(operation, segments[0], lengths[0]);
    operation[lengths[0]] = '\0';

    if (strcmp(operation, "no_feature") == 0) {
        Settings->m_Operation = LOADER_SETTINGS_NO_FEATURE;
        return STATUS_SUCCESS;
    }
    if (strcmp(operation, "any_feature") != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "An unknown operation \"%s\" for loader settings", operation);
        return STATUS_INVALID_PARAMETER;
    }
    Settings->m_Operation = LOADER_SETTINGS_ANY_FEATURE;

    char argument[PROBE_TAG_VALUE_SIZE];
    memcpy(argument, segments[1], lengths[1]);
    argument[lengths[1]] = '\0';
    const char *start = argument;
    for (;;) {
        const char *end = strchr(start, ',');
        size_t length = end != nullptr ? static_cast<size_t>(end - start) : strlen(start);
        if (length > kSegmentMax) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get features from tag value \"%s\"", Tag.m_Value);
            Settings->Clear();
            return STATUS_NAME_TOO_LONG;
        }
        char name[PROBE_TAG_VALUE_SIZE];
        memcpy(name, start, length);
        name[length] = '\0';
        ULONG id = 0;
        if (!LookupBpfFeatureId(name, &id)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get Id for feature \"%s\" from tag value \"%s\"", name,
                     Tag.m_Value);
            Settings->Clear();
            return STATUS_INVALID_PARAMETER;
        }
        status = Settings->m_Features.Append(id);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to save feature %u for tag {\"%s\", \"%s\"}", id, Tag.m_Key,
                     Tag.m_Value);
            Settings->Clear();
            return status;
        }
        if (end == nullptr) {
            break;
        }
        start = end + 1;
    }
    return STATUS_SUCCESS;
}
