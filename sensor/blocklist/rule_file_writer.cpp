#include "sensor/blocklist/rule_file_writer.h"

#include <cstring>
#include <iterator>

#include "runtime/formats/fixup.h"

BlocklistRuleWriter::BlocklistRuleWriter(USHORT Version, ULONG NameNumber2, ULONG NameNumber3)
    : m_Data(sizeof(BPF_BLOCKLIST_HEADER)), m_SensorBlockCount(0)
{
    BPF_BLOCKLIST_HEADER header{};
    header.Magic = BPF_BLOCKLIST_MAGIC;
    header.Format = BPF_BLOCKLIST_FORMAT;
    header.ChannelId = BPF_BLOCKLIST_CHANNEL_ID;
    header.FileKind = BPF_BLOCKLIST_FILE_KIND;
    header.NameNumber2 = NameNumber2;
    header.NameNumber3 = NameNumber3;
    header.Version = Version;
    Put(0, header);
}

template <typename T>
void BlocklistRuleWriter::Put(SIZE_T Offset, const T &Value)
{
    if (Offset + sizeof(T) > m_Data.size()) {
        m_Data.resize(Offset + sizeof(T));
    }
    memcpy(m_Data.data() + Offset, &Value, sizeof(T));
}

SIZE_T BlocklistRuleWriter::Bytes(const void *Data, SIZE_T Size)
{
    SIZE_T offset = m_Data.size();
    m_Data.resize(offset + Size);
    if (Size != 0) {
        memcpy(m_Data.data() + offset, Data, Size);
    }
    return offset;
}

SIZE_T BlocklistRuleWriter::Text(const char *Value, USHORT *Length)
{
    SIZE_T size = strlen(Value) + 1;
    if (Length != nullptr) {
        *Length = static_cast<USHORT>(size);
    }
    return Bytes(Value, size);
}

void BlocklistRuleWriter::Reference(SIZE_T Slot, SIZE_T Target) { m_Slots[Slot] = Target; }

SIZE_T BlocklistRuleWriter::SensorBlocks(USHORT Count)
{
    m_SensorBlockCount = Count;
    SIZE_T offset = m_Data.size();
    m_Data.resize(offset + SIZE_T{Count} * sizeof(BPF_SENSOR_BLOCK));
    for (USHORT i = 0; i < Count; ++i) {
        Reference(offset + i * sizeof(BPF_SENSOR_BLOCK) + offsetof(BPF_SENSOR_BLOCK, BaseBlocks), 0);
    }
    return offset;
}

void BlocklistRuleWriter::SetSensorBlock(SIZE_T Array, USHORT Index, UCHAR Kind, BPF_RULE_VERSION Version1,
                                         BPF_RULE_VERSION Version2, USHORT BaseBlockCount, SIZE_T BaseBlocks)
{
    BPF_SENSOR_BLOCK block{};
    block.Kind = Kind;
    block.Version1 = Version1;
    block.Version2 = Version2;
    block.BaseBlockCount = BaseBlockCount;
    SIZE_T offset = Array + Index * sizeof(BPF_SENSOR_BLOCK);
    Put(offset, block);
    Reference(offset + offsetof(BPF_SENSOR_BLOCK, BaseBlocks), BaseBlocks);
}

SIZE_T BlocklistRuleWriter::BaseBlocks(USHORT Count)
{
    SIZE_T offset = m_Data.size();
    m_Data.resize(offset + SIZE_T{Count} * sizeof(BPF_BASE_BLOCK));
    for (USHORT i = 0; i < Count; ++i) {
        Reference(offset + i * sizeof(BPF_BASE_BLOCK) + offsetof(BPF_BASE_BLOCK, Condition), 0);
    }
    return offset;
}

void BlocklistRuleWriter::SetBaseBlock(SIZE_T Array, USHORT Index, UCHAR Result, UCHAR Architectures,
                                       SIZE_T Condition)
{
    BPF_BASE_BLOCK block{};
    block.Result = Result;
    block.Architectures = Architectures;
    SIZE_T offset = Array + Index * sizeof(BPF_BASE_BLOCK);
    Put(offset, block);
    Reference(offset + offsetof(BPF_BASE_BLOCK, Condition), Condition);
}

