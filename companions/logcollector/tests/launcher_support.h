#pragma once
// What the launcher's and manager's tests share: a host root for the
// collector's paths, the delivered fake updater, its package hash, and the
// fake's control file.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "companions/logcollector/logcollector_launcher.h"
#include "runtime/base/pool.h"
#include "runtime/base/product_roots.h"
#include "runtime/testing/fake_hash_services.h"

namespace qv::testing {

inline std::string ReadText(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline std::string Sha256(const std::string &data)
{
    unsigned char digest[32];
    SHA256(reinterpret_cast<const unsigned char *>(data.data()), data.size(), digest);
    return std::string(reinterpret_cast<char *>(digest), 32);
}

inline std::string FakeUpdaterBytes() { return ReadText(QV_FAKE_COLLECTOR_UPDATER); }

// The version hash of the one-file package holding these bytes.
inline std::string PackageVersionHash(const std::string &bytes) { return Sha256(Sha256(bytes)); }

struct OwnedDigest {
    explicit OwnedDigest(const std::string &bytes)
    {
        m_Data = bytes;
        m_Buffer.Size = ULONG(m_Data.size());
        m_Buffer.Data = reinterpret_cast<PUCHAR>(m_Data.data());
    }
    const SIZED_BUFFER *Get() const { return &m_Buffer; }
    std::string m_Data;
    SIZED_BUFFER m_Buffer{};
};

// Puts bytes where the package manager delivers the updater.
inline void DeliverUpdater(const std::string &bytes, mode_t mode = 0644)
{
    const std::filesystem::path directory = QvInstallPath("tallyrun-collector");
    std::filesystem::create_directories(directory);
    const auto file = directory / "tallyrun-collector-update";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    chmod(file.c_str(), mode);
}

// The fake updater's instructions (sim/collector), in the install prefix.
inline void WriteFakeControl(const std::string &hostRoot, const std::string &lines)
{
    std::filesystem::create_directories(hostRoot + "/usr/local");
    std::ofstream(hostRoot + "/usr/local/tallyrun-collector-fake.conf", std::ios::trunc) << lines;
}

inline std::string Narrow(PCUNICODE_STRING text)
{
    std::string out;
    if (text != nullptr) {
        for (USHORT i = 0; i < text->Length / 2; ++i) {
            out += static_cast<char>(text->Buffer[i]);
        }
    }
    return out;
}

inline std::string Bytes(const SIZED_BUFFER *buffer)
{
    return buffer == nullptr ? "" : std::string(reinterpret_cast<const char *>(buffer->Data), buffer->Size);
}

} // namespace qv::testing
