#define QV_TRACE_FACILITY 11
#include "files/exclusions/file_path_exclusions.h"

#include <cstring>

#include "core/component_manager.h"
#include "core/error_manager.h"
#include "detect/dfa/dfa_channel_file.h"
#include "detect/dfa/dfa_entry.h"
#include "detect/dfa/dfa_header.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

constexpr ULONG kPoolTag = 966;
constexpr int kPool = 1;
constexpr ULONG kVersions[] = {6, 5, 4, 3};
constexpr ULONG kChannelReportLine = 751;

ULONG ReadU32(const UCHAR *p)
{
    ULONG value = 0;
    memcpy(&value, p, sizeof(value));
    return value;
}

} // namespace

FilePathExclusions::~FilePathExclusions()
{
    if (m_FileRegistration != nullptr) {
        if (m_FileHandle != nullptr) {
            m_FileRegistration->UnregisterChannelNotification(m_FileHandle);
        }
        m_FileRegistration->Release();
    }
    if (m_ProcessRegistration != nullptr) {
        if (m_ProcessHandle != nullptr) {
            m_ProcessRegistration->UnregisterChannelNotification(m_ProcessHandle);
        }
        m_ProcessRegistration->Release();
    }
    for (List *list : {&m_Files, &m_Processes}) {
        // A list without a file is in the rundown state already.
        if (list->Copy != nullptr) {
            list->Rundown.WaitForRundown();
            list->Cache.reset();
            ExFreePoolWithTag(list->Copy, kPoolTag);
            list->Copy = nullptr;
        }
    }
}

NTSTATUS FilePathExclusions::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(static_cast<IFilePathExclusionQuery *>(this)), object);
    case IID_IFilePathExclusionQuery:
        return GiveInterface(static_cast<IFilePathExclusionQuery *>(this), object);
    case IID_IChannelNotificationSink:
        return GiveInterface(static_cast<IChannelNotificationSink *>(this), object);
    default:
        return RefuseInterface(object);
    }
}

NTSTATUS FilePathExclusions::InitializeWithoutChannels()
{
    // No list yet: readers are refused, and so told "not excluded".
    m_Files.Rundown.WaitForRundown();
    m_Processes.Rundown.WaitForRundown();
    return STATUS_SUCCESS;
}

NTSTATUS FilePathExclusions::Register(ULONG channel, CHANNEL_REGISTRATION **handle, const char *failure)
{
    IChannelNotificationRegistration **registration = channel == FILE_EXCLUSION_CHANNEL ? &m_FileRegistration
                                                                                        : &m_ProcessRegistration;
    NTSTATUS status = ComponentContextOps.CreateInstance(
        m_Context, CLID_ChannelManager, IID_IChannelNotificationRegistration, reinterpret_cast<void **>(registration));
    if (!NT_SUCCESS(status)) {
        *registration = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get ChannelNotificationReg interface: %!STATUS!", status);
        return status;
    }
    status = (*registration)->RegisterChannelNotification(channel, this, handle);
    if (!NT_SUCCESS(status)) {
        *handle = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, failure, status);
    }
    return status;
}

NTSTATUS FilePathExclusions::Initialize()
{
    NTSTATUS status = InitializeWithoutChannels();
    if (NT_SUCCESS(status)) {
        status = Register(FILE_EXCLUSION_CHANNEL, &m_FileHandle,
                          "Couldn't register for file exclusion channel notification: %!STATUS!");
    }
    if (NT_SUCCESS(status)) {
        status = Register(PROCESS_EXCLUSION_CHANNEL, &m_ProcessHandle,
                          "Couldn't register for process-based exclusion channel notification:%!STATUS!");
    }
    return status;
}

