#pragma once
// The event source's exclusion answers: the situational model's
// ProcessAttributes and RootExclusionProcessId of a process, and the path
// exclusions. Every failure answers "not excluded", so a record is decoded
// rather than lost.

#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

class IBpfDecoderContext;
class IEventBus;
class IFilePathExclusionQuery;
struct SM_VALUE_COPY;

class BpfProcessExclusion {
public:
    // The sensor gives the active bus each query runs on.
    explicit BpfProcessExclusion(IBpfDecoderContext &sensor) : m_Sensor(sensor) {}
    ~BpfProcessExclusion() { SetPathExclusions(nullptr); }
    BpfProcessExclusion(const BpfProcessExclusion &) = delete;
    BpfProcessExclusion &operator=(const BpfProcessExclusion &) = delete;

    // Takes over the reference (null: no path is excluded); the one held
    // before is released.
    void SetPathExclusions(IFilePathExclusionQuery *adopted);
    // Without the situational model's query class no process is excluded.
    void SetModelAvailable(bool available) { m_ModelAvailable = available; }

    bool IsProcessExcluded(ULONG64 upid);
    ULONG64 GetRootExclusionProcessId(ULONG64 upid);
    // 2: excluded with the tree's bit, 1: the process's alone, 0: not (also
    // on failure). The path is counted, not terminated.
    ULONG CheckPathExclusion(const char *path, ULONG length);

private:
    // The row of ProcessAttributes and RootExclusionProcessId, one value each.
    static NTSTATUS QueryProcessAttribute(ULONG64 upid, IEventBus *bus, SM_VALUE_COPY *values);
    bool ReadAttribute(ULONG64 upid, ULONG column, const char *name, ULONG64 *value);

    IBpfDecoderContext &m_Sensor;
    IFilePathExclusionQuery *m_PathExclusions = nullptr; // one reference, released by SetPathExclusions
    bool m_ModelAvailable = false;
};
