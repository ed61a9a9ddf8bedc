#pragma once
// sarnelctl: the administrator's tool for the sensor's settings. One table of
// long options, processed in table order against the settings store; the
// settings row of the same name reads, writes or deletes its value and
// prints it.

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

// The settings rows (ctl_handlers.cpp): one per long option that reads,
// writes or deletes a setting; update and help have none.
struct SettingRow;
const SettingRow *FindSetting(const char *name);
// Runs the row's handler for the request; value is "" when none was given.
NTSTATUS ProcessSetting(const SettingRow &row, OptionRequest *request, const char *value);

// The path of the sensor's system-tag file of the kernel module.
inline constexpr char CTL_KM_SYSTAGS_PATH[] = "/proc/sarnel_lsm_serviceable/systags";

} // namespace ctl
