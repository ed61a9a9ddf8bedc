// The collector's systemd units: the rows read through the D-Bus client
// and the removal of every unit, file and directory of the collector.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "companions/logcollector/logcollector_launcher.h"
#include "dbus/dbus_connection.h"
#include "dbus/dbus_message.h"
#include "dbus/dbus_types.h"
#include "dbus/dbus_value.h"
#include "response/tasks/task.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/files/directory.h"
#include "runtime/files/file.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

namespace {

constexpr const char *kSystemd = "org.freedesktop.systemd1";
constexpr const char *kManagerPath = "/org/freedesktop/systemd1";
constexpr const char *kManager = "org.freedesktop.systemd1.Manager";
constexpr const char *kProperties = "org.freedesktop.DBus.Properties";
constexpr const char *kService = "org.freedesktop.systemd1.Service";
constexpr const char *kUnit = "org.freedesktop.systemd1.Unit";
constexpr size_t kExecStartLimit = 4096;
constexpr size_t kExecStartMinimum = 19;

constexpr const char *kDropIn = "/etc/systemd/system/tallyrun-collector.service.d/00-enable-capabilities.conf";
constexpr const char *kDropInDirectory = "/etc/systemd/system/tallyrun-collector.service.d";
constexpr const char *kDataDirectory = "/var/local/tallyrun-collector";
constexpr const char *kInstallDirectory = "/usr/local/tallyrun-collector";

// The text of one property's value, or none (false).
bool GetDbusProperty(DbusConnection &connection, const char *objectPath, const char *interfaceName,
                     const char *property, DbusStringStorage &text)
{
    DbusValue *first = CreateDbusString(interfaceName);
    DbusValue *second = CreateDbusString(property);
    if (first == nullptr || second == nullptr) {
        DeleteDbusValue(first);
        DeleteDbusValue(second);
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create parameter for DBus call");
        return false;
    }
    DbusMessageResult reply;
    if (DbusConnection::CheckCallTarget(objectPath, kSystemd, kProperties) != STATUS_SUCCESS) {
        DeleteDbusValue(first);
        DeleteDbusValue(second);
        reply.m_Status = STATUS_UNSUCCESSFUL;
    } else {
        reply = connection.CallMethod2({objectPath, kSystemd, kProperties}, "Get", first, second);
    }
    if (reply.m_Status != STATUS_SUCCESS) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get response from systemd: api=%s path=%s", "Get", objectPath);
        return false;
    }
    const UCHAR type = reply.m_Message.GetType();
    if (type == DbusMessageError || type == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad response type (%hhu) from systemd: api=%s path=%s", type, "Get", objectPath);
        return false;
    }
    const DbusValueVector &body = reply.m_Message.Body();
    if (body.Count() == 0 || body[0] == nullptr || body[0]->GetTypeCode() != 'v') {
        QV_TRACE(TRACE_LEVEL_ERROR, "Received unexpected response from systemd");
        return false;
    }
    const DbusValue *inner = static_cast<const DbusVariant *>(body[0])->m_Value;
    const NTSTATUS status = inner == nullptr ? text.AppendCStr("null") : inner->ToText(text);
    return NT_SUCCESS(status);
}

