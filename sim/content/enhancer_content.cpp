#include "sim/content/enhancer_content.h"

#include "sim/content/channel_linker.h"

namespace qv::content {

namespace {

constexpr size_t kHeaderSize = 28;
constexpr size_t kChainStart = 20;

ChannelLinker Header(uint16_t type, uint32_t contentVersion, uint32_t channel)
{
    ChannelLinker linker(kHeaderSize, kChainStart);
    linker.Put<uint32_t>(0, 0xAAAAAAAAu);
    linker.Put<uint16_t>(4, 1);
    linker.Put<uint32_t>(6, channel);
    linker.Put<uint16_t>(10, type);
    linker.Put<uint32_t>(16, contentVersion);
    return linker;
}

// Automata start on 8-byte boundaries.
size_t AppendAligned(ChannelLinker &linker, const std::vector<uint8_t> &bytes)
{
    if (const size_t pad = (8 - linker.Size() % 8) % 8) {
        linker.Reserve(pad);
    }
    return linker.Append(bytes.data(), bytes.size());
}

size_t WriteU16s(ChannelLinker &linker, const std::vector<uint16_t> &values)
{
    return linker.Append(values.data(), values.size() * 2);
}

} // namespace

ResolvedRecord WriteStringDfaRecord(const std::vector<uint16_t> &inputs, const std::vector<uint16_t> &outputs,
                                    const std::vector<uint8_t> &automaton)
{
    ChannelLinker linker(0, 0);
    const size_t record = linker.Reserve(34);
    linker.Put<uint32_t>(record, 4);
    linker.Put<uint8_t>(record + 4, static_cast<uint8_t>(inputs.size()));
    linker.Reference(record + 5, WriteU16s(linker, inputs));
    linker.Put<uint8_t>(record + 13, static_cast<uint8_t>(outputs.size()));
    linker.Reference(record + 14, WriteU16s(linker, outputs));
    linker.Put<uint32_t>(record + 22, static_cast<uint32_t>(automaton.size()));
    linker.Reference(record + 26, AppendAligned(linker, automaton));
    return ResolvedRecord(linker);
}

ResolvedRecord WriteFormattedStringRecord(uint16_t outputField, const std::u16string &prefix,
                                          const std::vector<FormatItemSpec> &items)
{
    ChannelLinker linker(0, 0);
    const size_t record = linker.Reserve(24);
    linker.Put<uint8_t>(record, 1);
    linker.Put<uint16_t>(record + 2, outputField);
    linker.Put<uint16_t>(record + 4, static_cast<uint16_t>(items.size()));
    linker.Put<uint16_t>(record + 6, static_cast<uint16_t>(prefix.size() * 2));
    if (!prefix.empty()) {
        linker.Reference(record + 8, linker.Append(prefix.data(), prefix.size() * 2));
    }
    if (!items.empty()) {
        const size_t array = linker.Reserve(20 * items.size());
        linker.Reference(record + 16, array);
        for (size_t i = 0; i < items.size(); ++i) {
            const FormatItemSpec &item = items[i];
            const size_t at = array + 20 * i;
            linker.Put<uint8_t>(at, item.Justification);
            linker.Put<uint8_t>(at + 1, item.Conversion);
            linker.Put<uint16_t>(at + 2, item.Min);
            linker.Put<uint16_t>(at + 4, item.Max);
            linker.Put<uint16_t>(at + 6, item.FieldType);
            linker.Put<uint16_t>(at + 8, item.FieldId);
            linker.Put<uint16_t>(at + 10, static_cast<uint16_t>(item.Suffix.size() * 2));
            if (!item.Suffix.empty()) {
                linker.Reference(at + 12, linker.Append(item.Suffix.data(), item.Suffix.size() * 2));
            }
        }
    }
    return ResolvedRecord(linker);
}

ResolvedRecord WriteSubstitutionRecord(uint16_t input, uint16_t output, uint32_t channel)
{
    ChannelLinker linker(0, 0);
    const size_t record = linker.Reserve(12);
    linker.Put<uint32_t>(record, 1);
    linker.Put<uint16_t>(record + 4, input);
    linker.Put<uint16_t>(record + 6, output);
    linker.Put<uint32_t>(record + 8, channel);
    return ResolvedRecord(linker);
}

ResolvedRecord WriteTemplateDfaRecord(const TemplateDfaRecordSpec &spec)
{
    ChannelLinker linker(0, 0);
    const size_t record = linker.Reserve(38);
    linker.Put<uint32_t>(record, 4);
    linker.Put<uint32_t>(record + 4, spec.TemplateId);
    linker.Put<uint16_t>(record + 8, static_cast<uint16_t>(spec.Inputs.size()));
    linker.Reference(record + 10, WriteU16s(linker, spec.Inputs));
    if (!spec.Defaults.empty()) {
        const size_t array = linker.Reserve(10 * spec.Inputs.size());
        linker.Reference(record + 18, array);
        for (size_t i = 0; i < spec.Defaults.size() && i < spec.Inputs.size(); ++i) {
            const std::u16string &text = spec.Defaults[i];
            linker.Put<uint16_t>(array + 10 * i, static_cast<uint16_t>(text.size() * 2));
            if (!text.empty()) {
                linker.Reference(array + 10 * i + 2, linker.Append(text.data(), text.size() * 2));
            }
        }
    }
    linker.Put<uint16_t>(record + 26, spec.LowField);
    linker.Put<uint16_t>(record + 28, spec.MiddleField);
    linker.Put<uint16_t>(record + 30, spec.HighField);
    linker.Put<uint16_t>(record + 32, spec.TemplateIdField);
    linker.Put<uint32_t>(record + 34, spec.Channel);
    return ResolvedRecord(linker);
}

ResolvedRecord WriteTemplateMatcherRecord(const TemplateMatcherRecordSpec &spec)
{
    ChannelLinker linker(0, 0);
    const size_t record = linker.Reserve(42);
    linker.Put<uint32_t>(record, 3);
    linker.Put<uint32_t>(record + 4, spec.EventType);
    linker.Put<uint32_t>(record + 12, spec.OptionalValue);
    linker.Put<uint16_t>(record + 16, static_cast<uint16_t>(spec.Inputs.size()));
    linker.Reference(record + 18, WriteU16s(linker, spec.Inputs));
    for (size_t i = 0; i < 6; ++i) {
        linker.Put<uint16_t>(record + 26 + 2 * i, spec.Fields[i]);
    }
    linker.Put<uint32_t>(record + 38, spec.Channel);
    return ResolvedRecord(linker);
}

std::vector<uint8_t> WriteDynamicPatternChannelFile(const std::vector<DynamicPatternEntrySpec> &entries,
                                                    uint32_t contentVersion)
{
    ChannelLinker linker = Header(4, contentVersion, 21);
    const size_t data = linker.Reserve(12);
    linker.Reference(kChainStart, data);
    linker.Put<uint32_t>(data, static_cast<uint32_t>(entries.size()));
    // Entries are 18 bytes; their slots are kept 8 bytes apart.
    const size_t array = linker.Reserve(18 * entries.size() + 8);
    linker.Reference(data + 4, array);
    for (size_t i = 0; i < entries.size(); ++i) {
        const DynamicPatternEntrySpec &entry = entries[i];
        const size_t at = array + 18 * i;
        linker.Put<uint32_t>(at, entry.PatternId);
        linker.Put<uint16_t>(at + 8, static_cast<uint16_t>(entry.Tags.size()));
        if (entry.Tags.empty()) {
            continue;
        }
        const size_t values = linker.Reserve(12 * entry.Tags.size());
        linker.Reference(at + 10, values);
        for (size_t t = 0; t < entry.Tags.size(); ++t) {
            const DynamicPatternTagSpec &tag = entry.Tags[t];
            linker.Put<uint16_t>(values + 12 * t, tag.Type);
            linker.Put<uint16_t>(values + 12 * t + 2, tag.Size);
            linker.Reference(values + 12 * t + 4, linker.Append(&tag.Value, sizeof(tag.Value)));
        }
    }
    return linker.Link();
}

std::vector<uint8_t> WriteSubstitutionChannelFile(const std::vector<SubstitutionEntrySpec> &entries,
                                                  uint32_t contentVersion, uint32_t channel)
{
    ChannelLinker linker = Header(12, contentVersion, channel);
    const size_t list = linker.Reserve(4 + 24 * entries.size());
    linker.Reference(kChainStart, list);
    linker.Put<uint32_t>(list, static_cast<uint32_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        const SubstitutionEntrySpec &entry = entries[i];
        const size_t at = list + 4 + 24 * i;
        linker.Put<uint32_t>(at, static_cast<uint32_t>(entry.Automaton.size()));
        if (!entry.Automaton.empty()) {
            linker.Reference(at + 4, AppendAligned(linker, entry.Automaton));
        }
        linker.Put<uint32_t>(at + 12, static_cast<uint32_t>(entry.Replacements.size()));
        const size_t array = linker.Reserve(10 * entry.Replacements.size() + (entry.Replacements.empty() ? 10 : 0));
        linker.Reference(at + 16, array);
        for (size_t j = 0; j < entry.Replacements.size(); ++j) {
            const std::u16string &text = entry.Replacements[j];
            linker.Put<uint16_t>(array + 10 * j, static_cast<uint16_t>(text.size() * 2));
            if (!text.empty()) {
                linker.Reference(array + 10 * j + 2, linker.Append(text.data(), text.size() * 2));
            }
        }
    }
    // The reader checks 28 bytes from the list's start.
    if (linker.Size() < list + 28) {
        linker.Reserve(list + 28 - linker.Size());
    }
    return linker.Link();
}

std::vector<uint8_t> WriteTemplateMatcherChannelFile(const std::vector<MatcherEntrySpec> &entries,
                                                     uint32_t contentVersion, uint32_t channel)
{
    ChannelLinker linker = Header(10, contentVersion, channel);
    const size_t list = linker.Reserve(4 + 24 * entries.size());
    linker.Reference(kChainStart, list);
    linker.Put<uint32_t>(list, static_cast<uint32_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        const MatcherEntrySpec &entry = entries[i];
        const size_t at = list + 4 + 24 * i;
        linker.Put<uint32_t>(at, static_cast<uint32_t>(entry.Records.size()));
        const size_t records = linker.Reserve(12 * (entry.Records.empty() ? 1 : entry.Records.size()));
        linker.Reference(at + 4, records);
        for (size_t r = 0; r < entry.Records.size(); ++r) {
            const TemplateRecordSpec &record = entry.Records[r];
            linker.Put<uint32_t>(records + 12 * r, record.First);
            linker.Put<uint16_t>(records + 12 * r + 4, record.FirstShort);
            linker.Put<uint32_t>(records + 12 * r + 6, record.Second);
            linker.Put<uint16_t>(records + 12 * r + 10, record.SecondShort);
        }
        linker.Put<uint32_t>(at + 12, static_cast<uint32_t>(entry.Automaton.size()));
        if (!entry.Automaton.empty()) {
            linker.Reference(at + 16, AppendAligned(linker, entry.Automaton));
        }
    }
    return linker.Link();
}

} // namespace qv::content
