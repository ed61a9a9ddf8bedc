#pragma once
// What the channel tests share: a temporary install root with the registry
// store loaded and the crypto library bound, files written into it, SHA-256
// of bytes, and a bus whose manifest holds the channel events.

#include <openssl/evp.h>
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>

#include "cloud/channels/tests/channel_fixtures.h"
#include "runtime/sync/callbacks.h"
#include "runtime/testing/temp_root.h"
#include "sensor/state/tls_library.h"
#include "sensor/stores/registry_store.h"

namespace qv::testing {

using Sha256 = std::array<uint8_t, 32>;

inline Sha256 Sha256Of(const Bytes &bytes)
{
    Sha256 digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

inline std::string ChannelFileName(uint32_t channel, uint32_t first, uint32_t last)
{
    char name[64];
    snprintf(name, sizeof(name), "C-%08u-%08u-%08u.sys", channel, first, last);
    return name;
}

// A temporary install root with the registry store and the callback lists.
class ChannelRoot {
public:
    ChannelRoot()
    {
        m_CryptoBound = NT_SUCCESS(LoadTlsLibrary());
        m_Registry = QvRegistryInitialize();
        m_Callbacks = QvInitializeCallbacks();
    }
    ~ChannelRoot()
    {
        QvRegistryUninitialize();
        if (NT_SUCCESS(m_Callbacks)) {
            QvDestroyCallbacks();
        }
    }
    ChannelRoot(const ChannelRoot &) = delete;
    ChannelRoot &operator=(const ChannelRoot &) = delete;

    bool Ready() const { return m_CryptoBound && NT_SUCCESS(m_Registry) && NT_SUCCESS(m_Callbacks); }
    std::filesystem::path Install() const { return m_Root.Path() / "opt"; }

    std::filesystem::path Write(const std::string &name, const Bytes &bytes) const
    {
        const auto path = Install() / name;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    // Sets the file's modification time this many seconds into the past.
    void Age(const std::string &name, long seconds) const
    {
        const auto path = (Install() / name).string();
        struct utimbuf times {};
        times.actime = times.modtime = time(nullptr) - seconds;
        utime(path.c_str(), &times);
    }

private:
    TempRoot m_Root;
    bool m_CryptoBound = false;
    NTSTATUS m_Registry = STATUS_UNSUCCESSFUL;
    NTSTATUS m_Callbacks = STATUS_UNSUCCESSFUL;
};

} // namespace qv::testing
