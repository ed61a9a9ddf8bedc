#pragma once
// ustar archives built in memory for the extractor's tests and fuzz seeds:
// one header per entry with every field settable, so that a test can damage
// exactly one of them.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace qv::testing {

struct TarEntry {
    std::string Name;
    std::string Prefix;
    char Type = '0';
    std::string Mode = "0000644";
    std::string Size; // empty: the data size in octal
    std::string Mtime = "14220154437";
    std::string Magic = std::string("ustar", 6);
    std::string Version = "00";
    std::string Checksum; // empty: the computed one
    std::string Data;
    bool Truncate = false; // stop the archive halfway through the data
};

class TarArchiveBuilder {
public:
    TarArchiveBuilder &Add(const TarEntry &entry)
    {
        uint8_t block[512] = {};
        Put(block, 0, 100, entry.Name);
        Put(block, 100, 8, entry.Mode);
        Put(block, 108, 8, "0000000");
        Put(block, 116, 8, "0000000");
        char size[16];
        snprintf(size, sizeof(size), "%011llo", static_cast<unsigned long long>(entry.Data.size()));
        Put(block, 124, 12, entry.Size.empty() ? std::string(size) : entry.Size);
        Put(block, 136, 12, entry.Mtime);
        block[156] = static_cast<uint8_t>(entry.Type);
        Put(block, 257, 6, entry.Magic);
        Put(block, 263, 2, entry.Version);
        Put(block, 345, 155, entry.Prefix);
        memset(block + 148, ' ', 8);
        unsigned sum = 0;
        for (uint8_t b : block) {
            sum += b;
        }
        char checksum[16];
        snprintf(checksum, sizeof(checksum), "%06o", sum);
        memset(block + 148, 0, 8);
        Put(block, 148, 8,
            entry.Checksum.empty() ? std::string(checksum) + std::string(1, '\0') + " " : entry.Checksum);
        m_Bytes.insert(m_Bytes.end(), block, block + 512);
        if (entry.Truncate) {
            m_Bytes.insert(m_Bytes.end(), entry.Data.begin(), entry.Data.begin() + entry.Data.size() / 2);
            m_Truncated = true;
            return *this;
        }
        m_Bytes.insert(m_Bytes.end(), entry.Data.begin(), entry.Data.end());
        m_Bytes.resize((m_Bytes.size() + 511) / 512 * 512, 0);
        return *this;
    }

    // The archive with the given number of end blocks.
    std::vector<uint8_t> Finish(int endBlocks = 2) const
    {
        std::vector<uint8_t> out = m_Bytes;
        if (!m_Truncated) {
            out.resize(out.size() + 512 * static_cast<size_t>(endBlocks), 0);
        }
        return out;
    }

private:
    static void Put(uint8_t *block, size_t offset, size_t length, const std::string &text)
    {
        memcpy(block + offset, text.data(), text.size() < length ? text.size() : length);
    }

    std::vector<uint8_t> m_Bytes;
    bool m_Truncated = false;
};

} // namespace qv::testing
