#pragma once
// Builds SMBIOS structure tables and entry points byte by byte, and writes
// them as the kernel's sysfs files.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qv::testing {

using Bytes = std::vector<uint8_t>;

class SmbiosTableBuilder {
public:
    // One structure: type, its formatted area after the 4-byte header, and
    // its strings (none: the empty set of two zero bytes).
    SmbiosTableBuilder &Add(uint8_t type, const Bytes &formatted, const std::vector<std::string> &strings)
    {
        const size_t start = m_Bytes.size();
        m_Bytes.push_back(type);
        m_Bytes.push_back(static_cast<uint8_t>(4 + formatted.size()));
        m_Bytes.push_back(static_cast<uint8_t>(m_Handle & 0xFF));
        m_Bytes.push_back(static_cast<uint8_t>(m_Handle >> 8));
        ++m_Handle;
        m_Bytes.insert(m_Bytes.end(), formatted.begin(), formatted.end());
        for (const std::string &s : strings) {
            m_Bytes.insert(m_Bytes.end(), s.begin(), s.end());
            m_Bytes.push_back(0);
        }
        if (strings.empty()) {
            m_Bytes.push_back(0);
        }
        m_Bytes.push_back(0);
        (void)start;
        return *this;
    }
    SmbiosTableBuilder &End() { return Add(127, {}, {}); }
    const Bytes &Table() const { return m_Bytes; }

private:
    Bytes m_Bytes;
    uint16_t m_Handle = 0;
};

inline void FixChecksum(Bytes &bytes, size_t offset, size_t length, size_t checksumAt)
{
    bytes[checksumAt] = 0;
    uint8_t sum = 0;
    for (size_t i = offset; i < offset + length; ++i) {
        sum = static_cast<uint8_t>(sum + bytes[i]);
    }
    bytes[checksumAt] = static_cast<uint8_t>(0x100 - sum);
}

// A 31-byte 2.x entry point announcing tableLength bytes.
inline Bytes EntryPoint2(uint16_t tableLength)
{
    Bytes e(31, 0);
    const char anchor[] = "_SM_";
    std::copy(anchor, anchor + 4, e.begin());
    e[5] = 0x1F;
    e[6] = 2;
    e[7] = 8;
    const char dmi[] = "_DMI_";
    std::copy(dmi, dmi + 5, e.begin() + 0x10);
    e[0x16] = static_cast<uint8_t>(tableLength & 0xFF);
    e[0x17] = static_cast<uint8_t>(tableLength >> 8);
    FixChecksum(e, 0x10, 15, 0x15);
    FixChecksum(e, 0, 31, 4);
    return e;
}

// A 24-byte 3.x entry point announcing maximumSize bytes.
inline Bytes EntryPoint3(uint32_t maximumSize)
{
    Bytes e(24, 0);
    const char anchor[] = "_SM3_";
    std::copy(anchor, anchor + 5, e.begin());
    e[6] = 0x18;
    e[7] = 3;
    e[8] = 2;
    e[0x0A] = 1;
    for (int i = 0; i < 4; ++i) {
        e[0x0C + i] = static_cast<uint8_t>(maximumSize >> (8 * i));
    }
    FixChecksum(e, 0, 24, 5);
    return e;
}

inline void WriteFile(const std::filesystem::path &path, const Bytes &bytes)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The sysfs tables directory with both files.
inline void WriteSmbiosTables(const std::filesystem::path &directory, const Bytes &entryPoint, const Bytes &table)
{
    WriteFile(directory / "smbios_entry_point", entryPoint);
    WriteFile(directory / "DMI", table);
}

// A typical machine: BIOS, system (with SKU), baseboard, chassis, processor.
inline Bytes TypicalTable()
{
    SmbiosTableBuilder b;
    b.Add(0, {1, 2, 0, 0xE8, 3, 0}, {"Vendor Co", "1.2.3", "01/02/2024"});
    Bytes system = {1, 2, 0, 3}; // manufacturer, product, no version, serial
    for (int i = 0; i < 16; ++i) {
        system.push_back(static_cast<uint8_t>(0x10 + i));
    }
    system.push_back(6); // wake-up type
    system.push_back(4); // SKU (offset 0x19)
    system.push_back(0); // family
    b.Add(1, system, {"Maker", "Model X", "SN-42", "SKU-7"});
    b.Add(2, {1, 2}, {"Board Inc", "BRD-1"});
    b.Add(3, {1, 0x83}, {"Case Ltd"});
    Bytes cpu(20, 0);
    cpu[0x10 - 4] = 1;    // version string
    cpu[0x16 - 4] = 0xB8; // 3000 MHz
    cpu[0x17 - 4] = 0x0B;
    b.Add(4, cpu, {"Test CPU @ 3.00GHz"});
    return b.End().Table();
}

} // namespace qv::testing
