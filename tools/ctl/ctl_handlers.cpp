// The settings rows of sarnelctl: one row per long option that reads, writes
// or deletes a value in the settings store (its name, key, value kind and
// handler), and the handlers. Options of one kind share a handler, which takes
// the texts of its messages from the row. Values that identify the customer
// or enrol the sensor are shown only on an explicit read; messages and the
// trace log never carry them.

#define QV_TRACE_FACILITY 25

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "runtime/base/trace.h"
#include "sensor/stores/registry_store.h"
#include "sensor/stores/settings_store.h"
#include "tools/ctl/ctl_tool.h"
#include "tools/ctl/ctl_values.h"

namespace ctl {

// What the store holds for a row.
enum class ValueKind : UCHAR {
    Flag,         // u32 0 or 1, given as yes/no
    Text,         // text without terminator, checked by the row's Valid
    Choice,       // u32 index into the row's Names, given by name
    Mask,         // u32 bit set, given as a list of switch names
    Seconds,      // u32 log timing, checked against the other timing
    KubernetesId, // 36 characters and a terminator, guarded by -f
    Id,           // 16 bytes
    Token,        // u64, guarded by -f
    State,        // u32 the sensor writes, shown by the row's Names
    Record,       // a structure the sensor writes
    None,         // no single settings value
};

struct SettingRow {
    const char *Name;          // the long option
    const UNICODE_STRING *Key; // null when the row reads several values or none
    ValueKind Kind;
    NTSTATUS (*Handler)(const SettingRow &row, OptionRequest *request, const char *value);

