// The command line of sarnelctl: start-up (namespaces, log, settings store),
// the option table, usage lists and the processing of rows in table order.

#define QV_TRACE_FACILITY 25

#include "tools/ctl/ctl_tool.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/base/product_roots.h"
#include "runtime/base/trace.h"
#include "runtime/host/namespaces.h"
#include "sensor/stores/settings_store.h"

namespace ctl {

namespace {

constexpr ULONG S = CTL_MODE_SET;
constexpr ULONG G = CTL_MODE_GET;
constexpr ULONG D = CTL_MODE_DELETE;

// Processing follows this order, not the command line's.
OptionRecord g_Options[] = {
    {false, nullptr, "cid", true, S | G | D, " for CustomerId", "=\"{<uuid string>}\""},
    {false, nullptr, "aid", true, G | D, " for AgentId", nullptr},
    {false, nullptr, "linked-aid", true, S | G | D, nullptr, nullptr},
    {false, nullptr, "apd", true, S | G | D, " for App Proxy Disable", "=true | --apd=false"},
    {false, nullptr, "aph", true, S | G | D, " for App Proxy Host", "=<app proxy host name>"},
    {false, nullptr, "app", true, S | G | D, " for App Proxy Port", "=<app proxy port>"},
    {false, nullptr, "trace", true, S | G | D, " for determining the configured trace level",
     "=[none|err|warn|info|debug]"},
    {false, nullptr, "pcpt", true, S | G, " preferred connection protocol type", "=[auto|ipv4|ipv6]"},
    {false, nullptr, "feature", true, S | G, " to determine the configured sensor feature flags",
     "=[none,[enableLog[,disableLogBuffer[,disableOsfm[,emulateUpdate]]]]]"},
    {false, nullptr, "metadata-query", true, S | G,
     " to determine the configured sensor cloud provider metadata query flags",
     "=[[dis|en]able|[dis|en]ableAWS[,[dis|en]ableAzure[,[dis|en]ableGCP]]]"},
    {false, nullptr, "version", true, G, " for version of sensor currently running", nullptr},
    {false, nullptr, "update", false, S, nullptr, " SIGHUP the sensor for immediate trace/feature update"},
    {false, nullptr, "billing", true, S | G | D, " to configure the sensor billing type", "=[default|metered]"},
    {false, nullptr, "tags", true, S | G | D, " for sensor grouping tags",
     "=<comma separated list of tags for sensor grouping> (allowed characters: all alphanumerics, '/', '-', '_', "
     "'@', and '.')"},
    {false, nullptr, "provisioning-token", true, S | G | D, " for Provisioning Token", "=<provisioning token value>"},
    {false, nullptr, "systags", true, G, " for system tags currently applied to a running sensor", nullptr},
    {false, nullptr, "override-restricted-km", true, S | G | D, nullptr, nullptr},
    {false, nullptr, "cloud", true, S | G | D, " for Cloud Endpoint Name", "=[<cloud name>|auto|none]"},
    {false, nullptr, "backend", true, S | G | D, " for sensor backend", "=auto | --backend=bpf | --backend=kernel"},
    {false, nullptr, "rfm-state", true, G, " for indicating whether the sensor is in Reduced Functionality Mode",
     nullptr},
    {false, nullptr, "rfm-reason", true, G, " to determine reason for sensor running in Reduced Functionality Mode",
     nullptr},
    {false, nullptr, "rfm-history", false, G, " to show history of sensor Reduced Functionality Mode reasons", nullptr},
    {false, nullptr, "sfm-state", true, G,
     " for indicating whether the sensor is in Special Functionality Mode for compatibility", nullptr},
    {false, nullptr, "sfm-reason", true, G,
     " to determine reason for sensor running in Special Functionality Mode for compatibility", nullptr},
    {false, nullptr, "fkm", true, S | G | D, nullptr, nullptr},
    {false, nullptr, "logcounters", true, S | G, " for determining if Telemetry logging is enabled",
     "=true | --logcounters=false"},
    {false, nullptr, "loginterval", true, S | G | D, " for setting the interval of file logging", "=<seconds>"},
    {false, nullptr, "logduration", true, S | G | D, " for setting the duration of file logging", "=<seconds>"},
    {false, nullptr, "k8s-cluster-id", true, S | G | D, " for setting the kubernetes cluster ID",
     "=\"{<cluster ID string with dashes>}\""},
    {false, nullptr, "capture-provisioning", true, S | G, nullptr, nullptr},
    {false, nullptr, "provisioned", true, G, nullptr, nullptr},
    {false, nullptr, "golden-config-metadata", false, G, nullptr, nullptr},
    {false, nullptr, "hbfw-state", true, G, " for indicating whether the host-based firewall is running", nullptr},
    {false, nullptr, "k8s-node-uid", true, S | G | D, " for setting the kubernetes node UID",
     "=\"{<node UID string with dashes>}\""},
    {false, nullptr, "help", false, CTL_MODE_HELP, " for usage help", nullptr},
};

void PrintHint() { fputs("Run 'sarnelctl -h' OR 'sarnelctl --help' for usage help\n", stderr); }

void PrintOptionUsage(const char *listName, ULONG mask, FILE *stream)
{
    fprintf(stream, "where %s := { ", listName);
    bool first = true;
    for (const OptionRecord &row : g_Options) {
        const char *text = mask == CTL_MODE_SET ? row.Syntax : row.Description;
        if ((row.ModeMask & mask) == 0 || text == nullptr) {
            continue;
        }
        if (!first) {
            fprintf(stream, " |\n%23s", "");
        }
        fprintf(stream, "--%s%s", row.Name, text);
        first = false;
    }
    fputs(" }\n", stream);
}

void PrintUsage()
{
    fputs("Usage: sarnelctl -g GET_OPTIONS\n"
          "       sarnelctl -s [ -f ] SET_OPTIONS\n"
          "       sarnelctl -d [ -f ] DEL_OPTIONS\n"
          "       sarnelctl -h OR sarnelctl --help for usage help\n",
          stdout);
    PrintOptionUsage("GET_OPTIONS", CTL_MODE_GET, stdout);
    PrintOptionUsage("SET_OPTIONS", CTL_MODE_SET, stdout);
    PrintOptionUsage("DEL_OPTIONS", CTL_MODE_DELETE, stdout);
    PrintOptionUsage("HELP_OPTIONS", CTL_MODE_HELP, stdout);
}

// Replaces the log by a link to standard output, so that a tool run in a
// container logs where its caller sees it. Only a missing name, a regular
// file of one link (our log) or a symbolic link is replaced; removing either
// touches no other file. Returns whether the link is in place.
bool RedirectLogToStdout(const std::string &path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        const bool ours = S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink == 1);
        if (!ours || unlink(path.c_str()) != 0) {
            return false;
        }
    } else if (errno != ENOENT) {
        return false;
    }
    return symlink("/dev/stdout", path.c_str()) == 0;
}

