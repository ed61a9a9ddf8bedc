#pragma once
// ustar archives for tests and the stand-in: regular files and directories
// with their modes, written the way POSIX tar writes them (two end blocks).

#include <cstdint>
#include <string>
#include <vector>

namespace qv::sim {

struct TarWriterEntry {
    std::string Name; // at most 100 bytes; a directory's may end with "/"
    bool Directory = false;
    unsigned Mode = 0644;
    std::string Data;
};

// The archive's bytes.
std::vector<uint8_t> WriteTarArchive(const std::vector<TarWriterEntry> &entries);
// Writes the archive to a file; false on failure.
bool WriteTarArchiveFile(const std::string &path, const std::vector<TarWriterEntry> &entries);

} // namespace qv::sim