    // What the messages call the value: "Could not write <Write> ...",
    // "Could not read <Read> ...", "Could not delete <Delete> ..."; rows
    // guarded by -f also "<Read> is set, but -f was not specified". Record
    // rows name their part of the record in Read.
    const char *Write = nullptr;
    const char *Read = nullptr;
    const char *Delete = nullptr;
    // Text: the check of a value to set.
    bool (*Valid)(std::string_view) = nullptr;
    // Choice and State: the names of the stored numbers, in order.
    const char *const *Names = nullptr;
    ULONG NameCount = 0;
    // State: the message for a number beyond Names. Choice: the same, as
    // a failure; without it the number is shown with a warning.
    const char *Unknown = nullptr;
    // Mask: the list's parser and shown form, the text shown when the value
    // is not set, and whether a write asks the sensor to reload.
    NTSTATUS (*ParseList)(std::string_view, ULONG *, std::string *) = nullptr;
    std::string (*ListNames)(ULONG) = nullptr;
    const char *NotSet = nullptr;
    bool Reload = false;
    // Seconds: the other timing, which a new value is checked against.
    const UNICODE_STRING *OtherKey = nullptr;
};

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

// The -f guard of a row, its messages naming the row's Read.
NTSTATUS CheckRowForce(const SettingRow &row, const OptionRequest *request)
{
    const std::string setMessage = std::string(row.Read) + " is set, but -f was not specified\n";
    const std::string readMessage = std::string("Could not read ") + row.Read + " from config file\n";
    return CheckForce(request, *row.Key, setMessage.c_str(), readMessage.c_str());
}

void PrintReadFailure(const SettingRow &row) { fprintf(stderr, "Could not read %s from config file\n", row.Read); }

// The delete of a row whose value is simply removed: the failure names the
// row's Delete, and -v shows "<name> is not set".
NTSTATUS DeleteRowValue(const SettingRow &row, OptionRequest *request)
{
    NTSTATUS status = Delete(*row.Key);
    if (!NT_SUCCESS(status)) {
        fprintf(stderr, "Could not delete %s from config file\n", row.Delete);
        return status;
    }
    if (ShouldShow(request)) {
        ShowValue(request, "%s is not set", row.Name);
    }
    return STATUS_SUCCESS;
}

// ---- Flags, texts and choices ------------------------------------------------------

// The value of a Flag, Text or Choice row given on the command line, as its
// number (Text rows store the text itself); false when the row does not
// take it.
bool ParseRowValue(const SettingRow &row, const char *value, ULONG *number)
{
    *number = 0;
    switch (row.Kind) {
    case ValueKind::Flag:
        return ParseYesNo(value, number);
    case ValueKind::Choice:
        for (ULONG i = 0; i < row.NameCount; i++) {
            if (strcmp(value, row.Names[i]) == 0) {
                *number = i;
                return true;
            }
        }
        return false;
    default:
        return row.Valid(value);
    }
}

// Shows a stored (or just written) value of a Flag, Text or Choice row.
NTSTATUS ShowRowValue(const SettingRow &row, OptionRequest *request, ULONG number, const char *text)
{
    switch (row.Kind) {
    case ValueKind::Flag:
        ShowValue(request, "%s=%s", row.Name, number != 0 ? "TRUE" : "FALSE");
        return STATUS_SUCCESS;
    case ValueKind::Choice:
        if (number < row.NameCount) {
            ShowValue(request, "%s=%s", row.Name, row.Names[number]);
            return STATUS_SUCCESS;
        }
        if (row.Unknown != nullptr) {
            fputs(row.Unknown, stderr);
            return STATUS_INVALID_PARAMETER;
        }
        ShowValue(request, "WARNING: unknown %s type configured (ID = %u)", row.Name, number);
        return STATUS_SUCCESS;
    default:
        ShowValue(request, "%s=%s", row.Name, text);
        return STATUS_SUCCESS;
    }
}

// Flag, Text and Choice rows: set, delete or show one value, without -f.
NTSTATUS HandleValue(const SettingRow &row, OptionRequest *request, const char *value)
{
    const bool isText = row.Kind == ValueKind::Text;
    if (request->Set) {
        ULONG number = 0;
        if (!ParseRowValue(row, value, &number)) {
            fprintf(stderr, "\"%s\" is not a valid value for --%s\n", value, row.Name);
            return STATUS_INVALID_PARAMETER;
        }
        NTSTATUS status = isText ? WriteText(*row.Key, value) : WriteUlong(*row.Key, number);
        if (!NT_SUCCESS(status)) {
            fprintf(stderr, "Could not write %s \"%s\" to config%s\n", row.Write, value, isText ? "" : " file");
            return status;
        }
        return ShouldShow(request) ? ShowRowValue(row, request, number, value) : STATUS_SUCCESS;
    }
    if (request->Delete) {
        return DeleteRowValue(row, request);
    }
    ULONG number = 0;
    std::string text;
    NTSTATUS status = isText ? ReadText(*row.Key, &text) : ReadUlong(*row.Key, &number);
    if (status == STATUS_NOT_FOUND) {
        ShowValue(request, "%s is not set", row.Name);
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        PrintReadFailure(row);
        return status;
    }
    return ShowRowValue(row, request, number, text.c_str());
}

// ---- Bit sets ------------------------------------------------------------------------

// Mask rows: set or show a switch list (no delete).
NTSTATUS HandleMask(const SettingRow &row, OptionRequest *request, const char *value)
{
    if (request->Set) {
        if (strlen(value) > 255) {
            fprintf(stderr, "\"%s\" is not a valid value for --%s\n", value, row.Name);
            return STATUS_INVALID_PARAMETER;
        }
        ULONG mask = 0;
        std::string bad;
        if (!NT_SUCCESS(row.ParseList(value, &mask, &bad))) {
            fprintf(stderr, "not a valid %s switch: %s\n", row.Name, bad.c_str());
            return STATUS_UNSUCCESSFUL;
        }
        NTSTATUS status = WriteUlong(*row.Key, mask);
        if (!NT_SUCCESS(status)) {
            fprintf(stderr, "Could not write %s \"%s\" to config\n", row.Name, value);
            return status;
        }
        if (row.Reload) {
            ReloadWhenAsked();
        }
        if (ShouldShow(request)) {
            ShowValue(request, "%s=%s (hex bitmask: %x)", row.Name, row.ListNames(mask).c_str(), mask);
        }
        return STATUS_SUCCESS;
    }
    ULONG mask = 0;
    NTSTATUS status = ReadUlong(*row.Key, &mask);
    if (status == STATUS_NOT_FOUND) {
        ShowValue(request, "%s", row.NotSet);
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        fprintf(stderr, "Could not get %s from config file %x\n", row.Name, static_cast<unsigned>(status));
        return status;
    }
    ShowValue(request, "%s=%s (hex bitmask: %x)", row.Name, row.ListNames(mask).c_str(), mask);
    return STATUS_SUCCESS;
}

// ---- States the sensor writes ------------------------------------------------------

// State rows: show a number the sensor stored by its name.
NTSTATUS HandleState(const SettingRow &row, OptionRequest *request, const char *)
{
    ULONG value = 0;
    NTSTATUS status = ReadUlong(*row.Key, &value);
    if (status == STATUS_NOT_FOUND) {
        ShowValue(request, "%s is not set", row.Name);
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        PrintReadFailure(row);
        return status;
    }
    if (value >= row.NameCount) {
        fputs(row.Unknown, stderr);
        return STATUS_UNSUCCESSFUL;
    }
    ShowValue(request, "%s=%s", row.Name, row.Names[value]);
    return STATUS_SUCCESS;
}

// ---- Kubernetes identifiers ----------------------------------------------------------

NTSTATUS HandleKubernetesId(const SettingRow &row, OptionRequest *request, const char *value)
{
    if (request->Set || request->Delete) {
        if (request->Set && !IsKubernetesId(value)) {
            fprintf(stderr,
                    "\"%s\" is not a valid value for --%s.\nplease format %s like: "
                    "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX\n",
                    value, row.Name, row.Name);
            return STATUS_INVALID_PARAMETER;
        }
        NTSTATUS status = CheckRowForce(row, request);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (!request->Set) {
            return DeleteRowValue(row, request);
        }
        status = WriteText(*row.Key, value, true);
        if (!NT_SUCCESS(status)) {
            fprintf(stderr, "Could not write %s \"%s\" to config file\n", row.Write, value);
            return status;
        }
        if (ShouldShow(request)) {
            ShowValue(request, "%s=%s", row.Name, value);
        }
        return STATUS_SUCCESS;
    }
    std::string text;
    NTSTATUS status = ReadText(*row.Key, &text);
    if (status == STATUS_NOT_FOUND) {
        ShowValue(request, "%s is not set", row.Name);
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        PrintReadFailure(row);
        return status;
    }
    ShowValue(request, "%s=%s", row.Name, text.c_str());
    return STATUS_SUCCESS;
}

// ---- Log timing ------------------------------------------------------------------

// Seconds rows: the log interval and duration, each set only so that the
// interval stays at most the duration.
NTSTATUS HandleLogSeconds(const SettingRow &row, OptionRequest *request, const char *value)
{
    const bool interval = row.Key == &SettingsKey::LogInterval;
    const char *which = interval ? "interval" : "duration";
    const UNICODE_STRING &key = *row.Key;
    const ULONG defaultSeconds = interval ? kDefaultLogInterval : kDefaultLogDuration;
    if (request->Set) {
        ULONG seconds = 0;
        if (!ParseLogSeconds(value, &seconds)) {
            fprintf(stderr, "\"%s\" is not a valid value for --log%s\n", value, which);
            return STATUS_INVALID_PARAMETER;
        }
        const char *otherWhich = interval ? "duration" : "interval";
        const ULONG otherDefault = interval ? kDefaultLogDuration : kDefaultLogInterval;
        ULONG other = otherDefault;
        NTSTATUS status = ReadUlong(*row.OtherKey, &other);
        if (status == STATUS_NOT_FOUND) {
            other = otherDefault;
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

// ---- Identifiers -------------------------------------------------------------------

NTSTATUS ShowId(OptionRequest *request, const char *name, const UCHAR id[16])
{
    ShowValue(request, "%s=\"%s\"", name, BytesToHex(id, 16).c_str());
    return STATUS_SUCCESS;
}

// A 16-byte id written after the -f guard; a failure names the row's Write
// and shows the given text for the value.
NTSTATUS WriteRowId(const SettingRow &row, OptionRequest *request, const UCHAR id[16], const char *shown)
{
    NTSTATUS status = CheckRowForce(row, request);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = SimpleStoreWrite(row.Key, id, 16);
    if (!NT_SUCCESS(status)) {
        fprintf(stderr, "Could not write %s \"%s\" to config file\n", row.Write, shown);
    }
    return status;
}

// The customer id is a secret and required: messages hide it, and a missing
// one is a failure.
NTSTATUS HandleCid(const SettingRow &row, OptionRequest *request, const char *value)
{
    static const char kNotSet[] = "CID is not set. Use sarnelctl to set the CID\n";
    if (request->Set) {
        UCHAR id[16];
        if (!ParseCustomerId(value, id)) {
            fprintf(stderr, "Could not convert \"%s\" to GUID\n", HIDDEN_VALUE);
            return STATUS_INVALID_PARAMETER;
        }
        NTSTATUS status = WriteRowId(row, request, id, HIDDEN_VALUE);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        QV_TRACE(TRACE_LEVEL_INFORMATION, "Customer id written");
        return ShouldShow(request) ? ShowId(request, row.Name, id) : STATUS_SUCCESS;
    }
    if (request->Delete) {
        NTSTATUS status = CheckRowForce(row, request);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = Delete(*row.Key);
        if (!NT_SUCCESS(status)) {
            fprintf(stderr, "Could not delete %s from config file\n", row.Delete);
            return status;
        }
        if (!ShouldShow(request)) {
            return STATUS_SUCCESS;
        }
        fputs(kNotSet, stderr);
        return STATUS_UNSUCCESSFUL;
    }
    UCHAR id[16];
    NTSTATUS status = ReadExact(*row.Key, id, sizeof(id));
    if (status == STATUS_NOT_FOUND) {
        fputs(kNotSet, stderr);
        return STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        PrintReadFailure(row);
        return status;
    }
    return ShowId(request, row.Name, id);
}

// The agent id is the sensor's to write: shown, or deleted with -f.
NTSTATUS HandleAid(const SettingRow &row, OptionRequest *request, const char *)
{
    if (request->Delete) {
        NTSTATUS status = CheckRowForce(row, request);
        return NT_SUCCESS(status) ? DeleteRowValue(row, request) : status;
    }
    UCHAR id[16];
    NTSTATUS status = ReadExact(*row.Key, id, sizeof(id));
    if (status == STATUS_NOT_FOUND) {
        ShowValue(request, "%s is not set", row.Name);
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        PrintReadFailure(row);
        return status;
    }
    return ShowId(request, row.Name, id);
}

NTSTATUS HandleLinkedAid(const SettingRow &row, OptionRequest *request, const char *value)
{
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
        NTSTATUS status = WriteRowId(row, request, id, value);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        return ShouldShow(request) ? ShowId(request, row.Name, id) : STATUS_SUCCESS;
    }
    if (request->Delete) {
        NTSTATUS status = CheckRowForce(row, request);
        return NT_SUCCESS(status) ? DeleteRowValue(row, request) : status;
    }
    UCHAR id[16];
    NTSTATUS status = ReadExact(*row.Key, id, sizeof(id));
    if (!NT_SUCCESS(status)) {
        // Any read failure counts as not set.
        if (status != STATUS_NOT_FOUND) {
            PrintReadFailure(row);
        }
        ShowValue(request, "%s is not set", row.Name);
        return STATUS_SUCCESS;
    }
    return ShowId(request, row.Name, id);
}

NTSTATUS HandleProvisioningToken(const SettingRow &row, OptionRequest *request, const char *value)
{
    static const char kForce[] = "Provisioning token is set, but -f was not specified\n";
    static const char kRead[] = "Could not read provision token from config file\n";
    if (request->Set || request->Delete) {
        ULONG64 token = 0;
        if (request->Set && !ParseProvisioningToken(value, &token)) {
            fputs("Provisioning token format incorrect\n", stderr);
            return STATUS_INVALID_PARAMETER;
        }
        NTSTATUS status = CheckForce(request, *row.Key, kForce, kRead);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (!request->Set) {
            return DeleteRowValue(row, request);
        }
        status = SimpleStoreWrite(row.Key, &token, sizeof(token));
        if (!NT_SUCCESS(status)) {
            fputs("Could not write provisioning token to config file\n", stderr);
            return status;
        }
        if (ShouldShow(request)) {
            ShowValue(request, "%s=%08lx", row.Name, static_cast<unsigned long>(token));
        }
        return STATUS_SUCCESS;
    }
    ULONG64 token = 0;
    NTSTATUS status = ReadExact(*row.Key, &token, sizeof(token));
    if (status == STATUS_NOT_FOUND) {
        ShowValue(request, "%s is not set", row.Name);
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        fputs(kRead, stderr);
        return status;
    }
    ShowValue(request, "%s=%08lx", row.Name, static_cast<unsigned long>(token));
    return STATUS_SUCCESS;
}

// ---- Texts with their own checks -----------------------------------------------------

NTSTATUS HandleTrace(const SettingRow &row, OptionRequest *request, const char *value)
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
        NTSTATUS status = WriteText(*row.Key, value);
        if (!NT_SUCCESS(status)) {
            fprintf(stderr, "Could not write trace level \"%s\" to config\n", value);
            return status;
        }
        ReloadWhenAsked();
        if (ShouldShow(request)) {
            ShowValue(request, "%s=%s", row.Name, value);
        }
        return STATUS_SUCCESS;
    }
    if (request->Delete) {
        NTSTATUS status = Delete(*row.Key);
        if (!NT_SUCCESS(status)) {
            fputs("Could not delete the trace level from config file \n", stderr);
            return status;
        }
        if (ShouldShow(request)) {
            ShowValue(request, "%s is not set", row.Name);
        }
        return STATUS_SUCCESS;
    }
    std::string text;
    NTSTATUS status = ReadText(*row.Key, &text);
    if (status == STATUS_NOT_FOUND) {
        ShowValue(request, "%s is not set", row.Name);
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        fputs("Could not get trace level from config file\n", stderr);
        return status;
    }
    ShowValue(request, "%s=%s", row.Name, text.c_str());
    return STATUS_SUCCESS;
}

NTSTATUS HandleTags(const SettingRow &row, OptionRequest *request, const char *value)
{
    static const char kRead[] = "Could not read the sensor grouping tags from config file\n";
    if (request->Set || request->Delete) {
        if (request->Set && !IsValidGroupTags(value)) {
            fputs("Sensor grouping tags have an invalid format\n", stderr);
            return STATUS_INVALID_PARAMETER_1;
        }
        NTSTATUS status = CheckForce(request, *row.Key,
                                     request->Set ? "Sensor grouping tags are already set, but -f was not specified\n"
                                                  : "Sensor grouping tags are set, but -f was not specified\n",
                                     kRead);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (request->Set) {
            status = WriteText(*row.Key, value);
            if (!NT_SUCCESS(status)) {
                fprintf(stderr, "Could not write the sensor grouping tags '%s' to config file\n", value);
                return status;
            }
            if (ShouldShow(request)) {
                ShowValue(request, "%s=%s", row.Name, value);
            }
            return STATUS_SUCCESS;
        }
        status = Delete(*row.Key);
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
    NTSTATUS status = ReadText(*row.Key, &text);
    if (status == STATUS_NOT_FOUND) {
        ShowValue(request, "Sensor grouping tags are not set");
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        fputs(kRead, stderr);
        return status;
    }
    ShowValue(request, "%s=%s", row.Name, text.c_str());
    return STATUS_SUCCESS;
}

// ---- Choices with their own forms ------------------------------------------------------

NTSTATUS HandlePcpt(const SettingRow &row, OptionRequest *request, const char *value)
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
        NTSTATUS status = WriteUlong(*row.Key, family);
        if (!NT_SUCCESS(status)) {
            fprintf(stderr, "Could not write pcpt \"%s\" to config\n", value);
            return status;
        }
        if (ShouldShow(request)) {
            ShowValue(request, "%s=%s", row.Name, value);
        }
        return STATUS_SUCCESS;
    }
    ULONG family = 0;
    NTSTATUS status = ReadUlong(*row.Key, &family);
    if (status == STATUS_NOT_FOUND) {
        family = 0;
    } else if (!NT_SUCCESS(status)) {
        fputs("Could not get pcpt from config file\n", stderr);
        return status;
    }
    ShowValue(request, "%s=%s", row.Name, family == 4 ? "ipv4" : family == 6 ? "ipv6" : "auto");
    return STATUS_SUCCESS;
}

