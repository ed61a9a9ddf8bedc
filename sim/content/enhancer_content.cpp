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

} // namespace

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
