// ustar writer.

#include "sim/content/tar_writer.h"

#include <cstdio>
#include <cstring>
#include <fstream>

namespace qv::sim {

namespace {

void PutOctal(uint8_t *block, size_t offset, size_t length, unsigned long long value)
{
    char text[32];
    snprintf(text, sizeof(text), "%0*llo", static_cast<int>(length - 1), value);
    memcpy(block + offset, text, length - 1);
}

} // namespace

std::vector<uint8_t> WriteTarArchive(const std::vector<TarWriterEntry> &entries)
{
    std::vector<uint8_t> archive;
    for (const TarWriterEntry &entry : entries) {
        uint8_t block[512] = {};
        memcpy(block, entry.Name.data(), entry.Name.size() < 100 ? entry.Name.size() : 100);
        PutOctal(block, 100, 8, entry.Mode);
        PutOctal(block, 108, 8, 0);
        PutOctal(block, 116, 8, 0);
        PutOctal(block, 124, 12, entry.Directory ? 0 : entry.Data.size());
        PutOctal(block, 136, 12, 1700000000);
        block[156] = entry.Directory ? '5' : '0';
        memcpy(block + 257, "ustar", 6);
        memcpy(block + 263, "00", 2);
        memset(block + 148, ' ', 8);
        unsigned sum = 0;
        for (uint8_t byte : block) {
            sum += byte;
        }
        char checksum[8];
        snprintf(checksum, sizeof(checksum), "%06o", sum);
        memcpy(block + 148, checksum, 7);
        archive.insert(archive.end(), block, block + sizeof(block));
        if (!entry.Directory) {
            archive.insert(archive.end(), entry.Data.begin(), entry.Data.end());
            archive.resize((archive.size() + 511) / 512 * 512, 0);
        }
    }
    archive.resize(archive.size() + 1024, 0);
    return archive;
}

bool WriteTarArchiveFile(const std::string &path, const std::vector<TarWriterEntry> &entries)
{
    const std::vector<uint8_t> archive = WriteTarArchive(entries);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(archive.data()), static_cast<std::streamsize>(archive.size()));
    return static_cast<bool>(out);
}

} // namespace qv::sim