NTSTATUS HandleCloud(const SettingRow &row, OptionRequest *request, const char *value)
{
    if (request->Set || request->Delete) {
        ULONG number = 0;
        if (request->Set && !EqualsNoCase(value, "auto") && !EqualsNoCase(value, "none")) {
            if (strlen(value) == 32 || strcmp(value, "deprecated") == 0 || !FindCloud(value, &number)) {
                fprintf(stderr, "\"%s\" is not a valid value for --cloud\n", value);
                return STATUS_INVALID_PARAMETER;
            }
        }
        NTSTATUS status = CheckRowForce(row, request);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (request->Set) {
            status = WriteUlong(*row.Key, number);
            if (!NT_SUCCESS(status)) {
                fprintf(stderr, "Could not write CloudId for \"%s\" to config file\n", value);
                return status;
            }
            if (ShouldShow(request)) {
                ShowValue(request, "%s=%s", row.Name, CloudName(number));
            }
            return STATUS_SUCCESS;
        }
        status = Delete(*row.Key);
        if (!NT_SUCCESS(status)) {
            fprintf(stderr, "Could not delete %s from config file\n", row.Delete);
            return status;
        }
        if (ShouldShow(request)) {
            ShowValue(request, "%s=", row.Name);
        }
        return STATUS_SUCCESS;
    }
    ULONG number = 0;
    NTSTATUS status = ReadUlong(*row.Key, &number);
    if (status == STATUS_NOT_FOUND) {
        ShowValue(request, "%s=", row.Name);
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        PrintReadFailure(row);
        return status;
    }
    const char *name = CloudName(number);
    if (name == nullptr) {
        ShowValue(request, "%s=unknown cloud %08x", row.Name, number);
    } else {
        ShowValue(request, "%s=%s", row.Name, name);
    }
    return STATUS_SUCCESS;
}

