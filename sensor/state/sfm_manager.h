#pragma once
// Special-functionality mode (SFM): when loading the eBPF programs fails in a
// way a more conservative load avoids, the request is stored, the sensor
// re-executes itself and the next process runs with the trampolines or the
// loader state corrected. One manager per process.

#include "runtime/base/ntstatus.h"
#include "runtime/sync/locks.h"

// "SfmCState" (current) and "SfmNState" (requested next), little-endian; the
// control tool reads the same bytes.
struct SfmStateRecord {
    ULONG Active;     // 1 requested (next) or in force (current)
    ULONG Backend;    // 1 the eBPF build, 0 the kernel-module build
    ULONG Trampoline; // 0 good, 1 corrected (trampolines disabled)
    ULONG Loader;     // 0 good, 1 corrected
};
static_assert(sizeof(SfmStateRecord) == 16);

// Reason codes of the reduced-functionality history.
inline constexpr ULONG SFM_REASON_REQUESTED = 0x602D003B;
inline constexpr ULONG SFM_REASON_ENTERED = 0x602D003C;

class SfmManager {
public:
    SfmManager();
    virtual ~SfmManager();
    SfmManager(const SfmManager &) = delete;
    SfmManager &operator=(const SfmManager &) = delete;

    virtual bool IsSfmActive();
    // After a failed load: stores a request that moves forward and asks for
    // the re-execution; true when it was asked.
    virtual bool CommitSfmRequest();
    virtual void ResetSfmState();
    virtual void RequestSfmForTrampolines();
    virtual bool AreTrampolinesAllowed();
    virtual void RequestSfmForLoaderState();
    virtual NTSTATUS Initialize();
    virtual NTSTATUS RequestSfmReexec();

    // Copies of the records (tests, diagnostics).
    SfmStateRecord Current();
    SfmStateRecord Next();

private:
    NTSTATUS VerifyAndFixSfmState();
    void DeleteNextState();

    Mutex m_Lock;
    SfmStateRecord m_Current;
    SfmStateRecord m_Next;
};

// The initial record of the running build.
SfmStateRecord InitialSfmStateRecord();

// The process-wide instance: a second creation gives 0xC0000510.
NTSTATUS CreateSfmManager();
void DestroySfmManager();
SfmManager *GetSfmManager();
