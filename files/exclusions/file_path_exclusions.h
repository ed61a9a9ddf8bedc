#pragma once
// FilePathExclusions (class 0x44D, one per process): whether a path is
// excluded from monitoring, by the newest automaton of two content channels,
// the file list (84) and the process list (167). Queries run on many threads
// at once under a rundown reference of their list; a replacement drains the
// list's readers, and a query that meets a replacement (or no list yet)
// answers "not excluded" instead of waiting.

#include "bpf/events/path_exclusion_query.h"
#include "core/content_channels.h"
#include "core/object.h"
#include "detect/dfa/dfa_run_cache.h"
#include "runtime/sync/locks.h"
#include "runtime/text/strings.h"

struct DfaHeader;

inline constexpr ULONG CLID_FilePathExclusions = 0x44D;
inline constexpr ULONG FILE_EXCLUSION_CHANNEL = 84;
inline constexpr ULONG PROCESS_EXCLUSION_CHANNEL = 167;
inline constexpr USHORT FILE_EXCLUSION_FORMAT = 3;
inline constexpr NTSTATUS STATUS_EXCLUSION_CHANNEL_INVALID = static_cast<NTSTATUS>(0xE0120056);

class FilePathExclusions : public ObjectBase, public IFilePathExclusionQuery, public IChannelNotificationSink {
public:
    explicit FilePathExclusions(ComponentContext *context) : ObjectBase(context) {}
    ~FilePathExclusions() override;

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    // Registers both channels; any failure fails the creation.
    NTSTATUS Initialize();
    // Tests and fuzzing: no channel registration (files come through
    // OnChannelData).
    NTSTATUS InitializeWithoutChannels();

    NTSTATUS IsPathExcluded(PCUNICODE_STRING path, bool *excluded) override;
    NTSTATUS IsPathExcludedUtf8(const char *path, ULONG length, bool *excluded) override;
    NTSTATUS IsProcessPathExcludedUtf8(const char *path, ULONG length, bool *excluded) override;
    NTSTATUS GetPathExclusionUtf8(const char *path, ULONG length, ULONG64 *value) override;
    NTSTATUS ReservedQuery1() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS ReservedQuery2() override { return STATUS_NOT_IMPLEMENTED; }

    NTSTATUS OnChannelData(IEventBus *bus, ULONG channel, const void *content, ULONG64 size) override;
    // Whether the list of the channel has its automaton's run cache.
    bool ListCachedForTest(ULONG channel) const
    {
        return (channel == FILE_EXCLUSION_CHANNEL ? m_Files : m_Processes).Cache != nullptr;
    }

private:
    struct List {
        UCHAR *Copy = nullptr; // the channel file, fixed up
        const DfaHeader *Automaton = nullptr;
        DfaRunCacheHolder Cache; // Automaton's, replaced with it once readers drained
        RundownProtection Rundown;
    };
    // The run of a list's automaton, or "not excluded" without one.
    NTSTATUS Query(List &list, const void *input, ULONG inputType, const char *printable, ULONG length, bool *matched,
                   ULONG64 *value);
    NTSTATUS Register(ULONG channel, CHANNEL_REGISTRATION **handle, const char *failure);

    List m_Files;
    List m_Processes;
    IChannelNotificationRegistration *m_FileRegistration = nullptr;
    IChannelNotificationRegistration *m_ProcessRegistration = nullptr;
    CHANNEL_REGISTRATION *m_FileHandle = nullptr;
    CHANNEL_REGISTRATION *m_ProcessHandle = nullptr;
};