// ---- Telemetry logging -----------------------------------------------------------------

// Whether the kernel module of the serviceable build is loaded.
bool KernelSystagsPresent()
{
    struct stat st {};
    return stat(CTL_KM_SYSTAGS_PATH, &st) == 0;
}

// The user-space value, unless the kernel module is loaded and holds
// another (then "unknown").
NTSTATUS ShowLogCounters(const SettingRow &row, OptionRequest *request)
{
    ULONG value = 0;
    NTSTATUS status = ReadUlong(*row.Key, &value);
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
    ShowValue(request, "%s=%s", row.Name, value != 0 ? "true" : "false");
    return STATUS_SUCCESS;
}

// The user-space and the kernel module's switch are written together.
NTSTATUS HandleLogCounters(const SettingRow &row, OptionRequest *request, const char *value)
{
    if (request->Set) {
        ULONG enabled = 0;
        if (!ParseYesNo(value, &enabled)) {
            fprintf(stderr, "\"%s\" is not a valid value for --logcounters\n", value);
            return STATUS_INVALID_PARAMETER;
        }
        NTSTATUS status = WriteUlong(*row.Key, enabled);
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
        return ShouldShow(request) ? ShowLogCounters(row, request) : STATUS_SUCCESS;
    }
    return ShowLogCounters(row, request);
}