PUNICODE_STRING WidePath(const std::string &path, NTSTATUS *status)
{
    PUNICODE_STRING wide = AllocateUnicodeString(static_cast<USHORT>(path.size() + 1), NonPagedPool);
    if (wide == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to AllocateUnicodeString, %zu", path.size() + 1);
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    ULONG bytes = 0;
    *status = RtlUTF8ToUnicodeNReplace(wide->Buffer, ULONG(path.size() + 1) * 2, &bytes, path.data(),
                                       ULONG(path.size()), nullptr);
    if (!NT_SUCCESS(*status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could get unicode to open file: %!STATUS!", *status);
        FreeUnicodeString(wide);
        return nullptr;
    }
    wide->Length = static_cast<USHORT>(bytes);
    return wide;
}

NTSTATUS GetServiceExecStart(DbusConnection &connection, const char *unitPath, const char *unitName, bool computeDigest,
                             PUNICODE_STRING &programPath, PSIZED_BUFFER &digest)
{
    DbusStringStorage text;
    if (!GetDbusProperty(connection, unitPath, kService, "ExecStart", text)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get execStart for %s", unitName);
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (text.Length() > kExecStartLimit || text.Length() < kExecStartMinimum) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get execStart for %s", unitName);
        return STATUS_OBJECT_NAME_INVALID;
    }
    std::string path;
    NTSTATUS status = FrameExecStartPath(text.CStr(), text.Length(), &path);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PUNICODE_STRING wide = WidePath(path, &status);
    if (wide == nullptr) {
        return status;
    }
    if (programPath != nullptr) {
        FreeUnicodeString(programPath);
    }
    programPath = wide;
    if (!computeDigest) {
        return STATUS_SUCCESS;
    }
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        status = STATUS_OBJECT_NAME_NOT_FOUND;
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not open file: %!STATUS!", status);
        return status;
    }
    PSIZED_BUFFER fresh = nullptr;
    status = ReadFileDigest(file, &fresh);
    close(file);
    if (!NT_SUCCESS(status) || fresh == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not calculate binary hash %!STATUS!", status);
        if (fresh != nullptr) {
            ExFreePoolWithTag(fresh, QV_TAG_INLINE_SIZED);
        }
        if (digest != nullptr) {
            ExFreePoolWithTag(digest, QV_TAG_INLINE_SIZED);
            digest = nullptr;
        }
        return NT_SUCCESS(status) ? STATUS_INVALID_IMAGE_HASH : status;
    }
    if (digest != nullptr) {
        ExFreePoolWithTag(digest, QV_TAG_INLINE_SIZED);
    }
    digest = fresh;
    return STATUS_SUCCESS;
}

// A call whose reply is not examined: the manager's own stop and disable.
DbusMessageResult CallManager2(DbusConnection &connection, const char *member, DbusValue *&first, DbusValue *&second)
{
    return connection.CallMethod2({kManagerPath, kSystemd, kManager}, member, first, second);
}

NTSTATUS StopAndDisable(DbusConnection &connection, const char *unitName)
{
    DbusValue *name = CreateDbusString(unitName);
    DbusValue *mode = CreateDbusString("replace");
    if (name == nullptr || mode == nullptr) {
        DeleteDbusValue(name);
        DeleteDbusValue(mode);
        return STATUS_UNSUCCESSFUL;
    }
    CallManager2(connection, "StopUnit", name, mode);
    DbusSignatureParseResult parsed = ParseDbusSignature("as", kDbusBuildDepth);
    if (!NT_SUCCESS(parsed.m_Status) || parsed.m_Types.Count() != 1) {
        return STATUS_UNSUCCESSFUL;
    }
    DbusArray *array = CreateDbusArray(parsed.m_Types[0], 1);
    DbusValue *element = CreateDbusString(unitName);
    DbusValue *runtimeOnly = new DbusBoolean(false);
    if (array == nullptr || element == nullptr || runtimeOnly == nullptr || !NT_SUCCESS(array->Append(element))) {
        DeleteDbusValue(array);
        DeleteDbusValue(element);
        DeleteDbusValue(runtimeOnly);
        return STATUS_UNSUCCESSFUL;
    }
    DbusValue *arrayValue = array;
    connection.CallMethodArrayArgs({kManagerPath, kSystemd, kManager}, "DisableUnitFiles", arrayValue, runtimeOnly);
    return STATUS_SUCCESS;
}

void DeleteQuietly(const std::string &path, const char *message)
{
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        const NTSTATUS status = errno == ENOTDIR ? STATUS_OBJECT_PATH_NOT_FOUND : STATUS_ACCESS_DENIED;
        QV_TRACE(TRACE_LEVEL_ERROR, message, path.c_str(), status);
    }
}

} // namespace

