#define QV_TRACE_FACILITY 3
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "inventory/collectors/command_probes.h"
#include "inventory/interpreter/host/file_text.h"
#include "inventory/interpreter/host/interface_addresses.h"
#include "inventory/interpreter/interpreter.h"
#include "inventory/interpreter/path_utils.h"
#include "runtime/base/product_roots.h"
#include "runtime/base/trace.h"
#include "runtime/host/namespace_context.h"

namespace VCI {
namespace {

constexpr size_t kModuleItems = 1500;
constexpr size_t kSshdItems = 1000;
constexpr size_t kSystemdItems = 100;
constexpr size_t kZipErrorLines = 10;

VciString Bytes(size_t count, const char *bytes) { return MakeVciString(std::string_view(bytes, count)); }

UCHAR RunMode(const ProbeParameterMap &parameters)
{
    const LONG64 *mode = FindIntegerParameter(parameters, 1);
    if (mode == nullptr) {
        ThrowVciException(39);
    }
    return static_cast<UCHAR>(*mode & 0xFF);
}

VciString GetModprobeUseCase(const ProbeParameterMap &parameters)
{
    const UCHAR mode = RunMode(parameters);
    if (mode == 1) {
        return MakeVciString("modprobe-n-v");
    }
    if (mode == 2) {
        return MakeVciString("modprobe--showconfig");
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected Run Mode Type for Module Probe [%lu]",
             static_cast<unsigned long>(*FindIntegerParameter(parameters, 1)));
    ThrowVciException(37);
}

// The settings every fixed program runs with: no capabilities, a random
// unprivileged user unless it needs root's files.
CommandRunSpec FixedSpec(bool randomCredentials)
{
    CommandRunSpec spec;
    spec.Options.KeepNoCapabilities = 1;
    spec.RandomCredentialsAlone = randomCredentials;
    return spec;
}

// The frame of the probes with a fixed program: one run, its failure
// record, the items kept either way.
class FixedProbe : public CommandProbe {
public:
    using CommandProbe::CommandProbe;

protected:
    template <class Collector>
    void CollectOnce(ULONG slot, HandlerContext &caches, CommandRunSpec &spec, Collector &collector)
    {
        Object object;
        object.SetType(m_ObjectType);
        object.SetStatus(1);
        CommandRunRecord run;
        const NTSTATUS status = RunCommand(m_Environment, spec, collector, run);
        if (RunFailed(status)) {
            RecordFailure(status, spec.UseCase, collector.m_Errors, run);
            object.SetStatus(0);
        }
        AppendItems(object, collector.m_Items);
        caches.StoreObject(slot, std::move(object));
    }
};

// ---- module ----

class ModuleProbe final : public FixedProbe {
public:
    ModuleProbe(LogStream &log, const CommandProbeEnvironment &environment)
        : FixedProbe(OBJECT_TYPE_MODULE, log, environment)
    {
    }
    void Collect(ULONG slot, HandlerContext &caches) override
    {
        const ProbeParameterMap parameters = m_Parameters;
        CommandRunSpec spec = FixedSpec(true);
        spec.UseCase = GetModprobeUseCase(parameters);
        const ByteVector *pattern = FindBlobParameter(parameters, 3);
        if (pattern == nullptr) {
            ThrowVciException(39);
        }
        if (pattern->empty()) {
            ThrowVciException(37);
        }
        if (GetModprobeUseCase(parameters) == "modprobe-n-v") {
            const VciString name = RequireUtf8Parameter(parameters, 2);
            CheckArgumentCharacters(name, "", "-");
            spec.Arguments.push_back(MakeVciString("-n"));
            spec.Arguments.push_back(MakeVciString("-v"));
            spec.Arguments.push_back(name);
        } else {
            spec.Arguments.push_back(MakeVciString("--showconfig"));
        }
        static constexpr const char *kPaths[] = {"/usr/bin/modprobe", "/bin/modprobe", "/usr/sbin/modprobe",
                                                 "/sbin/modprobe"};
        spec.Program = FindFirstExecutable(kPaths, 4);
        ModuleCollector collector(parameters);
        CollectOnce(slot, caches, spec, collector);
    }
};

// ---- SSH daemon ----

VciString GetSshdAddress(const ProbeParameterMap &parameters)
{
    const LONG64 *choice = FindIntegerParameter(parameters, 3);
    if (choice != nullptr && *choice == 0) {
        return RequireSingleTextCell(parameters, 2);
    }
    VciVector<VciString> addresses{PoolTagAllocator<VciString>(QV_TAG_VCI_VECTOR)};
    const NTSTATUS status = GetInterfaceIpAddresses(addresses);
    if (!NT_SUCCESS(status) || addresses.empty()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get list of IP address for the interface. %!STATUS!",
                 NT_SUCCESS(status) ? STATUS_SUCCESS : status);
        ThrowVciException(40);
    }
    if (!IsValidIpAddress(addresses[0])) {
        QV_TRACE(TRACE_LEVEL_ERROR, "IP address is malformed. %!STATUS!", STATUS_INVALID_PARAMETER);
        ThrowVciException(40);
    }
    return std::move(addresses[0]);
}

class SshdProbe final : public FixedProbe {
public:
    SshdProbe(LogStream &log, const CommandProbeEnvironment &environment)
        : FixedProbe(OBJECT_TYPE_SSHD, log, environment)
    {
    }
    void Collect(ULONG slot, HandlerContext &caches) override
    {
        const ProbeParameterMap parameters = m_Parameters;
        // The host keys are root's: the daemon keeps uid 0, without
        // capabilities.
        CommandRunSpec spec = FixedSpec(false);
        spec.UseCase = MakeVciString("sshd");
        VciString user = RequireUtf8Parameter(parameters, 0);
        VciString host = RequireSingleTextCell(parameters, 1);
        VciString address = GetSshdAddress(parameters);
        for (const VciString *value : {&user, &host, &address}) {
            if (value->find_first_of(std::string_view("\0\n", 2)) != VciString::npos) {
                ThrowVciException(37);
            }
        }
        spec.Arguments.push_back(MakeVciString("-T"));
        spec.Arguments.push_back(MakeVciString("-C"));
        spec.Arguments.push_back(MakeVciString("user=").append(user));
        spec.Arguments.push_back(MakeVciString("-C"));
        spec.Arguments.push_back(MakeVciString("host=").append(host));
        spec.Arguments.push_back(MakeVciString("-C"));
        spec.Arguments.push_back(MakeVciString("addr=").append(address));
        spec.Program = MakeVciString("/usr/sbin/sshd");
        SshdCollector collector;
        CollectOnce(slot, caches, spec, collector);
    }
};

// ---- systemctl ----

class SystemctlProbe final : public FixedProbe {
public:
    SystemctlProbe(LogStream &log, const CommandProbeEnvironment &environment)
        : FixedProbe(OBJECT_TYPE_SYSTEMD, log, environment)
    {
    }
    void Collect(ULONG slot, HandlerContext &caches) override
    {
        const ProbeParameterMap parameters = m_Parameters;
        CommandRunSpec spec = FixedSpec(true);
        spec.UseCase = MakeVciString("systemctl");
        const VciString unit = RequireUtf8Parameter(parameters, 0);
        CheckArgumentCharacters(unit, "[!*?=]", "-");
        const VciString property = RequireUtf8Parameter(parameters, 1);
        CheckArgumentCharacters(property, ",=", "");
        for (const char *argument : {"show", "", "-p", "Id", "-p", "", "--no-pager"}) {
            spec.Arguments.push_back(MakeVciString(argument));
        }
        spec.Arguments[1] = unit;
        spec.Arguments[5] = property;
        spec.Environment.push_back(MakeVciString("SYSTEMD_IGNORE_CHROOT=1"));
        static constexpr const char *kPaths[] = {"/usr/bin/systemctl", "/bin/systemctl", "/usr/sbin/systemctl",
                                                 "/sbin/systemctl"};
        spec.Program = FindFirstExecutable(kPaths, 4);
        SystemctlCollector collector(parameters);
        CollectOnce(slot, caches, spec, collector);
    }
};

// ---- zip ----

// One map per archive: parameter 0 holds only that archive's path.
VciVector<ProbeParameterMap> ExpandZipFileParameters(const ProbeParameterMap &parameters)
{
    const Variable *paths = FindVariableParameter(parameters, 0);
    if (paths == nullptr) {
        ThrowVciException(39);
    }
    VciVector<ProbeParameterMap> maps{PoolTagAllocator<ProbeParameterMap>(QV_TAG_VCI_VECTOR)};
    for (size_t i = 0; i < paths->GetCount(); ++i) {
        const VciWString *path = paths->GetString(i);
        if (path == nullptr) {
            continue;
        }
        Variable single;
        single.SetType(VARIABLE_TYPE_STRING);
        single.AppendString(*path);
        ProbeParameterMap copy = parameters;
        copy.insert_or_assign(USHORT{0}, std::move(single));
        maps.push_back(std::move(copy));
    }
    return maps;
}

// The archive, opened as root on the sensor's behalf: only a regular file
// becomes the inspector's standard input (a FIFO or device could block the
// scan or have effects on open).
NTSTATUS OpenZipFileAsStdin(const ProbeParameterMap &parameters, int *fd)
{
    *fd = -1;
    const Variable *variable = FindVariableParameter(parameters, 0);
    if (variable == nullptr) {
        ThrowVciException(39);
    }
    if (variable->GetCount() != 1) {
        ThrowVciException(37);
    }
    const VciWString *text = variable->GetString(0);
    if (text == nullptr) {
        ThrowVciException(39);
    }
    OptVciString path = WStringToOptionalUtf8(text->size(), text->data());
    if (!path) {
        throw std::bad_optional_access();
    }
    if (path->find('*') != VciString::npos || (!path->empty() && (*path)[0] == '.') || path->empty()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    const int file = open(path->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file < 0) {
        return errno == ENOENT || errno == ENOTDIR ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_ACCESS_DENIED;
    }
    struct stat info {};
    if (fstat(file, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(file);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    const int flags = fcntl(file, F_GETFL);
    if (flags < 0 || fcntl(file, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(file);
        return STATUS_UNSUCCESSFUL;
    }
    *fd = file;
    return STATUS_SUCCESS;
}

class ZipFileProbe final : public FixedProbe {
public:
    ZipFileProbe(LogStream &log, const CommandProbeEnvironment &environment)
        : FixedProbe(OBJECT_TYPE_ZIP, log, environment)
    {
    }
    void Collect(ULONG slot, HandlerContext &caches) override
    {
        Object object;
        object.SetType(m_ObjectType);
        object.SetStatus(1);
        const VciVector<ProbeParameterMap> archives = ExpandZipFileParameters(m_Parameters);
        for (const ProbeParameterMap &parameters : archives) {
            CommandRunSpec spec = FixedSpec(true);
            spec.UseCase = MakeVciString("sarnel-zip-inspect");
            spec.Program = MakeVciString(QvInstallPath("sarnel-zip-inspect"));
            spec.Arguments.push_back(MakeVciString("--entry-regex"));
            spec.Arguments.push_back(RequireUtf8Parameter(parameters, 2));
            if (FindStringParameter(parameters, 3) != nullptr) {
                spec.Arguments.push_back(MakeVciString("--capture-regex"));
                spec.Arguments.push_back(RequireUtf8Parameter(parameters, 3));
            }
            const bool joined = m_Environment.HostNamespacesJoined != nullptr ? m_Environment.HostNamespacesJoined()
                                                                              : HostNamespacesJoined();
            if (joined) {
                spec.MountNamespaceFd = m_Environment.SensorMountNamespaceFd != nullptr
                                            ? m_Environment.SensorMountNamespaceFd()
                                            : GetSensorMountNamespaceFd();
            }
            ZipCollector collector(parameters);
            CommandRunRecord run;
            // The rules first: no archive is opened for a use case without them.
            SandboxRules rules{VciVector<VciString>(PoolTagAllocator<VciString>(QV_TAG_VCI_VECTOR)),
                               VciVector<ULONG64>(PoolTagAllocator<ULONG64>(QV_TAG_VCI_VECTOR))};
            NTSTATUS status = GetCommandSandboxRules(m_Environment, spec.UseCase, rules);
            if (NT_SUCCESS(status)) {
                status = OpenZipFileAsStdin(parameters, &spec.StandardInput);
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get handle to stdin for usecase = [%s]. %!STATUS!",
                             spec.UseCase.c_str(), status);
                } else {
                    status = RunCommandWithRules(m_Environment, spec, std::move(rules), collector, run);
                }
            }
            if (RunFailed(status)) {
                RecordFailure(status, spec.UseCase, collector.m_Errors, run);
                object.SetStatus(0);
            }
            AppendItems(object, collector.m_Items);
        }
        caches.StoreObject(slot, std::move(object));
    }
};

} // namespace

// ---- collectors ----

NTSTATUS ModuleCollector::OnOutputLine(size_t count, const char *bytes)
{
    if (m_Items.size() >= kModuleItems) {
        m_Complete = false;
        return STATUS_SUCCESS;
    }
    std::optional<VciWString> line = Utf8ToOptionalWString(count, bytes);
    const ByteVector *pattern = FindBlobParameter(m_Parameters, 3);
    if (!line || pattern == nullptr) {
        return STATUS_SUCCESS;
    }
    if (m_Filter == nullptr) {
        m_Filter = std::make_unique<PathMatcher>(*pattern);
    }
    bool matched = false;
    if (!NT_SUCCESS(m_Filter->Match(*line, &matched)) || !matched) {
        return STATUS_SUCCESS;
    }
    ModuleItem item;
    item.RunMode = RunMode(m_Parameters);
    if (const VciWString *name = FindStringParameter(m_Parameters, 2)) {
        item.Name = *name;
    }
    item.Output = std::move(*line);
    item.Erorr = VciWString();
    m_Items.push_back(std::move(item));
    return STATUS_SUCCESS;
}

NTSTATUS ModuleCollector::OnErrorLine(size_t count, const char *bytes)
{
    m_Errors.push_back(Bytes(count, bytes));
    return STATUS_SUCCESS;
}

NTSTATUS ModuleCollector::OnCommandExit(int exitCode)
{
    if (exitCode == 1 && RunMode(m_Parameters) == 1) {
        const VciWString *name = FindStringParameter(m_Parameters, 2);
        if (name == nullptr) {
            ThrowVciException(39);
        }
        for (const VciString &line : m_Errors) {
            if (m_Items.size() >= kModuleItems) {
                m_Complete = false;
                break;
            }
            ModuleItem item;
            item.RunMode = 1;
            item.Name = *name;
            item.Output = VciWString();
            item.Erorr = Utf8ToOptionalWString(line.size(), line.data());
            m_Items.push_back(std::move(item));
        }
        m_Errors.clear();
    } else if (exitCode != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    return m_Complete ? STATUS_SUCCESS : STATUS_VCI_OUTPUT_DROPPED;
}

NTSTATUS SshdCollector::OnOutputLine(size_t count, const char *bytes)
{
    if (m_Items.size() >= kSshdItems) {
        m_Complete = false;
        return STATUS_SUCCESS;
    }
    SshdItem item;
    item.Value = Utf8ToOptionalWString(count, bytes);
    m_Items.push_back(std::move(item));
    return STATUS_SUCCESS;
}

NTSTATUS SshdCollector::OnErrorLine(size_t count, const char *bytes)
{
    m_Errors.push_back(Bytes(count, bytes));
    return STATUS_SUCCESS;
}

NTSTATUS SshdCollector::OnCommandExit(int exitCode)
{
    if (exitCode != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    return m_Complete ? STATUS_SUCCESS : STATUS_VCI_OUTPUT_DROPPED;
}

NTSTATUS SystemctlCollector::OnOutputLine(size_t count, const char *bytes)
{
    if (m_Items.size() >= kSystemdItems) {
        m_Complete = false;
        return STATUS_SUCCESS;
    }
    if (count == 0) {
        FlushUnit();
        return STATUS_SUCCESS;
    }
    const std::string_view line(bytes, count);
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
        return STATUS_SUCCESS;
    }
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    const VciString property = RequireUtf8Parameter(m_Parameters, 1);
    if (key == "Id") {
        m_PendingId = Utf8ToOptionalWString(value.size(), value.data());
        return STATUS_SUCCESS;
    }
    if (key != std::string_view(property.data(), property.size())) {
        return STATUS_SUCCESS;
    }
    StringList values{PoolTagAllocator<VciWString>(QV_TAG_VCI_VECTOR)};
    size_t at = 0;
    while (at < value.size()) {
        const size_t comma = value.find(',', at);
        const std::string_view part = value.substr(at, comma == std::string_view::npos ? value.npos : comma - at);
        std::optional<VciWString> converted = Utf8ToOptionalWString(part.size(), part.data());
        if (!converted) {
            ThrowVciException(41);
        }
        values.push_back(std::move(*converted));
        if (comma == std::string_view::npos) {
            break;
        }
        at = comma + 1;
    }
    m_PendingValues = std::move(values);
    return STATUS_SUCCESS;
}

void SystemctlCollector::FlushUnit()
{
    if (!m_PendingId && !m_PendingValues) {
        return;
    }
    const VciWString *property = FindStringParameter(m_Parameters, 1);
    if (property == nullptr) {
        ThrowVciException(39);
    }
    SystemdPropertyItem item;
    item.Property = *property;
    item.Unit = std::move(m_PendingId);
    item.Value = std::move(m_PendingValues);
    m_PendingId.reset();
    m_PendingValues.reset();
    m_Items.push_back(std::move(item));
}

NTSTATUS SystemctlCollector::OnErrorLine(size_t count, const char *bytes)
{
    m_Errors.push_back(Bytes(count, bytes));
    return STATUS_SUCCESS;
}

NTSTATUS SystemctlCollector::OnCommandExit(int exitCode)
{
    FlushUnit();
    if (exitCode != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    return m_Complete ? STATUS_SUCCESS : STATUS_VCI_OUTPUT_DROPPED;
}

ZipCollector::ZipCollector(const ProbeParameterMap &parameters)
    : m_Parameters(parameters), m_Parser(FindStringParameter(parameters, 3) != nullptr)
{
}

NTSTATUS ZipCollector::OnOutputLine(size_t count, const char *bytes)
{
    return ParseZipInspectorLine(*this, std::string_view(bytes, count));
}

NTSTATUS ParseZipInspectorLine(ZipCollector &c, std::string_view line)
{
    if (c.m_ParserStatus != STATUS_SUCCESS) {
        return STATUS_UNSUCCESSFUL;
    }
    const NTSTATUS status = c.m_Parser.OnLine(line);
    std::vector<qv::inventory::ZipInspectedEntry> entries = c.m_Parser.TakeEntries();
    if (entries.empty()) {
        return status;
    }
    // Every item names the one archive of this run.
    const Variable *paths = FindVariableParameter(c.m_Parameters, 0);
    if (paths == nullptr) {
        ThrowVciException(39);
    }
    const VciWString *archive = paths->GetCount() == 1 ? paths->GetString(0) : nullptr;
    if (archive == nullptr) {
        c.m_ParserStatus = STATUS_INVALID_PARAMETER;
        return STATUS_UNSUCCESSFUL;
    }
    for (qv::inventory::ZipInspectedEntry &entry : entries) {
        ZipEntryItem item;
        item.FileSystemPath = *archive;
        item.QualifiedPath = Utf8ToOptionalWString(entry.Name.size(), entry.Name.data()).value_or(VciWString());
        if (entry.Captures) {
            StringList captures{PoolTagAllocator<VciWString>(QV_TAG_VCI_VECTOR)};
            for (const std::string &capture : *entry.Captures) {
                captures.push_back(Utf8ToOptionalWString(capture.size(), capture.data()).value_or(VciWString()));
            }
            item.CapturedContent = std::move(captures);
        }
        c.m_Items.push_back(std::move(item));
    }
    return status;
}

NTSTATUS ZipCollector::OnErrorLine(size_t count, const char *bytes)
{
    if (m_Errors.size() < kZipErrorLines) {
        m_Errors.push_back(Bytes(count, bytes));
    }
    return STATUS_SUCCESS;
}

NTSTATUS ZipCollector::OnCommandExit(int exitCode)
{
    if (exitCode != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    if (m_ParserStatus != STATUS_SUCCESS) {
        return m_ParserStatus;
    }
    return m_Parser.OnExit(0);
}

std::unique_ptr<IProbe> CreateModuleProbe(LogStream &log, const CommandProbeEnvironment &environment)
{
    return std::make_unique<ModuleProbe>(log, environment);
}
std::unique_ptr<IProbe> CreateSshdProbe(LogStream &log, const CommandProbeEnvironment &environment)
{
    return std::make_unique<SshdProbe>(log, environment);
}
std::unique_ptr<IProbe> CreateSystemctlProbe(LogStream &log, const CommandProbeEnvironment &environment)
{
    return std::make_unique<SystemctlProbe>(log, environment);
}
std::unique_ptr<IProbe> CreateZipFileProbe(LogStream &log, const CommandProbeEnvironment &environment)
{
    return std::make_unique<ZipFileProbe>(log, environment);
}

} // namespace VCI
