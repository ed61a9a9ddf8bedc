#pragma once
// One run of the prediction helper: its pipes, descriptor map and task
// options, and the collection of its outputs. Each output pipe is read as
// data arrives (a helper that writes more than a pipe holds never blocks on
// us), into buffers bounded by the record sizes; bytes beyond a buffer are
// counted and dropped, so an over-long output is still seen as such.

#include <sys/types.h>

#include "response/analysis/prediction_records.h"
#include "response/tasks/task.h"
#include "runtime/base/ntstatus.h"

struct AnalysisJobSpec {
    const char *Path;     // printed in every message about the job
    int TargetFd;         // descriptor 0 of the helper; taken over
    int RulesFd;          // descriptor 4, or -1; taken over
    ULONG Flags;          // analysis flags (job_outputs.h)
    bool RulesVersionJob; // the prediction pipe without analysis flags
    char *const *Argv;    // the helper's argument vector
    const char *WorkingDirectory;
    const char *const *BindPaths; // the sandbox root's read-only paths, or null
    bool KeepCapabilities;        // keep only the listed ones
    const ULONG *KeptCaps;
    ULONG KeptCapCount;
    const void *SeccompProgram; // null: none
    USHORT SeccompCount;
    int MountNamespaceFd; // -1: the sensor's own
    int TraceLogFd;       // descriptor 3, or -1
};

// What the helper wrote on each pipe: the first bytes of each (at most its
// buffer) and the total count.
struct AnalysisJobOutputs {
    UCHAR Prediction[sizeof(PredictionRecord)];
    UCHAR Features[PREDICT_MAX_FEATURE_BYTES];
    UCHAR Indicators[PREDICT_MAX_INDICATOR_REPLY];
    UCHAR Stderr[PREDICT_STDERR_BUFFER];
    ULONG64 Total[4]; // prediction, features, indicators, stderr
    ULONG64 Kept[4];
};

enum AnalysisPipe : ULONG {
    ANALYSIS_PIPE_PREDICTION,
    ANALYSIS_PIPE_FEATURES,
    ANALYSIS_PIPE_INDICATORS,
    ANALYSIS_PIPE_STDERR
};

class AnalysisJob {
public:
    AnalysisJob() = default;
    ~AnalysisJob();
    AnalysisJob(const AnalysisJob &) = delete;
    AnalysisJob &operator=(const AnalysisJob &) = delete;

    // Creates the pipes the flags need and starts the helper; the target
    // and rules descriptors are closed either way.
    NTSTATUS Start(const AnalysisJobSpec &spec);
    // Waits for the outputs until every pipe has hung up and the helper has
    // ended, or until timeoutMs since the start (or cancelFd readable).
    // 0: all read and the helper ended by itself; 0x102: all read but the
    // helper overstayed and was killed; 0xC00000B5: outputs still pending
    // at the time-out (the helper was killed); 0xC0000120: cancelled.
    NTSTATUS Collect(ULONG timeoutMs, int cancelFd, AnalysisJobOutputs *outputs);

    Task &GetTask() { return m_Task; }

private:
    void ClosePipes();
    bool DrainPipe(ULONG pipe, AnalysisJobOutputs *outputs);

    Task m_Task;
    int m_Read[4] = {-1, -1, -1, -1};
    ULONG64 m_StartMs = 0;
    const char *m_Path = "";
};