// Joins the namespaces of process 1 in the order mount, UTS, cgroup; true
// when at least one was joined (a missing cgroup namespace is skipped).
bool JoinInitNamespaces()
{
    static const char *const kNamespaces[] = {"/proc/1/ns/mnt", "/proc/1/ns/uts", "/proc/1/ns/cgroup"};
    ULONG joined = 0;
    for (const char *path : kNamespaces) {
        if (access(path, F_OK) != 0 && errno == ENOENT) {
            continue;
        }
        if (NT_SUCCESS(JoinNamespace(path))) {
            joined++;
        }
    }
    return joined > 0;
}

NTSTATUS OpenLogAndNamespaces()
{
    if (IsInInitNamespaces()) {
        InitializeControlToolTraceLog();
        return STATUS_SUCCESS;
    }
    const std::string path = QvLogPath("sarnelctl.log");
    if (RedirectLogToStdout(path)) {
        // The link names this process's standard output: take that
        // descriptor itself rather than opening the name again.
        const int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (fd >= 0) {
            InitializeTraceLogOnFd(fd);
        }
    } else {
        fputs("WARNING: failed to redirect logs to STDOUT\n", stderr);
        InitializeControlToolTraceLog();
    }
    if (!JoinInitNamespaces()) {
        fputs("ERROR: failed switch to init mount namespace\n", stderr);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Reads the command line into the table; returns -1 to go on, else the exit
// status.
int ReadCommandLine(int argc, char **argv, OptionRequest *request, char *mode)
{
    std::vector<option> longOptions;
    for (const OptionRecord &row : g_Options) {
        const int value = strcmp(row.Name, "help") == 0 ? 'h' : 0;
        longOptions.push_back({row.Name, row.TakesArgument ? optional_argument : no_argument, nullptr, value});
    }
    longOptions.push_back({nullptr, 0, nullptr, 0});

    ULONG modes = 0;
    optind = 1;
    for (;;) {
        int index = -1;
        const int c = getopt_long(argc, argv, "sgdfvh", longOptions.data(), &index);
        if (c == -1) {
            break;
        }
        switch (c) {
        case 0: {
            OptionRecord &row = g_Options[index];
            if (row.Specified) {
                fprintf(stderr, "ERROR: --%s specified more than once\n", row.Name);
                PrintHint();
                return 1;
            }
            row.Specified = true;
            row.Value = optarg;
            request->Remaining++;
            break;
        }
        case 'd':
        case 'g':
        case 's':
            if (*mode != c) {
                modes++;
            }
            *mode = static_cast<char>(c);
            break;
        case 'f':
            request->Force = 1;
            break;
        case 'v':
            request->Verbose = 1;
            break;
        case 'h':
            PrintUsage();
            return 0;
        default:
            PrintHint();
            return 1;
        }
    }
    const char *problem = nullptr;
    if (optind < argc) {
        fprintf(stderr, "ERROR: unsupported non-option argument '%s'\n", argv[optind]);
        problem = "";
    } else if (modes == 0) {
        problem = "ERROR: -g or -s or -d must be specified\n";
    } else if (modes > 1) {
        problem = "ERROR: -g and -s and -d are mutually exclusive\n";
    } else if (request->Remaining == 0) {
        fprintf(stderr, "ERROR: no options specified for -%c  \n", *mode);
        problem = "";
    }
    if (problem != nullptr) {
        fputs(problem, stderr);
        PrintHint();
        return 1;
    }
    request->Get = *mode == 'g';
    request->Set = *mode == 's';
    request->Delete = *mode == 'd';
    return -1;
}

int ProcessOptions(OptionRequest *request, char mode)
{
    const ULONG modeBit = mode == 's' ? CTL_MODE_SET : mode == 'g' ? CTL_MODE_GET : CTL_MODE_DELETE;
    for (OptionRecord &row : g_Options) {
        if (!row.Specified) {
            continue;
        }
        if ((row.ModeMask & modeBit) == 0) {
            fprintf(stderr, "ERROR: -%c with --%s is not supported.\n", mode, row.Name);
            PrintHint();
            return 1;
        }
        if (request->Set && row.TakesArgument && row.Value == nullptr) {
            fprintf(stderr, "ERROR: --%s requires a value\n", row.Name);
            PrintHint();
            return 1;
        }
        const SettingRow *setting = FindSetting(row.Name);
        if (setting == nullptr) {
            continue;
        }
        const NTSTATUS status = ProcessSetting(*setting, request, row.Value != nullptr ? row.Value : "");
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Option --%s failed: %!STATUS!", row.Name, status);
            fprintf(stderr, "ERROR: failed to process the option --%s\n", row.Name);
            PrintHint();
            return 1;
        }
    }
    return 0;
}

} // namespace

bool IsOptionSpecified(const char *name)
{
    for (const OptionRecord &row : g_Options) {
        if (strcmp(row.Name, name) == 0) {
            return row.Specified;
        }
    }
    return false;
}

void ShowValue(OptionRequest *request, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vfprintf(stdout, format, args);
    va_end(args);
    if (request->Remaining > 0) {
        request->Remaining--;
    }
    fputs(request->Remaining > 0 ? ", " : ".", stdout);
}

int ControlToolMain(int argc, char **argv)
{
    QvApplyTestRootFromEnvironment();
    if (!NT_SUCCESS(OpenLogAndNamespaces())) {
        return 1;
    }
    if (!NT_SUCCESS(SimpleStoreInitialize())) {
        fputs("ERROR: unable to initialize simple store\n", stderr);
        PrintHint();
        return 1;
    }
    OptionRequest request{};
    char mode = 0;
    int result = ReadCommandLine(argc, argv, &request, &mode);
    if (result < 0) {
        result = ProcessOptions(&request, mode);
    }
    fflush(stdout);
    SimpleStoreClose();
    return result;
}

} // namespace ctl