SIZE_T BlocklistRuleWriter::KernelConfig(SIZE_T TextOffset, USHORT Length)
{
    BPF_KCONFIG_CONDITION condition{};
    condition.Kind = BPF_CONDITION_KCONFIG;
    condition.Length = Length;
    SIZE_T offset = m_Data.size();
    Put(offset, condition);
    Reference(offset + offsetof(BPF_KCONFIG_CONDITION, Text), TextOffset);
    return offset;
}

SIZE_T BlocklistRuleWriter::FileContent(SIZE_T Path, USHORT PathLength, SIZE_T TextOffset, USHORT TextLength)
{
    BPF_FILE_CONDITION condition{};
    condition.Kind = BPF_CONDITION_FILE;
    condition.PathLength = PathLength;
    condition.TextLength = TextLength;
    SIZE_T offset = m_Data.size();
    Put(offset, condition);
    Reference(offset + offsetof(BPF_FILE_CONDITION, Path), Path);
    Reference(offset + offsetof(BPF_FILE_CONDITION, Text), TextOffset);
    return offset;
}

SIZE_T BlocklistRuleWriter::Composite(UCHAR Operator, USHORT Count)
{
    BPF_COMPOSITE_CONDITION condition{};
    condition.Kind = BPF_CONDITION_COMPOSITE;
    condition.Operator = Operator;
    condition.Count = Count;
    SIZE_T offset = m_Data.size();
    Put(offset, condition);
    m_Data.resize(offset + sizeof(condition) + SIZE_T{Count} * sizeof(ULONG64));
    for (USHORT i = 0; i < Count; ++i) {
        Reference(offset + sizeof(condition) + i * sizeof(ULONG64), 0);
    }
    return offset;
}

void BlocklistRuleWriter::SetChild(SIZE_T CompositeOffset, USHORT Index, SIZE_T Condition)
{
    Reference(CompositeOffset + sizeof(BPF_COMPOSITE_CONDITION) + Index * sizeof(ULONG64), Condition);
}

SIZE_T BlocklistRuleWriter::VersionRange(const KernelVersion &Minimum, const KernelVersion &Maximum,
                                         bool MinimumInclusive, bool MaximumInclusive, SIZE_T Flavours,
                                         USHORT FlavourLength)
{
    BPF_VERSION_RANGE_CONDITION condition{};
    condition.Kind = BPF_CONDITION_VERSION_RANGE;
    memcpy(condition.Minimum, Minimum.m_Components, sizeof(condition.Minimum));
    memcpy(condition.Maximum, Maximum.m_Components, sizeof(condition.Maximum));
    condition.MinimumInclusive = MinimumInclusive ? 1 : 0;
    condition.MaximumInclusive = MaximumInclusive ? 1 : 0;
    condition.FlavourLength = FlavourLength;
    SIZE_T offset = m_Data.size();
    Put(offset, condition);
    Reference(offset + offsetof(BPF_VERSION_RANGE_CONDITION, Flavours), Flavours);
    return offset;
}

SIZE_T BlocklistRuleWriter::VersionComponent(UCHAR Index, ULONG64 Value)
{
    BPF_VERSION_COMPONENT_CONDITION condition{};
    condition.Kind = BPF_CONDITION_VERSION_COMPONENT;
    condition.Index = Index;
    condition.Value = Value;
    SIZE_T offset = m_Data.size();
    Put(offset, condition);
    return offset;
}

SIZE_T BlocklistRuleWriter::Always()
{
    UCHAR kind = BPF_CONDITION_ALWAYS;
    return Bytes(&kind, 1);
}

SIZE_T BlocklistRuleWriter::FullyPreemptible()
{
    BPF_PREEMPT_CONDITION condition{BPF_CONDITION_FULLY_PREEMPTIBLE, 1};
    return Bytes(&condition, sizeof(condition));
}

std::vector<UCHAR> BlocklistRuleWriter::Finish()
{
    memcpy(m_Data.data() + offsetof(BPF_BLOCKLIST_HEADER, SensorBlockCount), &m_SensorBlockCount,
           sizeof(m_SensorBlockCount));
    for (auto it = m_Slots.begin(); it != m_Slots.end(); ++it) {
        auto next = std::next(it);
        FIXUP_SLOT slot{static_cast<ULONG>(it->second),
                              next == m_Slots.end() ? 0u : static_cast<ULONG>(next->first - it->first)};
        if (it->first + sizeof(slot) > m_Data.size()) {
            m_Data.resize(it->first + sizeof(slot));
        }
        memcpy(m_Data.data() + it->first, &slot, sizeof(slot));
    }
    return m_Data;
}