NTSTATUS FilePathExclusions::OnChannelData(IEventBus *, ULONG channel, const void *content, ULONG64 size)
{
    if (content == nullptr || size < GENERIC_CHANNEL_FILE_HEADER_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ContentSize is out of boundaries %llu", static_cast<unsigned long long>(size));
        return STATUS_INVALID_BUFFER_SIZE;
    }
    if (channel != FILE_EXCLUSION_CHANNEL && channel != PROCESS_EXCLUSION_CHANNEL) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Received unexpected channel file");
        return STATUS_INVALID_PARAMETER;
    }
    auto *copy = static_cast<UCHAR *>(ExAllocatePoolWithTag(kPool, size, kPoolTag));
    if (copy == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate for channel data");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memcpy(copy, content, size);
    USHORT format = 0;
    memcpy(&format, copy + 10, sizeof(format));
    if (format != FILE_EXCLUSION_FORMAT) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported format id %d.", format);
        ExFreePoolWithTag(copy, kPoolTag);
        return STATUS_NOT_SUPPORTED;
    }
    const ULONG fileWord = ReadU32(copy + 16);
    const UCHAR *entry = FixupAndValidateStringDfaBlob(size, copy, 4, kVersions, FILE_EXCLUSION_FORMAT);
    if (entry == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "FixupAndValidateStringDfaBlob failed.");
        ExFreePoolWithTag(copy, kPoolTag);
        if (IErrorManager *errors = GetErrorManager(IID_IErrorManager)) {
            errors->ReportError(CLID_FilePathExclusions, STATUS_EXCLUSION_CHANNEL_INVALID, 0, kChannelReportLine,
                                channel, fileWord, 1, nullptr);
        }
        return STATUS_EXCLUSION_CHANNEL_INVALID;
    }
    ULONG64 blob = 0;
    memcpy(&blob, entry + 4, sizeof(blob));
    const auto *automaton = reinterpret_cast<const DfaHeader *>(static_cast<uintptr_t>(blob));
    // Built before the readers drain, so that they are kept out no longer.
    DfaRunCacheHolder cache = DfaRunCacheBuild(automaton, ReadU32(entry));
    List &list = channel == FILE_EXCLUSION_CHANNEL ? m_Files : m_Processes;
    UCHAR *old = list.Copy;
    if (old != nullptr) {
        // Readers drain; those that come meanwhile are told "not excluded".
        list.Rundown.WaitForRundown();
    }
    list.Copy = copy;
    list.Automaton = automaton;
    list.Cache.swap(cache);
    list.Rundown.Initialize();
    cache.reset(); // the old automaton's, before its file
    if (old != nullptr) {
        ExFreePoolWithTag(old, kPoolTag);
    }
    return STATUS_SUCCESS;
}

NTSTATUS FilePathExclusions::Query(List &list, const void *input, ULONG inputType, const char *printable, ULONG length,
                                   bool *matched, ULONG64 *value)
{
    *matched = false;
    if (value != nullptr) {
        *value = 0;
    }
    if (!list.Rundown.Acquire()) {
        return STATUS_SUCCESS;
    }
    const void *strings[1] = {input};
    const DfaInputStrings record{inputType, DfaInputValid, 1, strings};
    DfaMatchResult result{};
    // Without a cache (it could not be built) the automaton runs uncached.
    const bool utf8 = inputType != DfaInputUnicodeString;
    NTSTATUS status;
    if (list.Cache != nullptr) {
        status = utf8 ? DfaFindMatchUtf8Cached(&record, list.Cache.get(), &result)
                      : DfaFindMatchCached(&record, list.Cache.get(), &result);
    } else {
        status = utf8 ? DfaFindMatchUtf8(&record, list.Automaton, &result)
                      : DfaFindMatch(&record, list.Automaton, &result);
    }
    list.Rundown.Release();
    if (!NT_SUCCESS(status)) {
        if (inputType == DfaInputUnicodeString) {
            QV_TRACE(TRACE_LEVEL_ERROR, "DfaFindMatch() failed for %wZ: %!STATUS!",
                     static_cast<PCUNICODE_STRING>(input), status);
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, "DfaFindMatch() failed for %.*s: %!STATUS!", static_cast<int>(length),
                     printable, status);
        }
        QV_TRACE(TRACE_LEVEL_WARNING, "Could not get file path exclusion: %!STATUS!", status);
        return status;
    }
    *matched = (result.Flags & DfaResultMatched) != 0;
    if (value != nullptr && *matched) {
        *value = result.MatchMask;
    }
    return STATUS_SUCCESS;
}

NTSTATUS FilePathExclusions::IsPathExcluded(PCUNICODE_STRING path, bool *excluded)
{
    return Query(m_Files, path, DfaInputUnicodeString, nullptr, 0, excluded, nullptr);
}

NTSTATUS FilePathExclusions::IsPathExcludedUtf8(const char *path, ULONG length, bool *excluded)
{
    SIZED_BUFFER text{length, reinterpret_cast<UCHAR *>(const_cast<char *>(path))};
    return Query(m_Files, &text, DfaInputUtf8, path, length, excluded, nullptr);
}

NTSTATUS FilePathExclusions::IsProcessPathExcludedUtf8(const char *path, ULONG length, bool *excluded)
{
    SIZED_BUFFER text{length, reinterpret_cast<UCHAR *>(const_cast<char *>(path))};
    return Query(m_Processes, &text, DfaInputUtf8, path, length, excluded, nullptr);
}

NTSTATUS FilePathExclusions::GetPathExclusionUtf8(const char *path, ULONG length, ULONG64 *value)
{
    bool matched = false;
    SIZED_BUFFER text{length, reinterpret_cast<UCHAR *>(const_cast<char *>(path))};
    return Query(m_Files, &text, DfaInputUtf8, path, length, &matched, value);
}
