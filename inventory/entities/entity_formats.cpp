// The inventory's context-collection formats, one table: each kind's record
// and list formats (from its schema), the batch collections and the table
// appender's formats. A kind is one row here and one in the kind table.

#include <array>

#include "inventory/entities/environment_variable_entities.h"
#include "inventory/entities/generic_command_entities.h"
#include "inventory/entities/module_entities.h"
#include "inventory/entities/output/entity_cc.h"
#include "inventory/entities/partition_entities.h"
#include "inventory/entities/process58_entities.h"
#include "inventory/entities/pstore_entities.h"
#include "inventory/entities/sshd_entities.h"
#include "inventory/entities/sysctl_entities.h"
#include "inventory/entities/systemd_unit_property_entities.h"
#include "inventory/entities/text_entities.h"
#include "inventory/entities/uname_entities.h"
#include "inventory/entities/unix_file_system_entity.h"
#include "inventory/entities/zip_file_entities.h"

namespace VCI {

namespace {

constexpr USHORT kU32 = 5;
constexpr USHORT kU16 = 18;
constexpr USHORT kU64 = 16;

constexpr CcLabelConfig kIdLabels[] = {
    {CcCardinalityZeroOrMore, kU64, 0, 0, CcLabelFormatPlain},
};
constexpr CcLabelConfig kCountsLabels[] = {
    {CcCardinalityZeroOrMore, kU64, 0, 0, CcLabelFormatPlain}, // EntityId
    {CcCardinalityZeroOrMore, kU32, 0, 0, CcLabelFormatPlain}, // EntityCount
};
constexpr CcLabelConfig kColumnLabels[] = {
    {CcCardinalityZeroOrOne, eWTUNICODE_STRING, 0, 0, CcLabelFormatPlain},  // name
    {CcCardinalityZeroOrOne, kU16, 0, 0, CcLabelFormatPlain},               // 0
    {CcCardinalityZeroOrMore, eWTUNICODE_STRING, 0, 0, CcLabelFormatPlain}, // cells
};
constexpr CcLabelConfig kTableLabels[] = {
    {CcCardinalityZeroOrMore, eWTCONTEXT_COLLECTION, 0, CC_TABLE_COLUMN_FORMAT_ID, CcLabelFormatCollection},
};
// The packed list is shared by the kinds the sync packs (each of them
// defines it alike, taking records of any format; the first one counts).
constexpr CcLabelConfig kPackedLabels[] = {
    {CcCardinalityZeroOrOne, eWTCONTEXT_COLLECTION, 0, CC_PACKED_LIST_FORMAT_ID, CcLabelFormatCollection},
    {CcCardinalityZeroOrOne, eWTCONTEXT_COLLECTION, 0, CC_ENTITY_COUNTS_FORMAT_ID, CcLabelFormatCollection},
};
constexpr CcLabelConfig kPackedParentLabels[] = {
    {CcCardinalityZeroOrMore, eWTCONTEXT_COLLECTION, 0, CC_PACKED_ENTITY_FORMAT_ID, CcLabelFormatCollection},
};

template <class Label, size_t N>
constexpr CcFormatConfig Format(ULONG64 id, const Label (&labels)[N])
{
    return CcFormatConfig{id, static_cast<USHORT>(N), labels};
}

template <class... Kinds>
auto KindFormats()
{
    return std::array<CcFormatConfig, 2 * sizeof...(Kinds)>{*EntityFormatConfig<Kinds>()...,
                                                            *EntityListFormatConfig<Kinds>()...};
}

} // namespace

const CcFactoryConfig &EntityFormatTable()
{
    static const auto formats = [] {
        const auto kinds =
            KindFormats<TextEntitiesKind, UnixFileSystemEntityKind, UnameEntitiesKind, SysctlEntitiesKind,
                        PartitionEntitiesKind, ModuleEntitiesKind, PStoreEntitiesKind, EnvironmentVariableEntitiesKind,
                        Process58EntitiesKind, SshdEntitiesKind, SystemdUnitPropertyEntitiesKind, ZipFileEntitiesKind,
                        GenericCommandEntitiesKind>();
        const CcFormatConfig batch[] = {
            Format(CC_GLINTWARDENTITYIDS_FORMAT_ID, kIdLabels), Format(CC_ENTITY_COUNTS_FORMAT_ID, kCountsLabels),
            Format(CC_TABLE_COLUMN_FORMAT_ID, kColumnLabels),   Format(CC_TABLE_FORMAT_ID, kTableLabels),
            Format(CC_PACKED_ENTITY_FORMAT_ID, kPackedLabels),  Format(CC_PACKED_PARENT_FORMAT_ID, kPackedParentLabels),
        };
        std::array<CcFormatConfig, std::size(batch) + kinds.size()> all{};
        size_t at = 0;
        for (const CcFormatConfig &format : kinds) {
            all[at++] = format;
        }
        for (const CcFormatConfig &format : batch) {
            all[at++] = format;
        }
        return all;
    }();
    static const CcFactoryConfig config = {0,      static_cast<ULONG>(formats.size()), formats.data(), 0, nullptr, 0,
                                           nullptr};
    return config;
}

} // namespace VCI