NTSTATUS FrameExecStartPath(const char *text, size_t length, std::string *path)
{
    const std::string_view view(text, length);
    const size_t begin = view.find('/');
    size_t end = view.find("\",");
    if (end == std::string_view::npos) {
        end = length < kExecStartLimit ? length : kExecStartLimit - 1;
    }
    if (begin == std::string_view::npos || begin == 0 || begin >= end) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error in framing begin %zu end %zu", begin, end);
        return STATUS_INTERNAL_ERROR;
    }
    path->assign(view.substr(begin, end - begin));
    return STATUS_SUCCESS;
}

NTSTATUS LogCollectorLauncher::QueryCollectorUnits(bool computeDigests, CollectorUnitState *state)
{
    state->InstalledAndRunning = 0;
    DbusConnectionResult opened = DbusConnection::Open(kDbusSystemBusTransport, m_Setup.BusParameters.c_str(),
                                                       m_Setup.OpenTimeoutMs, m_Setup.Timings);
    if (opened.m_Status != STATUS_SUCCESS) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Connection to dbus failed: %!STATUS!", opened.m_Status);
        state->Flags |= COLLECTOR_UNIT_READ_ERROR;
        return STATUS_INTERNAL_ERROR;
    }
    DbusConnection &connection = opened.m_Connection;
    for (ULONG row = 0; row < sizeof(CollectorUnitTable) / sizeof(CollectorUnitTable[0]); ++row) {
        const CollectorUnitRow &unit = CollectorUnitTable[row];
        const ULONG missing = row == 0   ? COLLECTOR_UNIT_UPDATER_MISSING
                              : row == 1 ? COLLECTOR_UNIT_COLLECTOR_MISSING
                                         : 0;
        DbusValue *name = CreateDbusString(unit.UnitName);
        if (name == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not create parameter for DBus call");
            state->Flags |= missing;
            continue;
        }
        DbusMessageResult reply = connection.CallMethod1({kManagerPath, kSystemd, kManager}, "GetUnit", name);
        std::string unitPath;
        if (reply.m_Status != STATUS_SUCCESS) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get response from systemd: api=%s path=%s", "GetUnit", kManagerPath);
        } else if (reply.m_Message.GetType() != DbusMessageError && reply.m_Message.GetType() != 0) {
            const DbusValueVector &body = reply.m_Message.Body();
            if (body.Count() == 0 || body[0] == nullptr || body[0]->GetTypeCode() != 'o') {
                QV_TRACE(TRACE_LEVEL_ERROR, "Received unexpected response from systemd");
            } else {
                const DbusStringStorage &text = static_cast<const DbusObjectPath *>(body[0])->Text();
                unitPath.assign(text.CStr(), text.Length());
            }
        }
        if (unitPath.empty()) {
            state->Flags |= missing;
            continue;
        }
        DbusStringStorage pid;
        if (!GetDbusProperty(connection, unitPath.c_str(), kService, "MainPID", pid)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get processId for %s", unit.UnitName);
            state->Flags |= missing;
            continue;
        }
        state->Flags &= ~(row == 0 ? COLLECTOR_UNIT_UPDATER_MISSING : COLLECTOR_UNIT_COLLECTOR_MISSING);
        const ULONG64 mainPid = strtoul(pid.CStr(), nullptr, 10);
        (row == 0 ? state->UpdaterMainPid : state->CollectorMainPid) = mainPid;
        const NTSTATUS status = row == 0
                                    ? GetServiceExecStart(connection, unitPath.c_str(), unit.UnitName, computeDigests,
                                                          state->UpdaterPath, state->UpdaterDigest)
                                    : GetServiceExecStart(connection, unitPath.c_str(), unit.UnitName, computeDigests,
                                                          state->CollectorPath, state->CollectorDigest);
        if (!NT_SUCCESS(status)) {
            state->Flags |= COLLECTOR_UNIT_READ_ERROR;
            QV_TRACE(TRACE_LEVEL_ERROR, "Error getting image information %s: %!STATUS!", unit.UnitName, status);
            continue;
        }
        DbusStringStorage subState;
        if (!GetDbusProperty(connection, unitPath.c_str(), kUnit, "SubState", subState)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get status of %s", unit.UnitName);
            state->Flags |= COLLECTOR_UNIT_READ_ERROR;
        } else if (subState.Length() == 9 && memcmp(subState.CStr(), "\"running\"", 9) == 0) {
            if (row == 0) {
                state->Flags = (state->Flags | COLLECTOR_UNIT_UPDATER_RUNNING) & ~COLLECTOR_UNIT_UPDATER_MISSING;
            } else {
                state->Flags = (state->Flags | COLLECTOR_UNIT_COLLECTOR_RUNNING) & ~COLLECTOR_UNIT_COLLECTOR_MISSING;
            }
        }
    }
    const ULONG both = COLLECTOR_UNIT_COLLECTOR_RUNNING | COLLECTOR_UNIT_UPDATER_RUNNING;
    const ULONG orphan = COLLECTOR_UNIT_COLLECTOR_RUNNING | COLLECTOR_UNIT_UPDATER_MISSING;
    if ((state->Flags & both) == both) {
        state->InstalledAndRunning = 1;
    } else if ((state->Flags & orphan) == orphan) {
        state->Flags |= COLLECTOR_UNIT_RUNS_WITHOUT_UPDATER;
    }
    connection.Close();
    return STATUS_SUCCESS;
}

