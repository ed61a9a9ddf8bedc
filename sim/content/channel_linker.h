#pragma once
// The channel-file linker: a blob of packed records whose references are
// 8-byte slots, linked into one fix-up chain that starts at a fixed offset
// (each slot {u32 offset of the target, u32 distance to the next slot}).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qv::content {

class ChannelLinker {
public:
    // The blob starts with headerSize zero bytes; the chain's first slot is
    // at chainStart (inside the header), and must be referenced.
    ChannelLinker(size_t headerSize, size_t chainStart);

    // Appends bytes (zeros when data is null) and gives their offset.
    size_t Append(const void *data, size_t size);
    size_t Reserve(size_t size) { return Append(nullptr, size); }

    template <typename T>
    void Put(size_t offset, T value)
    {
        std::memcpy(m_Bytes.data() + offset, &value, sizeof(T));
    }

    // The 8 bytes at slot refer to target (an offset in the blob).
    void Reference(size_t slot, size_t target);

    size_t Size() const { return m_Bytes.size(); }
    // The unlinked bytes, the start of every appended piece in order, and
    // the references (slot, target), as they were made.
    const std::vector<uint8_t> &Bytes() const { return m_Bytes; }
    const std::vector<size_t> &Pieces() const { return m_Pieces; }
    const std::vector<std::pair<size_t, size_t>> &References() const { return m_References; }
    // The blob with the chain written; slots are linked in ascending order.
    std::vector<uint8_t> Link() const;

private:
    std::vector<uint8_t> m_Bytes;
    std::vector<size_t> m_Pieces;
    size_t m_ChainStart;
    std::vector<std::pair<size_t, size_t>> m_References;
};

} // namespace qv::content
