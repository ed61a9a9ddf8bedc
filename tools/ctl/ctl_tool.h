#pragma once
// sarnelctl: the administrator's tool for the sensor's settings. One table of
// long options, processed in table order against the settings store; each
// row's handler reads, writes or deletes its value and prints it.

#include "runtime/base/ntstatus.h"

namespace ctl {

// What every handler receives: the mode flags and how many long options are
// still to be printed (each shown value takes one off and is followed by ", "
// or, for the last, ".").
struct OptionRequest {
    UCHAR Get;
    UCHAR Set;
    UCHAR Delete;
    UCHAR Force;
    UCHAR Verbose;
    ULONG Remaining;
};

using OptionHandler = NTSTATUS (*)(OptionRequest *request, const char *value);

// Mode mask bits of a row.
inline constexpr ULONG CTL_MODE_SET = 1;
inline constexpr ULONG CTL_MODE_GET = 2;
inline constexpr ULONG CTL_MODE_DELETE = 4;
inline constexpr ULONG CTL_MODE_HELP = 32;

struct OptionRecord {
    bool Specified;
    const char *Value;
    const char *Name;
    bool TakesArgument; // an optional argument, given as --name=value
    ULONG ModeMask;
    const char *Description; // GET, DEL and HELP lists, or null
    const char *Syntax;      // SET list, or null
    OptionHandler Handler;   // null for update and help
};

// The tool's whole run; returns the exit status (0 when every option was
// processed). The caller writes the final newline.
int ControlToolMain(int argc, char **argv);

// Whether the row of that name was given on this command line.
bool IsOptionSpecified(const char *name);

// Prints a shown value to standard output with its separator.
void ShowValue(OptionRequest *request, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Handlers show in get mode, and in set and delete mode only with -v.
inline bool ShouldShow(const OptionRequest *request) { return request->Get != 0 || request->Verbose != 0; }

// Asks the running sensor to reload its settings (SIGHUP). Failures are
// reported on standard error and never fail the option.
void SignalSensorReload();

// The rows' handlers, in table order (ctl_handlers.cpp).
NTSTATUS HandleCid(OptionRequest *, const char *);
NTSTATUS HandleAid(OptionRequest *, const char *);
NTSTATUS HandleLinkedAid(OptionRequest *, const char *);
NTSTATUS HandleApd(OptionRequest *, const char *);
NTSTATUS HandleAph(OptionRequest *, const char *);
NTSTATUS HandleApp(OptionRequest *, const char *);
NTSTATUS HandleTrace(OptionRequest *, const char *);
NTSTATUS HandlePcpt(OptionRequest *, const char *);
NTSTATUS HandleFeature(OptionRequest *, const char *);
NTSTATUS HandleMetadataQuery(OptionRequest *, const char *);
NTSTATUS HandleVersion(OptionRequest *, const char *);
NTSTATUS HandleBilling(OptionRequest *, const char *);
NTSTATUS HandleTags(OptionRequest *, const char *);
NTSTATUS HandleProvisioningToken(OptionRequest *, const char *);
NTSTATUS HandleSystags(OptionRequest *, const char *);
NTSTATUS HandleOverrideRestrictedKm(OptionRequest *, const char *);
NTSTATUS HandleCloud(OptionRequest *, const char *);
NTSTATUS HandleBackend(OptionRequest *, const char *);
NTSTATUS HandleRfmState(OptionRequest *, const char *);
NTSTATUS HandleRfmReason(OptionRequest *, const char *);
NTSTATUS HandleRfmHistory(OptionRequest *, const char *);
NTSTATUS HandleSfmState(OptionRequest *, const char *);
NTSTATUS HandleSfmReason(OptionRequest *, const char *);
NTSTATUS HandleFkm(OptionRequest *, const char *);
NTSTATUS HandleLogCounters(OptionRequest *, const char *);
NTSTATUS HandleLogInterval(OptionRequest *, const char *);
NTSTATUS HandleLogDuration(OptionRequest *, const char *);
NTSTATUS HandleK8sClusterId(OptionRequest *, const char *);
NTSTATUS HandleCaptureProvisioning(OptionRequest *, const char *);
NTSTATUS HandleProvisioned(OptionRequest *, const char *);
NTSTATUS HandleGoldenConfigMetadata(OptionRequest *, const char *);
NTSTATUS HandleHbfwState(OptionRequest *, const char *);
NTSTATUS HandleK8sNodeUid(OptionRequest *, const char *);

// The path of the sensor's system-tag file of the kernel module.
inline constexpr char CTL_KM_SYSTAGS_PATH[] = "/proc/sarnel_lsm_serviceable/systags";

} // namespace ctl
