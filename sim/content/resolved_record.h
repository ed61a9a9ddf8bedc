#pragma once
// A configuration record in the form components receive it: the linker's
// bytes copied into an aligned buffer of their own with every reference
// slot holding the absolute address of its target. The fuzz form carries
// the bytes with the slots' offsets in front, so a fuzzer can resolve
// whatever bytes it is given the same way.
//
//   fuzz form: u32 slot count | count x u32 slot offset | record bytes
//   (a slot whose 8 bytes hold an offset below the record size gets the
//   address of that offset; other slots keep their bytes).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "sim/content/channel_linker.h"

namespace qv::content {

class ResolvedRecord {
public:
    ResolvedRecord() = default;
    explicit ResolvedRecord(const ChannelLinker &linker);
    // Parses the fuzz form; an input too short for its slot list is empty.
    static ResolvedRecord FromFuzzForm(const uint8_t *data, size_t size);

    const uint8_t *Data() const { return m_DataRaw; }
    uint8_t *MutableData() { return m_DataRaw; }
    size_t Size() const { return m_Size; }
    // The fuzz form of the same record.
    std::vector<uint8_t> FuzzForm() const;

private:
    void Resolve();

    std::unique_ptr<uint64_t[]> m_Storage;
    uint8_t *m_DataRaw = nullptr;
    size_t m_Size = 0;
    std::vector<uint8_t> m_Offsets; // the unresolved bytes
    std::vector<uint32_t> m_Slots;
};

} // namespace qv::content
