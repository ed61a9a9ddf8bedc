// One handler per long option of sarnelctl: check the value, write, read or
// delete it in the settings store, and show it. Values that identify the
// customer or enrol the sensor are shown only on an explicit read; messages
// and the trace log never carry them.

#define QV_TRACE_FACILITY 25

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/base/trace.h"
#include "sensor/stores/registry_store.h"
#include "sensor/stores/settings_store.h"
#include "tools/ctl/ctl_tool.h"
#include "tools/ctl/ctl_values.h"

namespace ctl {

namespace {

// The sensor version this tool ships with.
constexpr char kSensorVersionText[] = "7.36.18909.0";

constexpr ULONG kDefaultLogInterval = 60;
constexpr ULONG kDefaultLogDuration = 3600;
constexpr ULONG kMinimumLogSeconds = 5;

// ---- Store access ----------------------------------------------------------------

// A fixed-size value: a stored value of another size is a read failure.
NTSTATUS ReadExact(const UNICODE_STRING &key, void *buffer, ULONG size)
{
    ULONG length = size;
    NTSTATUS status = SimpleStoreRead(&key, buffer, &length);
    if (NT_SUCCESS(status) && length != size) {
        status = STATUS_INFO_LENGTH_MISMATCH;
    }
    return status;
}

NTSTATUS ReadUlong(const UNICODE_STRING &key, ULONG *value) { return ReadExact(key, value, sizeof(*value)); }

NTSTATUS WriteUlong(const UNICODE_STRING &key, ULONG value) { return SimpleStoreWrite(&key, &value, sizeof(value)); }

NTSTATUS ReadText(const UNICODE_STRING &key, std::string *text)
{
    char buffer[SIMPLE_STORE_MAX_DATA];
    ULONG length = sizeof(buffer);
    NTSTATUS status = SimpleStoreRead(&key, buffer, &length);
    if (NT_SUCCESS(status)) {
        text->assign(buffer, strnlen(buffer, length));
    }
    return status;
}

NTSTATUS WriteText(const UNICODE_STRING &key, const char *text, bool withTerminator = false)
{
    return SimpleStoreWrite(&key, text, static_cast<ULONG>(strlen(text) + (withTerminator ? 1 : 0)));
}

// Whether a value is stored under the key (any size).
NTSTATUS IsPresent(const UNICODE_STRING &key, bool *present)
{
    UCHAR buffer[SIMPLE_STORE_MAX_DATA];
    ULONG length = sizeof(buffer);
    NTSTATUS status = SimpleStoreRead(&key, buffer, &length);
    *present = NT_SUCCESS(status) || status == STATUS_BUFFER_TOO_SMALL;
    return *present || status == STATUS_NOT_FOUND ? STATUS_SUCCESS : status;
}

// A delete of a missing value is no error.
NTSTATUS Delete(const UNICODE_STRING &key)
{
    NTSTATUS status = SimpleStoreDelete(&key);
    return status == STATUS_NOT_FOUND ? STATUS_SUCCESS : status;
}

// The guard of the "force" options: a present value is replaced or deleted
// only with -f. Read failures print readMessage.
NTSTATUS CheckForce(const OptionRequest *request, const UNICODE_STRING &key, const char *setMessage,
                    const char *readMessage)
{
    if (request->Force) {
        return STATUS_SUCCESS;
    }
    bool present = false;
    NTSTATUS status = IsPresent(key, &present);
    if (!NT_SUCCESS(status)) {
        fputs(readMessage, stderr);
        return status;
    }
    if (present) {
        fputs(setMessage, stderr);
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

void ReloadWhenAsked()
{
    if (IsOptionSpecified("update")) {
        SignalSensorReload();
    }
}

// ---- Yes/no options --------------------------------------------------------------

struct YesNoOption {
    const UNICODE_STRING *Key;
    const char *Name;
    const char *WriteWhat;
    const char *ReadWhat;
    const char *DeleteWhat;
};

NTSTATUS HandleYesNo(const YesNoOption &option, OptionRequest *request, const char *value)
{
    if (request->Set) {
        ULONG flag = 0;
        if (!ParseYesNo(value, &flag)) {
            fprintf(stderr, "\"%s\" is not a valid value for --%s\n", value, option.Name);
            return STATUS_INVALID_PARAMETER;
        }
        NTSTATUS status = WriteUlong(*option.Key, flag);
        if (!NT_SUCCESS(status)) {
            fprintf(stderr, "Could not write %s \"%s\" to config file\n", option.WriteWhat, value);
            return status;
        }
        if (ShouldShow(request)) {
            ShowValue(request, "%s=%s", option.Name, flag != 0 ? "TRUE" : "FALSE");
        }
        return STATUS_SUCCESS;
    }
    if (request->Delete) {
        NTSTATUS status = Delete(*option.Key);
        if (!NT_SUCCESS(status)) {
            fprintf(stderr, "Could not delete %s from config file\n", option.DeleteWhat);
            return status;
        }
        if (ShouldShow(request)) {
            ShowValue(request, "%s is not set", option.Name);
        }
        return STATUS_SUCCESS;
    }
    ULONG flag = 0;
    NTSTATUS status = ReadUlong(*option.Key, &flag);
    if (status == STATUS_NOT_FOUND) {
        ShowValue(request, "%s is not set", option.Name);
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        fprintf(stderr, "Could not read %s from config file\n", option.ReadWhat);
        return status;
    }
    ShowValue(request, "%s=%s", option.Name, flag != 0 ? "TRUE" : "FALSE");
    return STATUS_SUCCESS;
}

// ---- Identifier options ----------------------------------------------------------

NTSTATUS ShowId(OptionRequest *request, const char *name, const UCHAR id[16])
{
    ShowValue(request, "%s=\"%s\"", name, BytesToHex(id, 16).c_str());
    return STATUS_SUCCESS;
}

struct KubernetesOption {
    const UNICODE_STRING *Key;
    const char *Name;   // option name
    const char *Title;  // "k8s node UID" / "k8s cluster ID" in most messages
    const char *WriteTitle; // "k8s node UID" / "k8s cluster id"
    const char *DeleteTitle;
};

NTSTATUS HandleKubernetesId(const KubernetesOption &option, OptionRequest *request, const char *value)
{
    const std::string setMessage = std::string(option.Title) + " is set, but -f was not specified\n";
    const std::string readMessage = std::string("Could not read ") + option.Title + " from config file\n";
    if (request->Set || request->Delete) {
        if (request->Set && !IsKubernetesId(value)) {
            fprintf(stderr,
                    "\"%s\" is not a valid value for --%s.\nplease format %s like: "
                    "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX\n",
                    value, option.Name, option.Name);
            return STATUS_INVALID_PARAMETER;
        }
        NTSTATUS status = CheckForce(request, *option.Key, setMessage.c_str(), readMessage.c_str());
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (request->Set) {
            status = WriteText(*option.Key, value, true);
            if (!NT_SUCCESS(status)) {
                fprintf(stderr, "Could not write %s \"%s\" to config file\n", option.WriteTitle, value);
                return status;
            }
            if (ShouldShow(request)) {
                ShowValue(request, "%s=%s", option.Name, value);
            }
            return STATUS_SUCCESS;
        }
        status = Delete(*option.Key);
        if (!NT_SUCCESS(status)) {
            fprintf(stderr, "Could not delete %s from config file\n", option.DeleteTitle);
            return status;
        }
        if (ShouldShow(request)) {
            ShowValue(request, "%s is not set", option.Name);
        }
        return STATUS_SUCCESS;
    }
    std::string text;
    NTSTATUS status = ReadText(*option.Key, &text);
    if (status == STATUS_NOT_FOUND) {
        ShowValue(request, "%s is not set", option.Name);
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        fputs(readMessage.c_str(), stderr);
        return status;
    }
    ShowValue(request, "%s=%s", option.Name, text.c_str());
    return STATUS_SUCCESS;
}

// ---- Log timing ------------------------------------------------------------------

NTSTATUS ProcessLogTimeOption(OptionRequest *request, const char *value, bool interval)
{
    const char *which = interval ? "interval" : "duration";
    const UNICODE_STRING &key = interval ? SettingsKey::LogInterval : SettingsKey::LogDuration;
    const ULONG defaultSeconds = interval ? kDefaultLogInterval : kDefaultLogDuration;
    if (request->Set) {
        ULONG seconds = 0;
        if (!ParseLogSeconds(value, &seconds)) {
            fprintf(stderr, "\"%s\" is not a valid value for --log%s\n", value, which);
            return STATUS_INVALID_PARAMETER;
        }
        const char *otherWhich = interval ? "duration" : "interval";
        ULONG other = interval ? kDefaultLogDuration : kDefaultLogInterval;
        NTSTATUS status = ReadUlong(interval ? SettingsKey::LogDuration : SettingsKey::LogInterval, &other);
        if (status == STATUS_NOT_FOUND) {
            other = interval ? kDefaultLogDuration : kDefaultLogInterval;
        } else if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read log %s from simple store: %!STATUS!", otherWhich, status);
            fprintf(stderr, "Unexpected error occurred. Status:0x%X\n", static_cast<unsigned>(status));
            return status;
        }
        const ULONG intervalSeconds = interval ? seconds : other;
        const ULONG durationSeconds = interval ? other : seconds;
        if (intervalSeconds > 0xFFFFFFFFu / 1000) {
            fprintf(stderr, "\"%u\": Invalid %slog interval value, int overflow detected\n", intervalSeconds,
                    interval ? "" : "stored ");
            return STATUS_INVALID_PARAMETER;
        }
        if (seconds < kMinimumLogSeconds || other < kMinimumLogSeconds) {
            const bool mine = seconds < kMinimumLogSeconds;
            fprintf(stderr, "\"%u\": Invalid log %s value, minimum supported value is %lu seconds\n",
                    mine ? seconds : other, mine ? which : otherWhich,
                    static_cast<unsigned long>(kMinimumLogSeconds));
            return STATUS_INVALID_PARAMETER;
        }
        if (durationSeconds < intervalSeconds) {
            QV_TRACE(TRACE_LEVEL_ERROR, "logduration < default loginterval %!STATUS!", STATUS_INVALID_PARAMETER);
            fprintf(stderr,
                    "\"%u\": Invalid log %s value, log duration should be greater then log interval\n", seconds,
                    which);
            return STATUS_INVALID_PARAMETER;
        }
        status = WriteUlong(key, seconds);
        if (!NT_SUCCESS(status)) {
            fprintf(stderr, "Could not write log %s value \"%s\" to config. Status:0x%X\n", which, value,
                    static_cast<unsigned>(status));
            return status;
        }
        if (ShouldShow(request)) {
            ShowValue(request, "log %s=%u seconds", which, seconds);
        }
        return STATUS_SUCCESS;
    }
    if (request->Delete) {
        NTSTATUS status = Delete(key);
        if (!NT_SUCCESS(status)) {
            fprintf(stderr, "Could not delete log %s value from config file. Status:0x%X\n", which,
                    static_cast<unsigned>(status));
            return status;
        }
        if (ShouldShow(request)) {
            ShowValue(request, "log %s is not set. Default value is %lu seconds", which,
                      static_cast<unsigned long>(defaultSeconds));
        }
        return STATUS_SUCCESS;
    }
    ULONG seconds = 0;
    NTSTATUS status = ReadUlong(key, &seconds);
    if (status == STATUS_NOT_FOUND) {
        ShowValue(request, "log %s is not set. Default value is %lu seconds", which,
                  static_cast<unsigned long>(defaultSeconds));
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        fprintf(stderr, "Could not read log %s from config file. Status:0x%X\n", which,
                static_cast<unsigned>(status));
        return status;
    }
    ShowValue(request, "log %s=%u seconds", which, seconds);
    return STATUS_SUCCESS;
}

// ---- Reduced and special functionality modes -------------------------------------

// One entry of "RFMHistory", newest first.
struct RfmEntry {
    ULONG Backend; // 0 kernel, other bpf
    ULONG InRfm;   // 1 yes
    ULONG Reason;
};
static_assert(sizeof(RfmEntry) == 12);

struct RfmReasonText {
    ULONG Code;
    const char *Text;
};
constexpr RfmReasonText kRfmReasons[] = {
    {0x0, "None"},
    {0xC000036C, "Kernel modules blocked by user"},
    {0xE00400C2, "Not loading modules because of user opt-out (e.g., backend set to BPF)"},
    {0xC000026C, "Kernel module load failed"},
    {0xC000009A, "Kernel module load failed due to lack of memory"},
    {0xC0000102, "Modules file is corrupt"},
    {0xC0000034, "Modules file was not found"},
    {0xC0000098, "Modules file invalid format"},
    {0xC000A000, "Modules file invalid signature"},
    {0xC0000061, "Modules file invalid permission"},
    {0xC000017C, "Invalid module signature, or key for modules not found"},
    {0xC0000106, "KernelModuleArchive file is corrupt"},
    {0xC0000206, "KernelModuleArchive file is corrupt"},
    {0xC000000D, "Linux Kernel broken hence returning invalid uname"},
    {0xC0000001, "Unexpected error"},
    {0x40000000, "Indicates previous unsuccesful module unload"},
    {0xC000038E, "Indicates previous unsuccesful module unload"},
    {0xC0000225, "The kernel backend does not support the running kernel"},
    {0xE00400AC, "BPF is blocked on this system"},
    {0xE00400AD, "BPF program-load error"},
    {0xA00400D6, "Kernel mode support is restricted"},
    {0x602D003B, "SFM is requested"},
    {0x602D003C, "SFM is entered"},
};

const char *RfmReason(ULONG code)
{
    for (const RfmReasonText &entry : kRfmReasons) {
        if (entry.Code == code) {
            return entry.Text;
        }
    }
    return "Unspecified";
}

// Reads every entry; *count 0 when the value is absent or holds none.
NTSTATUS ReadRfmEntries(RfmEntry entries[], ULONG *count)
{
    ULONG length = SIMPLE_STORE_MAX_DATA;
    *count = 0;
    NTSTATUS status = SimpleStoreRead(&SettingsKey::RfmHistory, entries, &length);
    if (status == STATUS_NOT_FOUND) {
        return STATUS_SUCCESS;
    }
    if (NT_SUCCESS(status)) {
        *count = length / sizeof(RfmEntry);
    }
    return status;
}

constexpr ULONG kMaxRfmEntries = SIMPLE_STORE_MAX_DATA / sizeof(RfmEntry);

struct SfmStateRecord {
    ULONG InSfm;
    ULONG Unused;
    ULONG TrampolineDisabled; // 1 disabled
    ULONG LoaderState;        // 0 good
};
static_assert(sizeof(SfmStateRecord) == 16);

// false when not set.
NTSTATUS ReadSfmState(SfmStateRecord *record, bool *present)
{
    NTSTATUS status = ReadExact(SettingsKey::SfmCurrentState, record, sizeof(*record));
    *present = NT_SUCCESS(status);
    if (status == STATUS_NOT_FOUND) {
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        fputs("Could not read SFM state\n", stderr);
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    return status;
}

// Whether the kernel module of the serviceable build is loaded.
bool KernelSystagsPresent()
{
    struct stat st {};
    return stat(CTL_KM_SYSTAGS_PATH, &st) == 0;
}

NTSTATUS ShowLogCounters(OptionRequest *request)
{
    ULONG value = 0;
    NTSTATUS status = ReadUlong(SettingsKey::LogCounters, &value);
    if (!NT_SUCCESS(status)) {
        fprintf(stderr, "Failed to read log settings from config. Status: 0x%X\n", static_cast<unsigned>(status));
        return status;
    }
    if (KernelSystagsPresent()) {
        ULONG km = 0;
        status = ReadUlong(SettingsKey::LogCountersKm, &km);
        if (!NT_SUCCESS(status)) {
            fprintf(stderr, "Failed to read km log settings from config. Status: 0x%X\n",
                    static_cast<unsigned>(status));
            return status;
        }
        if (value != km) {
            value = 2;
        }
    }
    if (value > 1) {
        fputs("Unknown log counters value!\n", stderr);
        return STATUS_UNSUCCESSFUL;
    }
    ShowValue(request, "logcounters=%s", value != 0 ? "true" : "false");
    return STATUS_SUCCESS;
}

} // namespace

// ---- Identifiers -------------------------------------------------------------------

NTSTATUS HandleCid(OptionRequest *request, const char *value)
{
    static const char kForce[] = "CID is set, but -f was not specified\n";
    static const char kRead[] = "Could not read CID from config file\n";
    if (request->Set) {
        UCHAR id[16];
        if (!ParseCustomerId(value, id)) {
            fprintf(stderr, "Could not convert \"%s\" to GUID\n", HIDDEN_VALUE);
            return STATUS_INVALID_PARAMETER;
        }
        NTSTATUS status = CheckForce(request, SettingsKey::CustomerId, kForce, kRead);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = SimpleStoreWrite(&SettingsKey::CustomerId, id, sizeof(id));
        if (!NT_SUCCESS(status)) {
            fprintf(stderr, "Could not write CID \"%s\" to config file\n", HIDDEN_VALUE);
            return status;
        }
        QV_TRACE(TRACE_LEVEL_INFORMATION, "Customer id written");
        return ShouldShow(request) ? ShowId(request, "cid", id) : STATUS_SUCCESS;
    }
    if (request->Delete) {
        NTSTATUS status = CheckForce(request, SettingsKey::CustomerId, kForce, kRead);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = Delete(SettingsKey::CustomerId);
        if (!NT_SUCCESS(status)) {
            fputs("Could not delete CID from config file\n", stderr);
            return status;
        }
        if (!ShouldShow(request)) {
            return STATUS_SUCCESS;
        }
        fputs("CID is not set. Use sarnelctl to set the CID\n", stderr);
        return STATUS_UNSUCCESSFUL;
    }
    UCHAR id[16];
    NTSTATUS status = ReadExact(SettingsKey::CustomerId, id, sizeof(id));
    if (status == STATUS_NOT_FOUND) {
        fputs("CID is not set. Use sarnelctl to set the CID\n", stderr);
        return STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        fputs(kRead, stderr);
        return status;
    }
    return ShowId(request, "cid", id);
}

NTSTATUS HandleAid(OptionRequest *request, const char *)
{
    static const char kRead[] = "Could not read AID from config file\n";
    if (request->Delete) {
        NTSTATUS status = CheckForce(request, SettingsKey::AgentId, "AID is set, but -f was not specified\n", kRead);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = Delete(SettingsKey::AgentId);
        if (!NT_SUCCESS(status)) {
            fputs("Could not delete AID from config file\n", stderr);
            return status;
        }
        if (ShouldShow(request)) {
            ShowValue(request, "aid is not set");
        }
        return STATUS_SUCCESS;
    }
    UCHAR id[16];
    NTSTATUS status = ReadExact(SettingsKey::AgentId, id, sizeof(id));
    if (status == STATUS_NOT_FOUND) {
        ShowValue(request, "aid is not set");
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        fputs(kRead, stderr);
        return status;
    }
    return ShowId(request, "aid", id);
}

NTSTATUS HandleLinkedAid(OptionRequest *request, const char *value)
{
    static const char kForce[] = "Linked AID is set, but -f was not specified\n";
    static const char kRead[] = "Could not read Linked AID from config file\n";
    if (request->Set) {
        if (!IsLinkedAgentIdLength(value)) {
            fprintf(stderr, "\"%s\" is not valid value for --linked-aid\n", value);
            return STATUS_INVALID_PARAMETER;
        }
        UCHAR id[16];
        if (!NT_SUCCESS(HexStringToGuid(value, id))) {
            fprintf(stderr, "Could not convert \"%s\" to Cloud UID\n", value);
            return STATUS_INVALID_PARAMETER;
        }
        NTSTATUS status = CheckForce(request, SettingsKey::LinkedAgentId, kForce, kRead);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = SimpleStoreWrite(&SettingsKey::LinkedAgentId, id, sizeof(id));
        if (!NT_SUCCESS(status)) {
            fprintf(stderr, "Could not write Linked AID \"%s\" to config file\n", value);
            return status;
        }
        return ShouldShow(request) ? ShowId(request, "linked-aid", id) : STATUS_SUCCESS;
    }
    if (request->Delete) {
        NTSTATUS status = CheckForce(request, SettingsKey::LinkedAgentId, kForce, kRead);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = Delete(SettingsKey::LinkedAgentId);
        if (!NT_SUCCESS(status)) {
            fputs("Could not delete Linked AID from config file\n", stderr);
            return status;
        }
        if (ShouldShow(request)) {
            ShowValue(request, "linked-aid is not set");
        }
        return STATUS_SUCCESS;
    }
    UCHAR id[16];
    NTSTATUS status = ReadExact(SettingsKey::LinkedAgentId, id, sizeof(id));
    if (!NT_SUCCESS(status)) {
        // Any read failure counts as not set.
        if (status != STATUS_NOT_FOUND) {
            fputs(kRead, stderr);
        }
        ShowValue(request, "linked-aid is not set");
        return STATUS_SUCCESS;
    }
    return ShowId(request, "linked-aid", id);
}

NTSTATUS HandleK8sClusterId(OptionRequest *request, const char *value)
{
    static const KubernetesOption kOption = {&SettingsKey::K8sClusterId, "k8s-cluster-id", "k8s cluster ID",
                                             "k8s cluster id", "k8s cluster id"};
    return HandleKubernetesId(kOption, request, value);
}

NTSTATUS HandleK8sNodeUid(OptionRequest *request, const char *value)
{
    static const KubernetesOption kOption = {&SettingsKey::K8sNodeUid, "k8s-node-uid", "k8s node UID",
                                             "k8s node UID", "k8s node UID"};
    return HandleKubernetesId(kOption, request, value);
}

NTSTATUS HandleProvisioningToken(OptionRequest *request, const char *value)
{
    static const char kForce[] = "Provisioning token is set, but -f was not specified\n";
    static const char kRead[] = "Could not read provision token from config file\n";
    if (request->Set || request->Delete) {
        ULONG64 token = 0;
        if (request->Set && !ParseProvisioningToken(value, &token)) {
            fputs("Provisioning token format incorrect\n", stderr);
            return STATUS_INVALID_PARAMETER;
        }
        NTSTATUS status = CheckForce(request, SettingsKey::ProvisioningToken, kForce, kRead);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (request->Set) {
            status = SimpleStoreWrite(&SettingsKey::ProvisioningToken, &token, sizeof(token));
            if (!NT_SUCCESS(status)) {
                fputs("Could not write provisioning token to config file\n", stderr);
                return status;
            }
            if (ShouldShow(request)) {
                ShowValue(request, "provisioning-token=%08lx", static_cast<unsigned long>(token));
            }
            return STATUS_SUCCESS;
        }
        status = Delete(SettingsKey::ProvisioningToken);
        if (!NT_SUCCESS(status)) {
            fputs("Could not delete provisioning token from config file\n", stderr);
            return status;
        }
        if (ShouldShow(request)) {
            ShowValue(request, "provisioning-token is not set");
        }
        return STATUS_SUCCESS;
    }
    ULONG64 token = 0;
    NTSTATUS status = ReadExact(SettingsKey::ProvisioningToken, &token, sizeof(token));
    if (status == STATUS_NOT_FOUND) {
        ShowValue(request, "provisioning-token is not set");
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        fputs(kRead, stderr);
        return status;
    }
    ShowValue(request, "provisioning-token=%08lx", static_cast<unsigned long>(token));
    return STATUS_SUCCESS;
}

// ---- Yes/no ------------------------------------------------------------------------

NTSTATUS HandleApd(OptionRequest *request, const char *value)
{
    static const YesNoOption kOption = {&SettingsKey::ProxyDisabled, "apd", "application proxy disable",
                                        "app proxy disable", "application proxy disable"};
    return HandleYesNo(kOption, request, value);
}

NTSTATUS HandleFkm(OptionRequest *request, const char *value)
{
    static const YesNoOption kOption = {&SettingsKey::FuzzyKernelMatch, "fkm", "fuzzy kernel match",
                                        "fuzzy kernel match", "fuzzy kernel match"};
    return HandleYesNo(kOption, request, value);
}

NTSTATUS HandleOverrideRestrictedKm(OptionRequest *request, const char *value)
{
    static const YesNoOption kOption = {&SettingsKey::RestrictedKmOverride, "override-restricted-km",
                                        "override restricted km", "override restricted km",
                                        "override restricted km"};
    return HandleYesNo(kOption, request, value);
}

// ---- Text ----------------------------------------------------------------------------

namespace {

struct TextOption {
    const UNICODE_STRING *Key;
    const char *Name;
    const char *What;
    bool (*Valid)(std::string_view);
};

NTSTATUS HandleTextOption(const TextOption &option, OptionRequest *request, const char *value)
{
    if (request->Set) {
        if (!option.Valid(value)) {
            fprintf(stderr, "\"%s\" is not a valid value for --%s\n", value, option.Name);
            return STATUS_INVALID_PARAMETER;
        }
        NTSTATUS status = WriteText(*option.Key, value);
        if (!NT_SUCCESS(status)) {
            fprintf(stderr, "Could not write %s \"%s\" to config\n", option.What, value);
            return status;
        }
        if (ShouldShow(request)) {
            ShowValue(request, "%s=%s", option.Name, value);
        }
        return STATUS_SUCCESS;
    }
    if (request->Delete) {
        NTSTATUS status = Delete(*option.Key);
        if (!NT_SUCCESS(status)) {
            fprintf(stderr, "Could not delete %s from config file\n", option.What);
            return status;
        }
        if (ShouldShow(request)) {
            ShowValue(request, "%s is not set", option.Name);
        }
        return STATUS_SUCCESS;
    }
    std::string text;
    NTSTATUS status = ReadText(*option.Key, &text);
    if (status == STATUS_NOT_FOUND) {
        ShowValue(request, "%s is not set", option.Name);
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        fprintf(stderr, "Could not read %s from config file\n", option.What);
        return status;
    }
    ShowValue(request, "%s=%s", option.Name, text.c_str());
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS HandleAph(OptionRequest *request, const char *value)
{
    static const TextOption kOption = {&SettingsKey::ProxyHost, "aph", "application proxy host", IsValidProxyHost};
    return HandleTextOption(kOption, request, value);
}

NTSTATUS HandleApp(OptionRequest *request, const char *value)
{
    static const TextOption kOption = {&SettingsKey::ProxyPort, "app", "application proxy port", IsValidProxyPort};
    return HandleTextOption(kOption, request, value);
}

NTSTATUS HandleTrace(OptionRequest *request, const char *value)
{
    if (request->Set) {
        if (strlen(value) > 100) {
            fprintf(stderr, "\"%s\" is not a valid value for --trace\n", value);
            return STATUS_INVALID_PARAMETER;
        }
        if (!IsTraceLevel(value)) {
            fprintf(stderr, "not a valid trace option: %s\n", value);
            return STATUS_INVALID_PARAMETER;
        }
        NTSTATUS status = WriteText(SettingsKey::TraceLevel, value);
        if (!NT_SUCCESS(status)) {
            fprintf(stderr, "Could not write trace level \"%s\" to config\n", value);
            return status;
        }
        ReloadWhenAsked();
        if (ShouldShow(request)) {
            ShowValue(request, "trace=%s", value);
        }
        return STATUS_SUCCESS;
    }
    if (request->Delete) {
        NTSTATUS status = Delete(SettingsKey::TraceLevel);
        if (!NT_SUCCESS(status)) {
            fputs("Could not delete the trace level from config file \n", stderr);
            return status;
        }
        if (ShouldShow(request)) {
            ShowValue(request, "trace is not set");
        }
        return STATUS_SUCCESS;
    }
    std::string text;
    NTSTATUS status = ReadText(SettingsKey::TraceLevel, &text);
    if (status == STATUS_NOT_FOUND) {
        ShowValue(request, "trace is not set");
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        fputs("Could not get trace level from config file\n", stderr);
        return status;
    }
    ShowValue(request, "trace=%s", text.c_str());
    return STATUS_SUCCESS;
}

NTSTATUS HandleTags(OptionRequest *request, const char *value)
{
    static const char kRead[] = "Could not read the sensor grouping tags from config file\n";
    if (request->Set || request->Delete) {
        if (request->Set && !IsValidGroupTags(value)) {
            fputs("Sensor grouping tags have an invalid format\n", stderr);
            return STATUS_INVALID_PARAMETER_1;
        }
        NTSTATUS status = CheckForce(request, SettingsKey::GroupTags,
                                     request->Set ? "Sensor grouping tags are already set, but -f was not specified\n"
                                                  : "Sensor grouping tags are set, but -f was not specified\n",
                                     kRead);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (request->Set) {
            status = WriteText(SettingsKey::GroupTags, value);
            if (!NT_SUCCESS(status)) {
                fprintf(stderr, "Could not write the sensor grouping tags '%s' to config file\n", value);
                return status;
            }
            if (ShouldShow(request)) {
                ShowValue(request, "tags=%s", value);
            }
            return STATUS_SUCCESS;
        }
        status = Delete(SettingsKey::GroupTags);
        if (!NT_SUCCESS(status)) {
            fputs("Could not delete the sensor grouping tags from config file\n", stderr);
            return status;
        }
        if (ShouldShow(request)) {
            ShowValue(request, "Sensor grouping tags are not set");
        }
        return STATUS_SUCCESS;
    }
    std::string text;
    NTSTATUS status = ReadText(SettingsKey::GroupTags, &text);
    if (status == STATUS_NOT_FOUND) {
        ShowValue(request, "Sensor grouping tags are not set");
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        fputs(kRead, stderr);
        return status;
    }
    ShowValue(request, "tags=%s", text.c_str());
    return STATUS_SUCCESS;
}

// ---- Choices -------------------------------------------------------------------------

NTSTATUS HandlePcpt(OptionRequest *request, const char *value)
{
    if (request->Set) {
        ULONG family = 0;
        if (EqualsNoCase(value, "auto")) {
            family = 0;
        } else if (EqualsNoCase(value, "ipv4")) {
            family = 4;
        } else if (EqualsNoCase(value, "ipv6")) {
            family = 6;
        } else {
            fprintf(stderr, "not a valid pcpt option: %s\n", value);
            return STATUS_INVALID_PARAMETER;
        }
        NTSTATUS status = WriteUlong(SettingsKey::AddressFamilyPreference, family);
        if (!NT_SUCCESS(status)) {
            fprintf(stderr, "Could not write pcpt \"%s\" to config\n", value);
            return status;
        }
        if (ShouldShow(request)) {
            ShowValue(request, "pcpt=%s", value);
        }
        return STATUS_SUCCESS;
    }
    ULONG family = 0;
    NTSTATUS status = ReadUlong(SettingsKey::AddressFamilyPreference, &family);
    if (status == STATUS_NOT_FOUND) {
        family = 0;
    } else if (!NT_SUCCESS(status)) {
        fputs("Could not get pcpt from config file\n", stderr);
        return status;
    }
    ShowValue(request, "pcpt=%s", family == 4 ? "ipv4" : family == 6 ? "ipv6" : "auto");
    return STATUS_SUCCESS;
}

NTSTATUS HandleBilling(OptionRequest *request, const char *value)
{
    if (request->Set) {
        ULONG type = 0;
        if (strcmp(value, "default") == 0) {
            type = 0;
        } else if (strcmp(value, "metered") == 0) {
            type = 1;
        } else {
            fprintf(stderr, "\"%s\" is not a valid value for --billing\n", value);
            return STATUS_INVALID_PARAMETER;
        }
        NTSTATUS status = WriteUlong(SettingsKey::BillingType, type);
        if (!NT_SUCCESS(status)) {
            fprintf(stderr, "Could not write billing \"%s\" to config file\n", value);
            return status;
        }
        if (ShouldShow(request)) {
            ShowValue(request, "billing=%s", value);
        }
        return STATUS_SUCCESS;
    }
    if (request->Delete) {
        NTSTATUS status = Delete(SettingsKey::BillingType);
        if (!NT_SUCCESS(status)) {
            fputs("Could not delete billing from config file\n", stderr);
            return status;
        }
        if (ShouldShow(request)) {
            ShowValue(request, "billing is not set");
        }
        return STATUS_SUCCESS;
    }
    ULONG type = 0;
    NTSTATUS status = ReadUlong(SettingsKey::BillingType, &type);
    if (status == STATUS_NOT_FOUND) {
        ShowValue(request, "billing is not set");
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        fputs("Could not read billing setting from config file\n", stderr);
        return status;
    }
    if (type > 1) {
        ShowValue(request, "WARNING: unknown billing type configured (ID = %u)", type);
    } else {
        ShowValue(request, "billing=%s", type == 0 ? "default" : "metered");
    }
    return STATUS_SUCCESS;
}

NTSTATUS HandleBackend(OptionRequest *request, const char *value)
{
    static const char *const kNames[] = {"auto", "kernel", "bpf"};
    if (request->Set) {
        ULONG backend = 3;
        for (ULONG i = 0; i < 3; i++) {
            if (strcmp(value, kNames[i]) == 0) {
                backend = i;
            }
        }
        if (backend > 2) {
            fprintf(stderr, "\"%s\" is not a valid value for --backend\n", value);
            return STATUS_INVALID_PARAMETER;
        }
        NTSTATUS status = WriteUlong(SettingsKey::SensorBackend, backend);
        if (!NT_SUCCESS(status)) {
            fprintf(stderr, "Could not write backend value \"%s\" to config file\n", value);
            return status;
        }
        if (ShouldShow(request)) {
            ShowValue(request, "backend=%s", value);
        }
        return STATUS_SUCCESS;
    }
    if (request->Delete) {
        NTSTATUS status = Delete(SettingsKey::SensorBackend);
        if (!NT_SUCCESS(status)) {
            fputs("Could not delete backend value from config file\n", stderr);
            return status;
        }
        if (ShouldShow(request)) {
            ShowValue(request, "backend is not set");
        }
        return STATUS_SUCCESS;
    }
    ULONG backend = 0;
    NTSTATUS status = ReadUlong(SettingsKey::SensorBackend, &backend);
    if (status == STATUS_NOT_FOUND) {
        ShowValue(request, "backend is not set");
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        fputs("Could not read backend value from config file\n", stderr);
        return status;
    }
    if (backend > 2) {
        fputs("Backend value in config file is invalid\n", stderr);
        return STATUS_INVALID_PARAMETER;
    }
    ShowValue(request, "backend=%s", kNames[backend]);
    return STATUS_SUCCESS;
}

NTSTATUS HandleCloud(OptionRequest *request, const char *value)
{
    static const char kForce[] = "CloudId is set, but -f was not specified\n";
    static const char kRead[] = "Could not read CloudId from config file\n";
    if (request->Set || request->Delete) {
        ULONG number = 0;
        if (request->Set && !EqualsNoCase(value, "auto") && !EqualsNoCase(value, "none")) {
            if (strlen(value) == 32 || strcmp(value, "deprecated") == 0 || !FindCloud(value, &number)) {
                fprintf(stderr, "\"%s\" is not a valid value for --cloud\n", value);
                return STATUS_INVALID_PARAMETER;
            }
        }
        NTSTATUS status = CheckForce(request, SettingsKey::CloudId, kForce, kRead);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (request->Set) {
            status = WriteUlong(SettingsKey::CloudId, number);
            if (!NT_SUCCESS(status)) {
                fprintf(stderr, "Could not write CloudId for \"%s\" to config file\n", value);
                return status;
            }
            if (ShouldShow(request)) {
                ShowValue(request, "cloud=%s", CloudName(number));
            }
            return STATUS_SUCCESS;
        }
        status = Delete(SettingsKey::CloudId);
        if (!NT_SUCCESS(status)) {
            fputs("Could not delete CloudId from config file\n", stderr);
            return status;
        }
        if (ShouldShow(request)) {
            ShowValue(request, "cloud=");
        }
        return STATUS_SUCCESS;
    }
    ULONG number = 0;
    NTSTATUS status = ReadUlong(SettingsKey::CloudId, &number);
    if (status == STATUS_NOT_FOUND) {
        ShowValue(request, "cloud=");
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        fputs(kRead, stderr);
        return status;
    }
    const char *name = CloudName(number);
    if (name == nullptr) {
        ShowValue(request, "cloud=unknown cloud %08x", number);
    } else {
        ShowValue(request, "cloud=%s", name);
    }
    return STATUS_SUCCESS;
}

// ---- Bit sets ------------------------------------------------------------------------

NTSTATUS HandleFeature(OptionRequest *request, const char *value)
{
    if (request->Set) {
        if (strlen(value) > 255) {
            fprintf(stderr, "\"%s\" is not a valid value for --feature\n", value);
            return STATUS_INVALID_PARAMETER;
        }
        ULONG mask = 0;
        std::string bad;
        if (!NT_SUCCESS(ParseFeatureList(value, &mask, &bad))) {
            fprintf(stderr, "not a valid feature switch: %s\n", bad.c_str());
            return STATUS_UNSUCCESSFUL;
        }
        NTSTATUS status = WriteUlong(SettingsKey::AgentFlags, mask);
        if (!NT_SUCCESS(status)) {
            fprintf(stderr, "Could not write feature \"%s\" to config\n", value);
            return status;
        }
        ReloadWhenAsked();
        if (ShouldShow(request)) {
            ShowValue(request, "feature=%s (hex bitmask: %x)", FeatureNames(mask).c_str(), mask);
        }
        return STATUS_SUCCESS;
    }
    ULONG mask = 0;
    NTSTATUS status = ReadUlong(SettingsKey::AgentFlags, &mask);
    if (status == STATUS_NOT_FOUND) {
        ShowValue(request, "feature is not set");
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        fprintf(stderr, "Could not get feature from config file %x\n", static_cast<unsigned>(status));
        return status;
    }
    ShowValue(request, "feature=%s (hex bitmask: %x)", FeatureNames(mask).c_str(), mask);
    return STATUS_SUCCESS;
}

NTSTATUS HandleMetadataQuery(OptionRequest *request, const char *value)
{
    if (request->Set) {
        if (strlen(value) >= 256) {
            fprintf(stderr, "\"%s\" is not a valid value for --metadata-query\n", value);
            return STATUS_INVALID_PARAMETER;
        }
        ULONG mask = 0;
        std::string bad;
        if (!NT_SUCCESS(ParseMetadataQueryList(value, &mask, &bad))) {
            fprintf(stderr, "not a valid metadata-query switch: %s\n", bad.c_str());
            return STATUS_UNSUCCESSFUL;
        }
        NTSTATUS status = WriteUlong(SettingsKey::MetadataQuery, mask);
        if (!NT_SUCCESS(status)) {
            fprintf(stderr, "Could not write metadata-query \"%s\" to config\n", value);
            return status;
        }
        if (ShouldShow(request)) {
            ShowValue(request, "metadata-query=%s (hex bitmask: %x)", MetadataQueryNames(mask).c_str(), mask);
        }
        return STATUS_SUCCESS;
    }
    ULONG mask = 0;
    NTSTATUS status = ReadUlong(SettingsKey::MetadataQuery, &mask);
    if (status == STATUS_NOT_FOUND) {
        ShowValue(request, "metadata-query=enable (unset default)");
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        fprintf(stderr, "Could not get metadata-query from config file %x\n", static_cast<unsigned>(status));
        return status;
    }
    ShowValue(request, "metadata-query=%s (hex bitmask: %x)", MetadataQueryNames(mask).c_str(), mask);
    return STATUS_SUCCESS;
}

// ---- Telemetry logging -----------------------------------------------------------------

NTSTATUS HandleLogInterval(OptionRequest *request, const char *value)
{
    return ProcessLogTimeOption(request, value, true);
}

NTSTATUS HandleLogDuration(OptionRequest *request, const char *value)
{
    return ProcessLogTimeOption(request, value, false);
}

NTSTATUS HandleLogCounters(OptionRequest *request, const char *value)
{
    if (request->Set) {
        ULONG enabled = 0;
        if (!ParseYesNo(value, &enabled)) {
            fprintf(stderr, "\"%s\" is not a valid value for --logcounters\n", value);
            return STATUS_INVALID_PARAMETER;
        }
        NTSTATUS status = WriteUlong(SettingsKey::LogCounters, enabled);
        if (!NT_SUCCESS(status)) {
            fprintf(stderr, "Could not write log counters \"%s\" to config file\n", value);
            return status;
        }
        status = WriteUlong(SettingsKey::LogCountersKm, enabled);
        if (!NT_SUCCESS(status)) {
            fprintf(stderr, "Could not write km log counters \"%s\" to config file\n", value);
            return status;
        }
        if (enabled != 0) {
            fputs("Logcounters Enabled.\nREMINDER: Run 'sarnelctl -s --logcounters=false' to turn off telemetry "
                  "logging, \n          when you are done collecting telemetry data.\n",
                  stdout);
        }
        ReloadWhenAsked();
        return ShouldShow(request) ? ShowLogCounters(request) : STATUS_SUCCESS;
    }
    return ShowLogCounters(request);
}

// ---- Capture provisioning ----------------------------------------------------------------

NTSTATUS HandleCaptureProvisioning(OptionRequest *request, const char *value)
{
    bool agentIdPresent = false;
    NTSTATUS status = IsPresent(SettingsKey::AgentId, &agentIdPresent);
    if (!NT_SUCCESS(status)) {
        fputs("Could not read AID from config file\n", stderr);
        return status;
    }
    ULONG stored = 0;
    status = ReadUlong(SettingsKey::CaptureProvisioningState, &stored);
    const bool storedPresent = NT_SUCCESS(status);
    if (!storedPresent && status != STATUS_NOT_FOUND) {
        fputs("Failed to read capture provisioning from config.", stderr);
        return status;
    }
    if (request->Set) {
        ULONG requested = 0;
        if (!ParseYesNo(value, &requested)) {
            fprintf(stderr, "\"%s\" is not a valid value for --capture-provisioning\n", value);
            return STATUS_INVALID_PARAMETER;
        }
        if (agentIdPresent && !(storedPresent && stored == requested)) {
            fputs("Remove AID to configure --capture-provisioning\n", stderr);
            return STATUS_INVALID_PARAMETER;
        }
        status = WriteUlong(SettingsKey::CaptureProvisioningState, requested);
        if (!NT_SUCCESS(status)) {
            fprintf(stderr, "Could not write capture provisioning \"%s\" to config file\n", value);
            return status;
        }
        if (ShouldShow(request)) {
            ShowValue(request, "capture-provisioning=%s", requested != 0 ? "true" : "false");
        }
        return STATUS_SUCCESS;
    }
    if (!storedPresent) {
        ShowValue(request, "capture-provisioning is not set");
        return STATUS_SUCCESS;
    }
    if (stored > 1) {
        fputs("Unknown capture provisioning value!\n", stderr);
        return STATUS_UNSUCCESSFUL;
    }
    ShowValue(request, "capture-provisioning=%s", stored != 0 ? "true" : "false");
    return STATUS_SUCCESS;
}

NTSTATUS HandleProvisioned(OptionRequest *request, const char *)
{
    ULONG value = 0;
    NTSTATUS status = ReadUlong(SettingsKey::CaptureProvisioningComplete, &value);
    if (status == STATUS_NOT_FOUND) {
        ShowValue(request, "provisioned is not set");
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        fputs("Could not read provisioned state from config file\n", stderr);
        return status;
    }
    if (value > 1) {
        fputs("Unknown provisioned value!\n", stderr);
        return STATUS_UNSUCCESSFUL;
    }
    ShowValue(request, "provisioned=%s", value != 0 ? "true" : "false");
    return STATUS_SUCCESS;
}

NTSTATUS HandleGoldenConfigMetadata(OptionRequest *request, const char *)
{
    std::string cid;
    UCHAR id[16];
    NTSTATUS status = ReadExact(SettingsKey::GoldenCustomerId, id, sizeof(id));
    if (NT_SUCCESS(status)) {
        cid = BytesToHex(id, sizeof(id));
    } else if (status != STATUS_NOT_FOUND) {
        fputs("Could not read Golden Sensor CID from config file\n", stderr);
        return status;
    }
    std::string version;
    status = ReadText(SettingsKey::GoldenVersion, &version);
    if (!NT_SUCCESS(status) && status != STATUS_NOT_FOUND) {
        fputs("Could not read Golden Sensor Version from config file\n", stderr);
        return status;
    }
    if (version.size() > 63) {
        version.resize(63);
    }
    const char *arch = "";
    ULONG archNumber = 0;
    status = ReadUlong(SettingsKey::GoldenArchitecture, &archNumber);
    if (NT_SUCCESS(status)) {
        arch = archNumber == 1 ? "x86_64" : archNumber == 2 ? "aarch64" : archNumber == 3 ? "s390x" : "unknown";
    } else if (status != STATUS_NOT_FOUND) {
        fputs("Could not read Golden Sensor Arch from config file\n", stderr);
        return status;
    }
    ShowValue(request, "golden-config-metadata={cid=\"%s\",version=\"%s\",arch=\"%s\"}", cid.c_str(),
              version.c_str(), arch);
    return STATUS_SUCCESS;
}

NTSTATUS HandleHbfwState(OptionRequest *request, const char *)
{
    ULONG value = 0;
    NTSTATUS status = ReadUlong(SettingsKey::HostFirewallState, &value);
    if (status == STATUS_NOT_FOUND) {
        ShowValue(request, "hbfw-state is not set");
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        fputs("Could not read HBFW state from config file\n", stderr);
        return status;
    }
    static const char *const kStates[] = {"disabled", "enabled", "unavailable"};
    if (value > 2) {
        fputs("hbfw-state=unknown\n", stderr);
        return STATUS_UNSUCCESSFUL;
    }
    ShowValue(request, "hbfw-state=%s", kStates[value]);
    return STATUS_SUCCESS;
}

// ---- Read-only state -----------------------------------------------------------------------

NTSTATUS HandleVersion(OptionRequest *, const char *)
{
    printf("version = %s\n", kSensorVersionText);
    return STATUS_SUCCESS;
}

NTSTATUS HandleSystags(OptionRequest *, const char *)
{
    if (KernelSystagsPresent()) {
        FILE *file = fopen(CTL_KM_SYSTAGS_PATH, "re");
        if (file == nullptr) {
            fputs("Could not open systags (is the sensor stopped or in RFM?)\n", stderr);
            return STATUS_UNSUCCESSFUL;
        }
        char buffer[4096];
        const size_t length = fread(buffer, 1, sizeof(buffer) - 1, file);
        const bool failed = ferror(file) != 0;
        fclose(file);
        if (failed) {
            fputs("Could not read systags\n", stderr);
            return STATUS_UNSUCCESSFUL;
        }
        fwrite(buffer, 1, length, stdout);
        return STATUS_SUCCESS;
    }
    NTSTATUS status = QvRegistryInitialize();
    if (!NT_SUCCESS(status)) {
        fputs("Could not read systags\n", stderr);
        return status;
    }
    PrintSystemTags();
    QvRegistryUninitialize();
    return STATUS_SUCCESS;
}

NTSTATUS HandleRfmState(OptionRequest *request, const char *)
{
    RfmEntry entries[kMaxRfmEntries];
    ULONG count = 0;
    NTSTATUS status = ReadRfmEntries(entries, &count);
    if (!NT_SUCCESS(status)) {
        fputs("Could not read RFM state from config file\n", stderr);
        return status;
    }
    if (count == 0) {
        ShowValue(request, "rfm-state is not set");
        return STATUS_SUCCESS;
    }
    if (entries[0].InRfm > 1) {
        fputs("Unknown RFM rfm-state!\n", stderr);
        return STATUS_UNSUCCESSFUL;
    }
    ShowValue(request, "rfm-state=%s", entries[0].InRfm == 1 ? "true" : "false");
    return STATUS_SUCCESS;
}

NTSTATUS HandleRfmReason(OptionRequest *request, const char *)
{
    RfmEntry entries[kMaxRfmEntries];
    ULONG count = 0;
    NTSTATUS status = ReadRfmEntries(entries, &count);
    if (!NT_SUCCESS(status)) {
        fputs("Could not read RFM reason from config file\n", stderr);
        return status;
    }
    if (count == 0) {
        ShowValue(request, "rfm-reason is not set");
        return STATUS_SUCCESS;
    }
    ShowValue(request, "rfm-reason=%s, code=0x%X", RfmReason(entries[0].Reason), entries[0].Reason);
    return STATUS_SUCCESS;
}

NTSTATUS HandleRfmHistory(OptionRequest *request, const char *)
{
    RfmEntry entries[kMaxRfmEntries];
    ULONG count = 0;
    NTSTATUS status = ReadRfmEntries(entries, &count);
    if (!NT_SUCCESS(status)) {
        fputs("Could not read RFM history from config file\n", stderr);
        return status;
    }
    if (count == 0) {
        ShowValue(request, "rfm-history is not set");
        return STATUS_SUCCESS;
    }
    std::string line;
    for (ULONG i = 0; i < count; i++) {
        char text[256];
        snprintf(text, sizeof(text), "%s[%u%s] %s backend, %sin RFM, rfm-reason=%s, code=0x%X%s",
                 i == 0 ? "rfm-history={" : "", i, i == 0 ? " (newest)" : "",
                 entries[i].Backend == 0 ? "kernel" : "bpf", entries[i].InRfm == 1 ? "" : "not ",
                 RfmReason(entries[i].Reason), entries[i].Reason, i + 1 < count ? "; " : "}");
        line += text;
    }
    ShowValue(request, "%s", line.c_str());
    return STATUS_SUCCESS;
}

NTSTATUS HandleSfmState(OptionRequest *request, const char *)
{
    SfmStateRecord record{};
    bool present = false;
    NTSTATUS status = ReadSfmState(&record, &present);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ShowValue(request, "sfm-state=%s", present && record.InSfm == 1 ? "true" : "false");
    return STATUS_SUCCESS;
}

NTSTATUS HandleSfmReason(OptionRequest *request, const char *)
{
    SfmStateRecord record{};
    bool present = false;
    NTSTATUS status = ReadSfmState(&record, &present);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!present || record.InSfm != 1) {
        ShowValue(request, "sfm-reason=None");
        return STATUS_SUCCESS;
    }
    ShowValue(request, "sfm-reason=bpf-trampoline-%s,bpf-loader-state-%s",
              record.TrampolineDisabled == 1 ? "disabled" : "enabled", record.LoaderState == 0 ? "good" : "corrected");
    return STATUS_SUCCESS;
}

} // namespace ctl
