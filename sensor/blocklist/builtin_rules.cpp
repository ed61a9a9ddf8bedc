// The rule set compiled into the sensor: which kernels may not run the eBPF
// back end, whatever the cloud has delivered so far.

#include "sensor/blocklist/rule_file_writer.h"

namespace {

constexpr USHORT kBuiltInVersion = 1;

enum class Bound { Inclusive, Exclusive };

struct Range {
    KernelVersion Minimum;
    Bound MinimumBound;
    KernelVersion Maximum;
    Bound MaximumBound;
};

SIZE_T WriteRange(BlocklistRuleWriter &writer, const Range &range, SIZE_T flavours = 0, USHORT flavourLength = 0)
{
    return writer.VersionRange(range.Minimum, range.Maximum, range.MinimumBound == Bound::Inclusive,
                               range.MaximumBound == Bound::Inclusive, flavours, flavourLength);
}

Range Exactly(const KernelVersion &version) { return {version, Bound::Inclusive, version, Bound::Inclusive}; }

std::vector<UCHAR> Build()
{
    constexpr USHORT kRows = 19;
    BlocklistRuleWriter writer(kBuiltInVersion, 0, 1);
    const SIZE_T sensorBlocks = writer.SensorBlocks(1);
    const SIZE_T baseBlocks = writer.BaseBlocks(kRows);
    writer.SetSensorBlock(sensorBlocks, 0, BPF_SENSOR_BLOCK_EQUAL, {0, 0, 0}, {0, 0, 0}, kRows, baseBlocks);

    USHORT row = 0;
    auto add = [&](UCHAR result, UCHAR architectures, SIZE_T condition) {
        writer.SetBaseBlock(baseBlocks, row++, result, architectures, condition);
    };
    const auto I = Bound::Inclusive;
    const auto X = Bound::Exclusive;
    using V = KernelVersion;

    // RHEL 8 kernels from 8.5 (x86_64) and 8.8 (aarch64) carry the eBPF
    // features the programs need, although their base version is old.
    add(BPF_RULE_ALLOW, BPF_ARCH_X86_64, WriteRange(writer, {V(4, 18, 0, 348), I, V(4, 19, 0), X}));
    add(BPF_RULE_ALLOW, BPF_ARCH_AARCH64, WriteRange(writer, {V(4, 18, 0, 477), I, V(4, 19, 0), X}));
    add(BPF_RULE_BLOCK, BPF_ARCH_ALL, WriteRange(writer, {V(0, 0, 0), I, V(5, 8, 0), X}));
    add(BPF_RULE_BLOCK, BPF_ARCH_ALL, WriteRange(writer, {V(6, 5, 0), I, V(6, 5, 13), X}));
    add(BPF_RULE_BLOCK, BPF_ARCH_ALL, WriteRange(writer, {V(6, 6, 0), I, V(6, 6, 3), X}));
    add(BPF_RULE_BLOCK, BPF_ARCH_ALL, WriteRange(writer, {V(5, 14, 0, 427), I, V(5, 14, 0, 427, 16, 1), I}));
    {
        SIZE_T composite = writer.Composite(BPF_COMPOSITE_ALL, 3);
        add(BPF_RULE_BLOCK, BPF_ARCH_ALL, composite);
        writer.SetChild(composite, 0, WriteRange(writer, {V(5, 14, 0, 388), I, V(5, 14, 0, 440), I}));
        writer.SetChild(composite, 1, writer.VersionComponent(4, 0));
        writer.SetChild(composite, 2, writer.VersionComponent(5, 0));
    }
    // The flavour texts go to the end of the file; their references are set
    // once they are written.
    static constexpr char kAzure[] = "azure";
    static constexpr char kNotAzure[] = "!azure";
    const SIZE_T azureRange = WriteRange(writer, {V(6, 4, 0, 150600, 3), I, V(6, 4, 0, 150600, 8, 5), X}, 0,
                                         sizeof(kAzure));
    add(BPF_RULE_BLOCK, BPF_ARCH_ALL, azureRange);
    const SIZE_T notAzureRange = WriteRange(writer, {V(6, 4, 0, 150600, 3), I, V(6, 4, 0, 150600, 23), X}, 0,
                                            sizeof(kNotAzure));
    add(BPF_RULE_BLOCK, BPF_ARCH_ALL, notAzureRange);
    add(BPF_RULE_BLOCK, BPF_ARCH_X86_64, WriteRange(writer, Exactly(V(5, 15, 0, 0, 30, 20, 1))));
    add(BPF_RULE_BLOCK, BPF_ARCH_X86_64, WriteRange(writer, Exactly(V(5, 15, 0, 0, 30, 20))));
    add(BPF_RULE_BLOCK, BPF_ARCH_X86_64, WriteRange(writer, Exactly(V(5, 15, 0, 1, 43, 1))));
    add(BPF_RULE_BLOCK, BPF_ARCH_X86_64, WriteRange(writer, Exactly(V(5, 15, 0, 1, 43, 2))));
    add(BPF_RULE_BLOCK, BPF_ARCH_X86_64, WriteRange(writer, Exactly(V(5, 15, 0, 100, 43))));
    add(BPF_RULE_BLOCK, BPF_ARCH_ALL, WriteRange(writer, Exactly(V(5, 14, 21, 150400, 22))));

    // Fully preemptible kernels of four ranges; one condition serves all.
    SIZE_T preemptible = 0;
    auto preemptibleIn = [&](const Range &range) {
        SIZE_T composite = writer.Composite(BPF_COMPOSITE_ALL, 2);
        writer.SetChild(composite, 0, WriteRange(writer, range));
        if (preemptible == 0) {
            preemptible = writer.FullyPreemptible();
        }
        writer.SetChild(composite, 1, preemptible);
        add(BPF_RULE_BLOCK, BPF_ARCH_ALL, composite);
    };
    preemptibleIn({V(5, 14, 21, 150400), I, V(5, 14, 21, 150600), X});
    preemptibleIn({V(5, 11, 0), I, V(5, 15, 74), I});
    preemptibleIn({V(5, 16, 0), I, V(5, 19, 17), X});
    preemptibleIn({V(6, 0, 0), I, V(6, 0, 2), I});

    writer.Reference(azureRange + offsetof(BPF_VERSION_RANGE_CONDITION, Flavours), writer.Text(kAzure));
    writer.Reference(notAzureRange + offsetof(BPF_VERSION_RANGE_CONDITION, Flavours), writer.Text(kNotAzure));
    // A text's length counts its NUL, and the validator wants one byte past
    // the declared length inside the file: one byte of padding at the end.
    const UCHAR pad = 0;
    writer.Bytes(&pad, 1);
    return writer.Finish();
}

} // namespace

const std::vector<UCHAR> &BpfBlocklistBuiltInRules()
{
    static const std::vector<UCHAR> rules = Build();
    return rules;
}