// ---- Provisioning ----------------------------------------------------------------------

NTSTATUS HandleCaptureProvisioning(const SettingRow &row, OptionRequest *request, const char *value)
{
    bool agentIdPresent = false;
    NTSTATUS status = IsPresent(SettingsKey::AgentId, &agentIdPresent);
    if (!NT_SUCCESS(status)) {
        fputs("Could not read AID from config file\n", stderr);
        return status;
    }
    ULONG stored = 0;
    status = ReadUlong(*row.Key, &stored);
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
        status = WriteUlong(*row.Key, requested);
        if (!NT_SUCCESS(status)) {
            fprintf(stderr, "Could not write capture provisioning \"%s\" to config file\n", value);
            return status;
        }
        if (ShouldShow(request)) {
            ShowValue(request, "%s=%s", row.Name, requested != 0 ? "true" : "false");
        }
        return STATUS_SUCCESS;
    }
    if (!storedPresent) {
        ShowValue(request, "%s is not set", row.Name);
        return STATUS_SUCCESS;
    }
    if (stored > 1) {
        fputs("Unknown capture provisioning value!\n", stderr);
        return STATUS_UNSUCCESSFUL;
    }
    ShowValue(request, "%s=%s", row.Name, stored != 0 ? "true" : "false");
    return STATUS_SUCCESS;
}