NTSTATUS LogCollectorLauncher::RemoveCollector(CollectorUnitState *state)
{
    state->Flags = 0;
    state->InstalledAndRunning = 0;
    DbusConnectionResult opened = DbusConnection::Open(kDbusSystemBusTransport, m_Setup.BusParameters.c_str(),
                                                       m_Setup.OpenTimeoutMs, m_Setup.Timings);
    if (opened.m_Status != STATUS_SUCCESS) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Connection to dbus failed: %!STATUS!", opened.m_Status);
        return opened.m_Status;
    }
    DbusConnection &connection = opened.m_Connection;
    for (const CollectorUnitRow &unit : CollectorUnitTable) {
        if (!NT_SUCCESS(StopAndDisable(connection, unit.UnitName))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not create parameter for DBus call");
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to stop and disable %s %!STATUS!", unit.UnitName, STATUS_UNSUCCESSFUL);
        }
        DeleteQuietly(Host(unit.UnitFilePath), "Failed to clean up %s file %!STATUS!");
        DeleteQuietly(Host(unit.ProgramPath), "Failed to clean up %s file %!STATUS!");
    }
    DeleteQuietly(Host(kDropIn), "Failed to clean up etc conf file %s %!STATUS!");
    const std::pair<const char *, const char *> directories[] = {
        {kDropInDirectory, "Unable to delete etc paths: %!STATUS!"},
        {kDataDirectory, "Unable to delete var local paths: %!STATUS!"},
        {kInstallDirectory, "Unable to delete usr paths: %!STATUS!"},
    };
    for (const auto &[directory, message] : directories) {
        const NTSTATUS removed = QvRemoveDirectoryAnsi(Host(directory).c_str());
        if (!NT_SUCCESS(removed)) {
            QV_TRACE(TRACE_LEVEL_ERROR, message, removed);
        }
    }
    DbusMessageResult reloaded = connection.CallMethod0({kManagerPath, kSystemd, kManager}, "Reload");
    const UCHAR type = reloaded.m_Status == STATUS_SUCCESS ? reloaded.m_Message.GetType() : 0;
    if (type == 0 || type == DbusMessageError) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad response type (%hhu) from systemd: api=%s path=%s", type, "Reload",
                 kManagerPath);
    }
    connection.Close();
    return STATUS_SUCCESS;
}
