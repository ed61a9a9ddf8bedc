#pragma once
// Kernel-module archive extensions made for this sensor build ("zero-touch"):
// the channel carries a manifest whose records name an extension per build.
// ZtlModuleFiles keeps the download descriptions of this build's archive
// record (moduleConfigData = the build name) and module record (the build
// name followed by ".module"), and throws the download request for one of
// them. The records are walked with the manifest reader, so records of every
// minor version are read at their own offsets.

#include <mutex>
#include <string>

#include "runtime/base/ntstatus.h"

class IEventBus;

inline constexpr USHORT ZTL_COMPLETION_EVENT = 1503; // KmaExtDownloadComplete
inline constexpr char ZTL_FILE_PREFIX[] = "KernelModuleArchiveExt";
// A present target with the expected digest: nothing to throw.
inline constexpr NTSTATUS STATUS_ZTL_ALREADY_PRESENT = STATUS_ALREADY_COMPLETE;

// One download description (a completion event of 0: none).
struct LfoDownloadData {
    std::u16string DownloadServer;
    std::u16string DownloadPath;
    std::u16string TargetPath;
    std::string EncryptedSha256;
    std::string PlaintextSha256;
    std::string SymmetricKey;
    std::string InitializationVector;
    ULONG Index = 0;
    USHORT Port = 0;
    ULONG CompletionEvent = 0;
};

class ZtlModuleFiles {
public:
    // buildName: the sensor's build number as decimal text.
    explicit ZtlModuleFiles(std::string buildName) : m_BuildName(std::move(buildName)) {}

    // Whether the flag changed.
    bool SetModuleFlag(bool modules);
    static bool HasDownloadData(const LfoDownloadData &data) { return data.CompletionEvent != 0; }

    // Channel content with its 20-byte header: fills both descriptions (a
    // missing record clears its description). Fails when the content cannot
    // be read; a manifest without this build's records is no failure.
    NTSTATUS ProcessZtlChannel(const UCHAR *content, ULONG64 size);
    // Throws the request of the module or archive description.
    NTSTATUS ThrowLfoDownloads(IEventBus *bus, bool force);

    LfoDownloadData Archive()
    {
        std::lock_guard lock(m_Mutex);
        return m_Archive;
    }
    LfoDownloadData Module()
    {
        std::lock_guard lock(m_Mutex);
        return m_Module;
    }

private:
    std::string m_BuildName;
    bool m_ModuleFlag = false;
    std::mutex m_Mutex;
    LfoDownloadData m_Archive;
    LfoDownloadData m_Module;
};

// Finds the first record of type 8 whose moduleConfigData is name.
NTSTATUS FindZtlManifestEntry(const UCHAR *content, ULONG64 size, const std::string &name, LfoDownloadData *data);

// Deletes the extension files of other builds from the directory
// ("KernelModuleArchiveExt" followed by another build's number).
NTSTATUS CleanUpZtlFiles(const std::string &directory, const std::string &buildName);