NTSTATUS HandleGoldenConfigMetadata(const SettingRow &row, OptionRequest *request, const char *)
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
    ShowValue(request, "%s={cid=\"%s\",version=\"%s\",arch=\"%s\"}", row.Name, cid.c_str(), version.c_str(), arch);
    return STATUS_SUCCESS;
}

// ---- Read-only state -----------------------------------------------------------------------

NTSTATUS HandleVersion(const SettingRow &, OptionRequest *, const char *)
{
    printf("version = %s\n", kSensorVersionText);
    return STATUS_SUCCESS;
}

NTSTATUS HandleSystags(const SettingRow &, OptionRequest *, const char *)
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

constexpr ULONG kMaxRfmEntries = SIMPLE_STORE_MAX_DATA / sizeof(RfmEntry);

// Every entry of the row's key (kMaxRfmEntries at most). A failure names the row's part of the
// history; *count 0 when it holds none, and the row was shown as not set.
NTSTATUS ReadRfmEntries(const SettingRow &row, OptionRequest *request, RfmEntry entries[], ULONG *count)
{
    // A value may fill the store's slot, which is not a whole number of
    // entries: it is read whole and only the whole entries are kept.
    UCHAR buffer[SIMPLE_STORE_MAX_DATA];
    ULONG length = sizeof(buffer);
    *count = 0;
    NTSTATUS status = SimpleStoreRead(row.Key, buffer, &length);
    if (NT_SUCCESS(status)) {
        *count = length / sizeof(RfmEntry);
        memcpy(entries, buffer, *count * sizeof(RfmEntry));
    } else if (status != STATUS_NOT_FOUND) {
        fprintf(stderr, "Could not read RFM %s from config file\n", row.Read);
        return status;
    }
    if (*count == 0) {
        ShowValue(request, "%s is not set", row.Name);
    }
    return STATUS_SUCCESS;
}

NTSTATUS HandleRfmState(const SettingRow &row, OptionRequest *request, const char *)
{
    RfmEntry entries[kMaxRfmEntries];
    ULONG count = 0;
    NTSTATUS status = ReadRfmEntries(row, request, entries, &count);
    if (!NT_SUCCESS(status) || count == 0) {
        return status;
    }
    if (entries[0].InRfm > 1) {
        fputs("Unknown RFM rfm-state!\n", stderr);
        return STATUS_UNSUCCESSFUL;
    }
    ShowValue(request, "%s=%s", row.Name, entries[0].InRfm == 1 ? "true" : "false");
    return STATUS_SUCCESS;
}

NTSTATUS HandleRfmReason(const SettingRow &row, OptionRequest *request, const char *)
{
    RfmEntry entries[kMaxRfmEntries];
    ULONG count = 0;
    NTSTATUS status = ReadRfmEntries(row, request, entries, &count);
    if (!NT_SUCCESS(status) || count == 0) {
        return status;
    }
    ShowValue(request, "%s=%s, code=0x%X", row.Name, RfmReason(entries[0].Reason), entries[0].Reason);
    return STATUS_SUCCESS;
}

