#pragma once
// Critical files: a fixed list of system files (account databases, loader
// configuration, start-up scripts, SSH and sudo configuration) that the
// programs recognise through the critical-file maps this side fills. Their
// CRITICAL_FILE_ACCESSED / _MODIFIED records become events; the hosts file's
// event carries its content, and one is sent when the programs load. Also
// the mount device-name prefix trie of the load sequence.

#include <atomic>

#include "core/config/event_ids.h"
#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"
#include "runtime/sync/locks.h"

class IBpfDecoderContext;
class IBpfMaps;
class IThrowEvent;
class ITagCollection;

inline constexpr ULONG CRITICAL_FILE_COUNT = 14;
inline constexpr ULONG CRITICAL_FILE_MAX = 64;
// The most of a file's content an event carries.
inline constexpr ULONG CRITICAL_FILE_CONTENT_LIMIT = 32768;
// Pool tag of the content buffers ("CfBf").
inline constexpr ULONG QV_TAG_CRITICAL_FILE = 1531;

struct CriticalFileRow {
    const char *Path;
    ULONG ReportMask; // bit 0 accesses, bit 1 modifications
    bool HasContent;
    bool Initial;
};
// The list, by index; a file's id is 1 << index.
const CriticalFileRow *GetCriticalFileRows();

// Entries the path trie needs: twice the files and their distinct parent
// directories ("/" included); 0 when the working list cannot grow.
ULONG64 CriticalPathsAddEntry();
ULONG64 CriticalPathsMapEntryCount();

// The process's critical-file state.
class CriticalFileState {
public:
    // The lock is made with the state, once for the process.
    CriticalFileState();
    NTSTATUS Initialize(IThrowEvent *thrower, IBpfMaps *maps);
    bool IsInitialized() const { return m_Initialized.load() != 0; }
    NTSTATUS PopulateMaps(IBpfMaps *maps);
    NTSTATUS HandleRecord(IBpfDecoderContext *sensor, ULONG kind, const UCHAR *payload, ULONG64 size);
    NTSTATUS ThrowInitialEvents(IBpfDecoderContext *sensor);
    bool InitialEventsSent() const { return m_InitialSent.load() != 0; }
    ULONG FilesAdded() const { return m_FilesAdded.load(); }
    // Fills run since start (diagnostics and tests).
    ULONG64 FillCount() const { return m_Fills.load(); }
    // The row's last known owner and mode.
    void StoredOwner(ULONG index, ULONG *uid, ULONG *gid, ULONG *mode) const;
    // Tests: forget what was stored and sent.
    void Reset();

private:
    NTSTATUS AddFile(IBpfMaps *maps, ULONG index, ULONG64 rootMapIds[]);
    NTSTATUS ThrowFileEvent(IBpfDecoderContext *sensor, ULONG index, ULONG eventId, ULONG64 time, ULONG64 upid,
                            ULONG uid, ULONG gid, ULONG mode);

    std::atomic<UCHAR> m_Initialized{0};
    std::atomic<UCHAR> m_InitialSent{0};
    std::atomic<ULONG> m_FilesAdded{0};
    std::atomic<ULONG64> m_Fills{0};
    std::atomic<ULONG> m_Uid[CRITICAL_FILE_COUNT] = {};
    std::atomic<ULONG> m_Gid[CRITICAL_FILE_COUNT] = {};
    std::atomic<ULONG> m_Mode[CRITICAL_FILE_COUNT] = {};
    std::atomic<ULONG> m_RootDevice{0};
    std::atomic<ULONG64> m_RootInode{0};
    Mutex m_Lock;
    std::atomic<UCHAR> m_LockReady{0};
    IThrowEvent *m_Thrower = nullptr;
};

CriticalFileState &GetCriticalFileState();

// The event source's critical-file part: the switch the tags turn, and when
// the maps are filled and the initial events sent. The load sequence logs
// its own failures of these steps.
class BpfCriticalFiles {
public:
    explicit BpfCriticalFiles(CriticalFileState &state) : m_State(state) {}
    BpfCriticalFiles(const BpfCriticalFiles &) = delete;
    BpfCriticalFiles &operator=(const BpfCriticalFiles &) = delete;

    bool IsOn() const { return m_Switch.load() != 0; }
    // Load steps: the critical-file maps, then the container-engine prefixes.
    NTSTATUS FillMaps(IThrowEvent *thrower, IBpfMaps *maps) { return m_State.Initialize(thrower, maps); }
    NTSTATUS FillContainerEnginePrefixes(IBpfDecoderContext *sensor, IBpfMaps *maps);
    // Last load step: the initial events while the switch is on; a failure
    // does not fail the load.
    void ThrowInitialEventsWhenOn(IBpfDecoderContext *sensor);
    // The tags turn the switch off, or back on with a refill (the maps may
    // have missed changes while off).
    void ApplyTags(ITagCollection *tags, IBpfMaps *maps);

private:
    CriticalFileState &m_State;
    std::atomic<UCHAR> m_Switch{0};
};

NTSTATUS InitializeCriticalFiles(CriticalFileState *state, IThrowEvent *thrower, IBpfMaps *maps);
NTSTATUS PopulateCriticalFileMaps(CriticalFileState *state, IBpfMaps *maps);
NTSTATUS ThrowInitialCriticalFileEvents(CriticalFileState *state, IBpfDecoderContext *sensor);
// The dispatcher's handler of kinds 1 and 2 (BpfKindHandler).
NTSTATUS HandleCriticalFile(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 size, ULONG kind);
// The mount device-name prefixes of container engines.
NTSTATUS InitializeContainerEnginePrefixMap(IBpfDecoderContext *sensor, IBpfMaps *maps);

// Tests: the files are stat'ed and read under this folder (null: "/"); the
// maps still hold their real paths.
void SetCriticalFilesHostRootForTest(const char *root);
