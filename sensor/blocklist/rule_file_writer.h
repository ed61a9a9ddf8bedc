#pragma once
// Lays out a blocklist rule file: records are appended in call order and
// references between them are collected, then Finish writes every reference
// slot as {offset of the target, distance to the next slot} in file order.
// The built-in rules are made with it, and so are the files of the tests.

#include <map>
#include <vector>

#include "runtime/host/kernel_version.h"
#include "sensor/blocklist/rule_file.h"

class BlocklistRuleWriter {
public:
    BlocklistRuleWriter(USHORT Version, ULONG NameNumber2, ULONG NameNumber3);

    // The array of sensor blocks; call once, right after construction, so
    // that the first block's reference lands where the chain starts.
    SIZE_T SensorBlocks(USHORT Count);
    void SetSensorBlock(SIZE_T Array, USHORT Index, UCHAR Kind, BPF_RULE_VERSION Version1,
                        BPF_RULE_VERSION Version2, USHORT BaseBlockCount, SIZE_T BaseBlocks);

    SIZE_T BaseBlocks(USHORT Count);
    void SetBaseBlock(SIZE_T Array, USHORT Index, UCHAR Result, UCHAR Architectures, SIZE_T Condition);

    // Conditions; each returns its offset. A text offset of 0 is a null
    // reference.
    SIZE_T KernelConfig(SIZE_T Text, USHORT Length);
    SIZE_T FileContent(SIZE_T Path, USHORT PathLength, SIZE_T Text, USHORT TextLength);
    // Children are set afterwards with SetChild.
    SIZE_T Composite(UCHAR Operator, USHORT Count);
    void SetChild(SIZE_T Composite, USHORT Index, SIZE_T Condition);
    SIZE_T VersionRange(const KernelVersion &Minimum, const KernelVersion &Maximum, bool MinimumInclusive,
                        bool MaximumInclusive, SIZE_T Flavours = 0, USHORT FlavourLength = 0);
    SIZE_T VersionComponent(UCHAR Index, ULONG64 Value);
    SIZE_T Always();
    SIZE_T FullyPreemptible();

    // Text bytes with a terminating NUL; *Length (optional) gets the length
    // with the NUL.
    SIZE_T Text(const char *Value, USHORT *Length = nullptr);
    SIZE_T Bytes(const void *Data, SIZE_T Size);

    SIZE_T Offset() const { return m_Data.size(); }
    // A reference slot at Slot pointing at Target (0: null).
    void Reference(SIZE_T Slot, SIZE_T Target);

    std::vector<UCHAR> Finish();

private:
    template <typename T>
    void Put(SIZE_T Offset, const T &Value);

    std::vector<UCHAR> m_Data;
    std::map<SIZE_T, SIZE_T> m_Slots; // slot offset -> target offset
    USHORT m_SensorBlockCount;
};

// The rule set compiled into the sensor (1844 bytes), before its fix-up.
const std::vector<UCHAR> &BpfBlocklistBuiltInRules();