NTSTATUS HandleRfmHistory(const SettingRow &row, OptionRequest *request, const char *)
{
    RfmEntry entries[kMaxRfmEntries];
    ULONG count = 0;
    NTSTATUS status = ReadRfmEntries(row, request, entries, &count);
    if (!NT_SUCCESS(status) || count == 0) {
        return status;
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

struct SfmStateRecord {
    ULONG InSfm;
    ULONG Unused;
    ULONG TrampolineDisabled; // 1 disabled
    ULONG LoaderState;        // 0 good
};
static_assert(sizeof(SfmStateRecord) == 16);

// *present false when not set.
NTSTATUS ReadSfmState(const SettingRow &row, SfmStateRecord *record, bool *present)
{
    NTSTATUS status = ReadExact(*row.Key, record, sizeof(*record));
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

NTSTATUS HandleSfmState(const SettingRow &row, OptionRequest *request, const char *)
{
    SfmStateRecord record{};
    bool present = false;
    NTSTATUS status = ReadSfmState(row, &record, &present);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ShowValue(request, "%s=%s", row.Name, present && record.InSfm == 1 ? "true" : "false");
    return STATUS_SUCCESS;
}

NTSTATUS HandleSfmReason(const SettingRow &row, OptionRequest *request, const char *)
{
    SfmStateRecord record{};
    bool present = false;
    NTSTATUS status = ReadSfmState(row, &record, &present);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!present || record.InSfm != 1) {
        ShowValue(request, "%s=None", row.Name);
        return STATUS_SUCCESS;
    }
    ShowValue(request, "%s=bpf-trampoline-%s,bpf-loader-state-%s", row.Name,
              record.TrampolineDisabled == 1 ? "disabled" : "enabled", record.LoaderState == 0 ? "good" : "corrected");
    return STATUS_SUCCESS;
}

// ---- The rows --------------------------------------------------------------------------

constexpr const char *kBillingNames[] = {"default", "metered"};
constexpr const char *kBackendNames[] = {"auto", "kernel", "bpf"};
constexpr const char *kProvisionedNames[] = {"false", "true"};
constexpr const char *kHbfwNames[] = {"disabled", "enabled", "unavailable"};

// In the option table's order; update and help have no row.
constexpr SettingRow kSettings[] = {
    {.Name = "cid",
     .Key = &SettingsKey::CustomerId,
     .Kind = ValueKind::Id,
     .Handler = HandleCid,
     .Write = "CID",
     .Read = "CID",
     .Delete = "CID"},
    {.Name = "aid",
     .Key = &SettingsKey::AgentId,
     .Kind = ValueKind::Id,
     .Handler = HandleAid,
     .Read = "AID",
     .Delete = "AID"},
    {.Name = "linked-aid",
     .Key = &SettingsKey::LinkedAgentId,
     .Kind = ValueKind::Id,
     .Handler = HandleLinkedAid,
     .Write = "Linked AID",
     .Read = "Linked AID",
     .Delete = "Linked AID"},
    {.Name = "apd",
     .Key = &SettingsKey::ProxyDisabled,
     .Kind = ValueKind::Flag,
     .Handler = HandleValue,
     .Write = "application proxy disable",
     .Read = "app proxy disable",
     .Delete = "application proxy disable"},
    {.Name = "aph",
     .Key = &SettingsKey::ProxyHost,
     .Kind = ValueKind::Text,
     .Handler = HandleValue,
     .Write = "application proxy host",
     .Read = "application proxy host",
     .Delete = "application proxy host",
     .Valid = IsValidProxyHost},
    {.Name = "app",
     .Key = &SettingsKey::ProxyPort,
     .Kind = ValueKind::Text,
     .Handler = HandleValue,
     .Write = "application proxy port",
     .Read = "application proxy port",
     .Delete = "application proxy port",
     .Valid = IsValidProxyPort},
    {.Name = "trace", .Key = &SettingsKey::TraceLevel, .Kind = ValueKind::Text, .Handler = HandleTrace},
    {.Name = "pcpt", .Key = &SettingsKey::AddressFamilyPreference, .Kind = ValueKind::Choice, .Handler = HandlePcpt},
    {.Name = "feature",
     .Key = &SettingsKey::AgentFlags,
     .Kind = ValueKind::Mask,
     .Handler = HandleMask,
     .ParseList = ParseFeatureList,
     .ListNames = FeatureNames,
     .NotSet = "feature is not set",
     .Reload = true},
    {.Name = "metadata-query",
     .Key = &SettingsKey::MetadataQuery,
     .Kind = ValueKind::Mask,
     .Handler = HandleMask,
     .ParseList = ParseMetadataQueryList,
     .ListNames = MetadataQueryNames,
     .NotSet = "metadata-query=enable (unset default)"},
    {.Name = "version", .Key = nullptr, .Kind = ValueKind::None, .Handler = HandleVersion},
    {.Name = "billing",
     .Key = &SettingsKey::BillingType,
     .Kind = ValueKind::Choice,
     .Handler = HandleValue,
     .Write = "billing",
     .Read = "billing setting",
     .Delete = "billing",
     .Names = kBillingNames,
     .NameCount = std::size(kBillingNames)},
    {.Name = "tags", .Key = &SettingsKey::GroupTags, .Kind = ValueKind::Text, .Handler = HandleTags},
    {.Name = "provisioning-token",
     .Key = &SettingsKey::ProvisioningToken,
     .Kind = ValueKind::Token,
     .Handler = HandleProvisioningToken,
     .Delete = "provisioning token"},
    {.Name = "systags", .Key = nullptr, .Kind = ValueKind::None, .Handler = HandleSystags},
    {.Name = "override-restricted-km",
     .Key = &SettingsKey::RestrictedKmOverride,
     .Kind = ValueKind::Flag,
     .Handler = HandleValue,
     .Write = "override restricted km",
     .Read = "override restricted km",
     .Delete = "override restricted km"},
    {.Name = "cloud",
     .Key = &SettingsKey::CloudId,
     .Kind = ValueKind::Choice,
     .Handler = HandleCloud,
     .Read = "CloudId",
     .Delete = "CloudId"},
    {.Name = "backend",
     .Key = &SettingsKey::SensorBackend,
     .Kind = ValueKind::Choice,
     .Handler = HandleValue,
     .Write = "backend value",
     .Read = "backend value",
     .Delete = "backend value",
     .Names = kBackendNames,
     .NameCount = std::size(kBackendNames),
     .Unknown = "Backend value in config file is invalid\n"},
    {.Name = "rfm-state",
     .Key = &SettingsKey::RfmHistory,
     .Kind = ValueKind::Record,
     .Handler = HandleRfmState,
     .Read = "state"},
    {.Name = "rfm-reason",
     .Key = &SettingsKey::RfmHistory,
     .Kind = ValueKind::Record,
     .Handler = HandleRfmReason,
     .Read = "reason"},
    {.Name = "rfm-history",
     .Key = &SettingsKey::RfmHistory,
     .Kind = ValueKind::Record,
     .Handler = HandleRfmHistory,
     .Read = "history"},
    {.Name = "sfm-state", .Key = &SettingsKey::SfmCurrentState, .Kind = ValueKind::Record, .Handler = HandleSfmState},
    {.Name = "sfm-reason", .Key = &SettingsKey::SfmCurrentState, .Kind = ValueKind::Record, .Handler = HandleSfmReason},
    {.Name = "fkm",
     .Key = &SettingsKey::FuzzyKernelMatch,
     .Kind = ValueKind::Flag,
     .Handler = HandleValue,
     .Write = "fuzzy kernel match",
     .Read = "fuzzy kernel match",
     .Delete = "fuzzy kernel match"},
    {.Name = "logcounters", .Key = &SettingsKey::LogCounters, .Kind = ValueKind::Flag, .Handler = HandleLogCounters},
    {.Name = "loginterval",
     .Key = &SettingsKey::LogInterval,
     .Kind = ValueKind::Seconds,
     .Handler = HandleLogSeconds,
     .OtherKey = &SettingsKey::LogDuration},
    {.Name = "logduration",
     .Key = &SettingsKey::LogDuration,
     .Kind = ValueKind::Seconds,
     .Handler = HandleLogSeconds,
     .OtherKey = &SettingsKey::LogInterval},
    {.Name = "k8s-cluster-id",
     .Key = &SettingsKey::K8sClusterId,
     .Kind = ValueKind::KubernetesId,
     .Handler = HandleKubernetesId,
     .Write = "k8s cluster id",
     .Read = "k8s cluster ID",
     .Delete = "k8s cluster id"},
    {.Name = "capture-provisioning",
     .Key = &SettingsKey::CaptureProvisioningState,
     .Kind = ValueKind::Flag,
     .Handler = HandleCaptureProvisioning},
    {.Name = "provisioned",
     .Key = &SettingsKey::CaptureProvisioningComplete,
     .Kind = ValueKind::State,
     .Handler = HandleState,
     .Read = "provisioned state",
     .Names = kProvisionedNames,
     .NameCount = std::size(kProvisionedNames),
     .Unknown = "Unknown provisioned value!\n"},
    {.Name = "golden-config-metadata",
     .Key = nullptr,
     .Kind = ValueKind::Record,
     .Handler = HandleGoldenConfigMetadata},
    {.Name = "hbfw-state",
     .Key = &SettingsKey::HostFirewallState,
     .Kind = ValueKind::State,
     .Handler = HandleState,
     .Read = "HBFW state",
     .Names = kHbfwNames,
     .NameCount = std::size(kHbfwNames),
     .Unknown = "hbfw-state=unknown\n"},
    {.Name = "k8s-node-uid",
     .Key = &SettingsKey::K8sNodeUid,
     .Kind = ValueKind::KubernetesId,
     .Handler = HandleKubernetesId,
     .Write = "k8s node UID",
     .Read = "k8s node UID",
     .Delete = "k8s node UID"},
};

} // namespace

const SettingRow *FindSetting(const char *name)
{
    for (const SettingRow &row : kSettings) {
        if (strcmp(row.Name, name) == 0) {
            return &row;
        }
    }
    return nullptr;
}

NTSTATUS ProcessSetting(const SettingRow &row, OptionRequest *request, const char *value)
{
    return row.Handler(row, request, value);
}

} // namespace ctl
