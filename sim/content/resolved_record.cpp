#include "sim/content/resolved_record.h"

#include <cstring>

namespace qv::content {

ResolvedRecord::ResolvedRecord(const ChannelLinker &linker)
{
    m_Offsets = linker.Bytes();
    for (const auto &reference : linker.References()) {
        const auto slot = static_cast<uint32_t>(reference.first);
        const auto target = static_cast<uint64_t>(reference.second);
        std::memcpy(m_Offsets.data() + slot, &target, sizeof(target));
        m_Slots.push_back(slot);
    }
    Resolve();
}

ResolvedRecord ResolvedRecord::FromFuzzForm(const uint8_t *data, size_t size)
{
    ResolvedRecord record;
    if (size < 4) {
        return record;
    }
    uint32_t count = 0;
    std::memcpy(&count, data, 4);
    if (count > (size - 4) / 4) {
        return record;
    }
    const size_t start = 4 + size_t{count} * 4;
    record.m_Offsets.assign(data + start, data + size);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t slot = 0;
        std::memcpy(&slot, data + 4 + i * 4, 4);
        if (slot <= record.m_Offsets.size() && record.m_Offsets.size() - slot >= 8) {
            record.m_Slots.push_back(slot);
        }
    }
    record.Resolve();
    return record;
}

void ResolvedRecord::Resolve()
{
    m_Size = m_Offsets.size();
    m_Storage.reset(new uint64_t[(m_Size + 7) / 8 + 1]());
    m_DataRaw = reinterpret_cast<uint8_t *>(m_Storage.get());
    if (m_Size != 0) {
        std::memcpy(m_DataRaw, m_Offsets.data(), m_Size);
    }
    for (uint32_t slot : m_Slots) {
        uint64_t target = 0;
        std::memcpy(&target, m_Offsets.data() + slot, 8);
        if (target < m_Size) {
            const auto address = reinterpret_cast<uint64_t>(m_DataRaw + target);
            std::memcpy(m_DataRaw + slot, &address, 8);
        }
    }
}

std::vector<uint8_t> ResolvedRecord::FuzzForm() const
{
    std::vector<uint8_t> out(4 + m_Slots.size() * 4);
    const auto count = static_cast<uint32_t>(m_Slots.size());
    std::memcpy(out.data(), &count, 4);
    for (size_t i = 0; i < m_Slots.size(); ++i) {
        std::memcpy(out.data() + 4 + i * 4, &m_Slots[i], 4);
    }
    out.insert(out.end(), m_Offsets.begin(), m_Offsets.end());
    return out;
}

} // namespace qv::content
