#include "sim/content/channel_linker.h"

#include <algorithm>
#include <stdexcept>

namespace qv::content {

ChannelLinker::ChannelLinker(size_t headerSize, size_t chainStart) : m_Bytes(headerSize, 0), m_ChainStart(chainStart) {}

size_t ChannelLinker::Append(const void *data, size_t size)
{
    const size_t offset = m_Bytes.size();
    m_Pieces.push_back(offset);
    m_Bytes.resize(offset + size, 0);
    if (data != nullptr && size != 0) {
        std::memcpy(m_Bytes.data() + offset, data, size);
    }
    return offset;
}

void ChannelLinker::Reference(size_t slot, size_t target) { m_References.emplace_back(slot, target); }

std::vector<uint8_t> ChannelLinker::Link() const
{
    std::vector<uint8_t> out = m_Bytes;
    std::vector<std::pair<size_t, size_t>> refs = m_References;
    std::sort(refs.begin(), refs.end());
    if (refs.empty() || refs.front().first != m_ChainStart) {
        throw std::logic_error("the chain's first slot is not referenced");
    }
    for (size_t i = 0; i < refs.size(); ++i) {
        const auto rva = static_cast<uint32_t>(refs[i].second);
        const auto next = static_cast<uint32_t>(i + 1 < refs.size() ? refs[i + 1].first - refs[i].first : 0);
        if (i + 1 < refs.size() && next < 8) {
            throw std::logic_error("overlapping reference slots");
        }
        std::memcpy(out.data() + refs[i].first, &rva, 4);
        std::memcpy(out.data() + refs[i].first + 4, &next, 4);
    }
    return out;
}

} // namespace qv::content
