// ZTL module files: picking this build's records from the channel's
// manifest, the download request, and the clean-up of other builds' files.

#define QV_TRACE_FACILITY 6

#include "cloud/lfo/ztl_files.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "cloud/channels/channel_file.h"
#include "cloud/lfo/lfo_attempt.h"
#include "cloud/lfo/lfo_paths.h"
#include "cloud/lfo/manifest.h"
#include "core/config/event_ids.h"
#include "core/error_manager.h"
#include "core/event_throw.h"
#include "runtime/base/trace.h"

namespace {

struct FindContext {
    const std::string *Name;
    LfoDownloadData *Data;
    ULONG Index;
    bool Found;
};

std::string Narrow16(PCUNICODE_STRING text)
{
    std::string out;
    for (USHORT i = 0; i < text->Length / sizeof(WCHAR); ++i) {
        out.push_back(text->Buffer[i] < 0x80 ? static_cast<char>(text->Buffer[i]) : '\x7F');
    }
    return out;
}

std::string Bytes(const SIZED_BUFFER &buffer)
{
    return buffer.Size == 0 ? std::string() : std::string(reinterpret_cast<const char *>(buffer.Data), buffer.Size);
}

std::u16string Text(PCUNICODE_STRING text)
{
    return std::u16string(reinterpret_cast<const char16_t *>(text->Buffer), text->Length / sizeof(WCHAR));
}

NTSTATUS Match(void *context, ManifestRecord &record)
{
    auto *find = static_cast<FindContext *>(context);
    const ULONG index = find->Index++;
    if (find->Found || (record.TypeFlags() & MANIFEST_TYPE_DOWNLOAD) == 0) {
        return STATUS_SUCCESS;
    }
    // Names are compared as the manifest's bytes; a name outside ASCII
    // never equals a build name.
    PCUNICODE_STRING module = record.ModuleConfigData();
    if (module->Length / sizeof(WCHAR) != find->Name->size() || Narrow16(module) != *find->Name) {
        return STATUS_SUCCESS;
    }
    LfoDownloadData &data = *find->Data;
    data.DownloadServer = Text(record.DownloadServer());
    data.DownloadPath = Text(record.DownloadPath());
    data.TargetPath = Text(record.TargetPath());
    data.EncryptedSha256 = Bytes(record.EncryptedSha256());
    data.PlaintextSha256 = Bytes(record.PlaintextSha256());
    data.SymmetricKey = Bytes(record.SymmetricKey());
    data.InitializationVector = Bytes(record.InitializationVector());
    data.Port = record.Port();
    data.CompletionEvent = record.CompletionEvent();
    data.Index = index;
    find->Found = true;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS FindZtlManifestEntry(const UCHAR *content, ULONG64 size, const std::string &name, LfoDownloadData *data)
{
    *data = LfoDownloadData{};
    if (size <= CHANNEL_HEADER_SIZE || size > 0xFFFFFFFFull) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error while seeking manifest for %s: %!STATUS!", name.c_str(),
                 STATUS_INVALID_BUFFER_SIZE);
        return STATUS_INVALID_BUFFER_SIZE;
    }
    const UCHAR *manifest = content + CHANNEL_HEADER_SIZE;
    const ULONG length = static_cast<ULONG>(size - CHANNEL_HEADER_SIZE);
    NTSTATUS status = ValidateManifest(manifest, length);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ZTL manifest is invalid: %!STATUS!", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Error while seeking manifest for %s: %!STATUS!", name.c_str(), status);
        return status;
    }
    LfoDownloadData found;
    FindContext context{&name, &found, 0, false};
    status = ParseManifest(manifest, length, &context, Match, 0xFFFFFFFF);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error getting LfoDownloadData for %s: %!STATUS!", name.c_str(), status);
        return status;
    }
    if (!context.Found) {
        return STATUS_NOT_FOUND;
    }
    *data = std::move(found);
    return STATUS_SUCCESS;
}

bool ZtlModuleFiles::SetModuleFlag(bool modules)
{
    std::lock_guard lock(m_Mutex);
    const bool changed = m_ModuleFlag != modules;
    m_ModuleFlag = modules;
    return changed;
}

NTSTATUS ZtlModuleFiles::ProcessZtlChannel(const UCHAR *content, ULONG64 size)
{
    std::lock_guard lock(m_Mutex);
    NTSTATUS refused = STATUS_SUCCESS;
    NTSTATUS status = FindZtlManifestEntry(content, size, m_BuildName, &m_Archive);
    if (status == STATUS_NOT_FOUND) {
        QV_TRACE(TRACE_LEVEL_ERROR, "No matching manifest entry found for ZTL, status: %!STATUS!", status);
    } else if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to copy Channel File Data for ZTL, status: %!STATUS!", status);
        refused = status;
    }
    status = FindZtlManifestEntry(content, size, m_BuildName + ".module", &m_Module);
    if (status == STATUS_NOT_FOUND) {
        QV_TRACE(TRACE_LEVEL_ERROR, "No matching manifest entry found for ZTL modules, status: %!STATUS!", status);
    } else if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to copy Channel File Data for ZTL modules, status: %!STATUS!", status);
        refused = NT_SUCCESS(refused) ? status : refused;
    }
    return refused;
}

