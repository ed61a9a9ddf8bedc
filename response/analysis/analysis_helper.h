#pragma once
// How the static-analysis actor starts the prediction helper: its seccomp
// program, the paths of its sandbox root and its argument vector; and how it
// opens the file to judge: as the sensor, or beneath the requesting
// process's root directory without leaving it, with the test-sample check.

#include <sys/types.h>

#include "response/tasks/seccomp_filter.h"
#include "runtime/base/ntstatus.h"

// The helper's program: the architecture, then 58 allowed calls; anything
// else kills the helper. 121 instructions.
inline constexpr ULONG ANALYSIS_HELPER_FILTER_LENGTH = 121;
void BuildAnalysisHelperFilter(SeccompFilter *filter);

// The read-only paths of the helper's sandbox root for an install directory
// ("/opt/Velmonquist" in the product); the array holds its strings and ends
// with a null entry.
inline constexpr ULONG ANALYSIS_HELPER_PATH_COUNT = 9;
struct AnalysisHelperPaths {
    char Storage[4][4096];
    const char *Paths[ANALYSIS_HELPER_PATH_COUNT + 1];
};
NTSTATUS BuildAnalysisHelperPaths(const char *installDirectory, AnalysisHelperPaths *paths);

// The fixed argument vector for a trace level (0-5; others give 2's):
// program, "--log-level", the digit.
const char *const *AnalysisHelperArguments(LONG traceLevel);

// The test sample: a 346-byte target whose first 330 bytes are the sample,
// byte 330 a verdict letter and byte 333 a disposition letter.
inline constexpr ULONG ANALYSIS_TEST_SAMPLE_LENGTH = 330;
inline constexpr ULONG ANALYSIS_TEST_TARGET_LENGTH = 346;
extern const unsigned char AnalysisTestSample[ANALYSIS_TEST_SAMPLE_LENGTH];
// Whether bytes (346 of them) are a test target; when they are, the verdict
// class and the disposition it forces.
bool MatchTestSample(const unsigned char *bytes, size_t length, LONG *verdictClass, UCHAR *disposition);

struct AnalysisTarget {
    int Fd; // read-only, close-on-exec
    ULONG64 Size;
    bool WithCredentials; // opened as the requesting process's uid and gid
    uid_t Uid;
    gid_t Gid;
};

// Opens path for analysis. With inProcessRoot the path is resolved beneath
// /proc/<pid>/root as that process's root (absolute links and ".." stay
// inside). A refusal (EACCES) is retried as the process's uid and gid when
// the pid is known. Failures are errno statuses.
NTSTATUS OpenAnalysisTarget(const char *path, pid_t pid, bool inProcessRoot, AnalysisTarget *target);