NTSTATUS ZtlModuleFiles::ThrowLfoDownloads(IEventBus *bus, bool force)
{
    std::lock_guard lock(m_Mutex);
    const LfoDownloadData &data = m_ModuleFlag ? m_Module : m_Archive;
    if (!HasDownloadData(data)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't throw LFO Download, status: %!STATUS!", STATUS_RESOURCE_DATA_NOT_FOUND);
        return STATUS_RESOURCE_DATA_NOT_FOUND;
    }
    auto bytes = [](const std::string &b) {
        return SIZED_BUFFER{static_cast<ULONG>(b.size()),
                            b.empty() ? nullptr : reinterpret_cast<PUCHAR>(const_cast<char *>(b.data()))};
    };
    auto text = [](const std::u16string &t) {
        return UNICODE_STRING{static_cast<USHORT>(t.size() * 2), static_cast<USHORT>(t.size() * 2),
                              const_cast<PWSTR>(reinterpret_cast<const WCHAR *>(t.data()))};
    };
    const SIZED_BUFFER plain = bytes(data.PlaintextSha256);
    if (!force) {
        std::string target;
        for (char16_t c : data.TargetPath) {
            target.push_back(c < 0x80 ? static_cast<char>(c) : '\x7F');
        }
        if (LfoFileHasSha256(target, plain) == STATUS_SUCCESS) {
            return STATUS_ZTL_ALREADY_PRESENT;
        }
    }
    NTSTATUS status = STATUS_SUCCESS;
    if ((data.CompletionEvent & 0xFFFF) != ZTL_COMPLETION_EVENT) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ZTL manifest file record contains an unsupported CompletionEvent: %08x",
                 data.CompletionEvent);
        status = STATUS_INVALID_PARAMETER;
    } else {
        const UNICODE_STRING server = text(data.DownloadServer);
        const UNICODE_STRING path = text(data.DownloadPath);
        const UNICODE_STRING target = text(data.TargetPath);
        const SIZED_BUFFER encrypted = bytes(data.EncryptedSha256);
        const SIZED_BUFFER key = bytes(data.SymmetricKey);
        const SIZED_BUFFER iv = bytes(data.InitializationVector);
        const USHORT port = data.Port;
        const ULONG completion = data.CompletionEvent;
        const ULONG index = data.Index;
        status = FastPopulateAndThrowEvent(
            THROW_EVENT_QUEUED, EVENT_LFO_DOWNLOAD_REQUEST, bus, ULONG{FIELD_DOWNLOAD_SERVER}, &server,
            ULONG{FIELD_DOWNLOAD_PORT}, &port, ULONG{FIELD_DOWNLOAD_PATH}, &path, ULONG{FIELD_CONFIGURATION_NAME},
            &target, ULONG{FIELD_COMPLETION_EVENT_ID}, &completion, ULONG{FIELD_ENCRYPTED_SHA256}, &encrypted,
            ULONG{FIELD_PLAINTEXT_SHA256}, &plain, ULONG{FIELD_SYMMETRIC_KEY}, &key, ULONG{FIELD_INITIALIZATION_VECTOR},
            &iv, ULONG{FIELD_REQUESTOR_ID}, &index, ULONG{0});
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't throw LFO event for record %u, status: %!STATUS!", data.Index, status);
    }
    return status;
}

NTSTATUS CleanUpZtlFiles(const std::string &directory, const std::string &buildName)
{
    if (directory.empty()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "DirectoryPath parameter cannot be null or empty");
        return STATUS_INVALID_PARAMETER;
    }
    DIR *dir = opendir(directory.c_str());
    if (dir == nullptr) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Could not open directory %s for ZTL file cleanup: %!ERRNO!", directory.c_str(),
                 errno);
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    const int fd = dirfd(dir);
    const std::string prefix = ZTL_FILE_PREFIX;
    const std::string current = prefix + buildName;
    NTSTATUS status = STATUS_SUCCESS;
    errno = 0;
    while (dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind(prefix, 0) != 0) {
            continue;
        }
        if (name.size() == prefix.size()) {
            QV_TRACE(TRACE_LEVEL_WARNING, "%s lacks build suffix! Ignoring.", name.c_str());
            ErrorManagerPrintMessage(TRACE_LEVEL_WARNING, QV_FACILITY_LFO, "%s lacks build suffix! Ignoring.", name.c_str());
            continue;
        }
        if (name == current) {
            continue;
        }
        // Relative to the directory's descriptor, never following a link.
        if (unlinkat(fd, name.c_str(), 0) != 0) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Failed to remove ZTL file %s: %!ERRNO!", name.c_str(), errno);
        }
        errno = 0;
    }
    if (errno != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read directory entry: %!ERRNO!", errno);
        status = STATUS_UNSUCCESSFUL;
    }
    closedir(dir);
    return status;
}
