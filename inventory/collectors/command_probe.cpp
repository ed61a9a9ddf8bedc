#define QV_TRACE_FACILITY 3
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "inventory/collectors/command_check.h"
#include "inventory/collectors/command_probes.h"
#include "inventory/collectors/line_capture.h"
#include "inventory/interpreter/host/file_text.h"
#include "inventory/interpreter/interpreter.h"
#include "inventory/interpreter/path_utils.h"
#include "response/tasks/task.h"
#include "runtime/base/trace.h"

namespace VCI {
namespace {

constexpr size_t kGenericOutputLimit = 10000;
constexpr size_t kGenericErrorLimit = 1000;

VciWString Decimal(LONG64 value) { return WidenAscii(std::to_string(value)); }

} // namespace

NTSTATUS GetCommandSandboxRules(const CommandProbeEnvironment &environment, const VciString &useCase,
                                SandboxRules &rules)
{
    const NTSTATUS status = environment.Rules == nullptr ? STATUS_NOINTERFACE
                                                         : environment.Rules->GetSandboxRulesForUseCase(useCase, rules);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get sandbox rules for usecase = [%s]. %!STATUS!", useCase.c_str(),
                 status);
    }
    return status;
}

NTSTATUS RunCommand(const CommandProbeEnvironment &environment, CommandRunSpec &spec, IOutputCollector &collector,
                    CommandRunRecord &record)
{
    SandboxRules rules{VciVector<VciString>(PoolTagAllocator<VciString>(QV_TAG_VCI_VECTOR)),
                       VciVector<ULONG64>(PoolTagAllocator<ULONG64>(QV_TAG_VCI_VECTOR))};
    const NTSTATUS status = GetCommandSandboxRules(environment, spec.UseCase, rules);
    if (!NT_SUCCESS(status)) {
        if (spec.StandardInput != -1) {
            close(spec.StandardInput);
            spec.StandardInput = -1;
        }
        return status;
    }
    return RunCommandWithRules(environment, spec, std::move(rules), collector, record);
}

NTSTATUS RunCommandWithRules(const CommandProbeEnvironment &environment, CommandRunSpec &spec, SandboxRules &&rules,
                             IOutputCollector &collector, CommandRunRecord &record)
{
    CmdlineExecutor executor(std::move(rules), spec.Program, std::move(spec.Arguments), spec.Environment,
                             spec.WorkingDirectory, spec.StandardInput, environment.Limits, spec.MountNamespaceFd,
                             spec.Options);
    executor.SetRandomCredentialsWithoutNamespaces(spec.RandomCredentialsAlone);
    if (!spec.ExpectedDigest.empty()) {
        executor.SetExpectedDigest(spec.ExpectedDigest);
    }
    OutputLineSplitter output([&](size_t count, const char *bytes) { return collector.OnOutputLine(count, bytes); });
    OutputLineSplitter error([&](size_t count, const char *bytes) { return collector.OnErrorLine(count, bytes); });
    const NTSTATUS status = executor.Run([&](size_t count, const char *bytes) { return output(count, bytes); },
                                         [&](size_t count, const char *bytes) { return error(count, bytes); },
                                         [&](const int *code) { return collector.OnCommandExit(*code); });
    record.ExitCode = executor.ExitCode();
    record.Errno = executor.ErrorNumber();
    record.AuditLog = executor.AuditLog();
    return status;
}

VciString FindFirstExecutable(const char *const *candidates, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        struct stat info {};
        if (stat(candidates[i], &info) == 0 && (info.st_mode & S_IXUSR) != 0) {
            return MakeVciString(candidates[i]);
        }
    }
    return MakeVciString(candidates[0]);
}

// ---- frame ----

CommandProbe::CommandProbe(USHORT objectType, LogStream &log, const CommandProbeEnvironment &environment)
    : m_ObjectType(objectType), m_Log(log), m_Environment(environment)
{
}

void CommandProbe::SetStringParameter(USHORT id, const VciWString &value) { m_Parameters.insert_or_assign(id, value); }
void CommandProbe::SetIntegerParameter(USHORT id, LONG64 value) { m_Parameters.insert_or_assign(id, value); }
void CommandProbe::SetListParameter(USHORT id, const ByteVector &value) { m_Parameters.insert_or_assign(id, value); }
void CommandProbe::SetVariableParameter(USHORT id, const Variable &value) { m_Parameters.insert_or_assign(id, value); }

void CommandProbe::RecordFailure(NTSTATUS status, const VciString &useCase, const VciVector<VciString> &errorLines,
                                 const CommandRunRecord &run)
{
    QV_TRACE(TRACE_LEVEL_ERROR, "Cmdline executor failed for object = [%zu]. %!STATUS!",
             static_cast<size_t>(m_ObjectType), status);
    ErrorDetails details = MakeErrorDetails();
    const VciString joined = JoinLines(errorLines, '|', JOINED_LINES_MAXIMUM);
    details[WidenAscii("Errors")] = WidenUtf8({joined.data(), joined.size()}).value_or(WidenAscii("err?"));
    details[WidenAscii("ExitCode")] = Decimal(run.ExitCode);
    details[WidenAscii("Errno")] = Decimal(run.Errno);
    details[WidenAscii("AuditLog")] = WidenUtf8({run.AuditLog.data(), run.AuditLog.size()}).value_or(VciWString());
    VciWString path = WidenUtf8({useCase.data(), useCase.size()}).value_or(WidenAscii("key?"));
    m_Log.AppendError(0, VCI_ERROR_TYPE_STATUS, static_cast<ULONG>(status), std::move(path), VCI_FUNC_COMMAND_FAILED,
                      m_Record, details);
}

// ---- generic command ----

GenericCommandCollector::GenericCommandCollector(const ProbeParameterMap &parameters, VciWString binaryHash)
    : m_Parameters(parameters), m_BinaryHash(std::move(binaryHash))
{
}

NTSTATUS GenericCommandCollector::OnOutputLine(size_t count, const char *bytes)
{
    if (m_Examined >= kGenericOutputLimit) {
        m_Complete = false;
        return STATUS_SUCCESS;
    }
    std::optional<VciWString> line = Utf8ToOptionalWString(count, bytes);
    if (!line) {
        return STATUS_SUCCESS;
    }
    ++m_Examined;
    if (const ByteVector *filter = FindBlobParameter(m_Parameters, 2)) {
        if (m_Filter == nullptr) {
            m_Filter = std::make_unique<PathMatcher>(*filter);
        }
        bool matched = false;
        if (!NT_SUCCESS(m_Filter->Match(*line, &matched)) || !matched) {
            return STATUS_SUCCESS;
        }
    }
    m_Output.push_back(std::move(*line));
    return STATUS_SUCCESS;
}

NTSTATUS GenericCommandCollector::OnErrorLine(size_t count, const char *bytes)
{
    std::optional<VciWString> line = Utf8ToOptionalWString(count, bytes);
    if (line && m_Errors.size() < kGenericErrorLimit) {
        m_Errors.push_back(std::move(*line));
    }
    return STATUS_SUCCESS;
}

NTSTATUS GenericCommandCollector::OnCommandExit(int exitCode)
{
    CommandItem item;
    if (const VciWString *name = FindStringParameter(m_Parameters, 0)) {
        item.BinaryName = *name;
    }
    item.BinaryHash = m_BinaryHash;
    item.CapturedOutput = std::move(m_Output);
    item.CapturedError = std::move(m_Errors);
    item.ExitCode = static_cast<LONG64>(exitCode);
    m_Items.push_back(std::move(item));
    return m_Complete ? STATUS_SUCCESS : STATUS_VCI_OUTPUT_DROPPED;
}

namespace {

// The SHA-256 of an open file, or nothing.
std::optional<ByteVector> DigestOf(const char *path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    PSIZED_BUFFER digest = nullptr;
    const NTSTATUS status = ReadFileDigest(fd, &digest);
    close(fd);
    if (!NT_SUCCESS(status) || digest == nullptr) {
        if (digest != nullptr) {
            ExFreePoolWithTag(digest, 34);
        }
        return std::nullopt;
    }
    ByteVector bytes = MakeByteVector();
    if (digest->Size <= 32) {
        bytes.assign(digest->Data, digest->Data + digest->Size);
    }
    ExFreePoolWithTag(digest, 34);
    if (bytes.empty()) {
        return std::nullopt;
    }
    return bytes;
}

} // namespace

VciWString GetCommandBinaryHash(const ProbeParameterMap &parameters)
{
    const VciString path = ResolveCommandPath(parameters);
    std::optional<ByteVector> digest = DigestOf(path.c_str());
    if (!digest) {
        return VciWString();
    }
    const VciString hex = FormatDigestHex(digest->data(), digest->size());
    return WidenAscii({hex.data(), hex.size()});
}

NTSTATUS RunGenericCommand(const CommandProbeEnvironment &environment, const ProbeParameterMap &parameters,
                           IOutputCollector &collector, LogStream &log, const InstructionRecord *record,
                           CommandRunRecord &run)
{
    CommandRunSpec spec;
    spec.Options = GetCommandOptions(parameters);
    const VciString path = ResolveCommandPath(parameters);
    VciString message = MakeVciString();
    VciString canonical = MakeVciString();
    if (!ValidateCommand(spec.Options.RefuseSetuid != 0, path, message, &canonical)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Command validation failed for: %s - %s", path.c_str(), message.c_str());
        ErrorDetails details = MakeErrorDetails();
        details[WidenAscii("ValidationFailure")] =
            WidenUtf8({message.data(), message.size()}).value_or(WidenAscii("Unknown validation failure"));
        const VciString useCase = BuildCommandUseCase(parameters);
        VciWString pathDetails = WidenUtf8({useCase.data(), useCase.size()}).value_or(WidenAscii("key?"));
        log.AppendError(0, VCI_ERROR_TYPE_STATUS, static_cast<ULONG>(STATUS_ACCESS_DENIED), std::move(pathDetails),
                        VCI_FUNC_COMMAND_REFUSED, record, details);
        return STATUS_ACCESS_DENIED;
    }
    spec.UseCase = BuildCommandUseCase(parameters);
    spec.WorkingDirectory = GetCommandWorkingDirectory(parameters);
    spec.Environment = GetCommandEnvironment(parameters);
    spec.Arguments = GetCommandArguments(parameters);
    // The file checked is the file run: the task opens the program once,
    // compares the digest of the checked (canonical) file and executes that
    // descriptor; argv[0] stays the path the ruleset's name resolved to.
    spec.Program = path;
    // A ruleset may switch isolation off, never the floor under it: the
    // command runs without capabilities and as a random unprivileged user,
    // also when no namespace is asked for.
    spec.Options.KeepNoCapabilities = 1;
    spec.Options.RandomCredentials = 1;
    spec.RandomCredentialsAlone = true;
    std::optional<ByteVector> digest = DigestOf(canonical.c_str());
    if (!digest) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Command validation failed for: %s - %s", path.c_str(), "digest not computed");
        return STATUS_ACCESS_DENIED;
    }
    spec.ExpectedDigest = std::move(*digest);
    return RunCommand(environment, spec, collector, run);
}

namespace {

class GenericCommandProbe final : public CommandProbe {
public:
    GenericCommandProbe(LogStream &log, const CommandProbeEnvironment &environment)
        : CommandProbe(OBJECT_TYPE_COMMAND, log, environment)
    {
    }

    void Collect(ULONG slot, HandlerContext &caches) override
    {
        Object object;
        object.SetType(m_ObjectType);
        object.SetStatus(1);
        const ProbeParameterMap parameters = m_Parameters;
        GenericCommandCollector collector(parameters, GetCommandBinaryHash(parameters));
        CommandRunRecord run;
        const NTSTATUS status = RunGenericCommand(m_Environment, parameters, collector, m_Log, m_Record, run);
        if (RunFailed(status)) {
            const VciVector<VciString> none{PoolTagAllocator<VciString>(QV_TAG_VCI_VECTOR)};
            RecordFailure(status, BuildCommandUseCase(parameters), none, run);
            object.SetStatus(0);
        }
        AppendItems(object, collector.m_Items);
        caches.StoreObject(slot, std::move(object));
    }
};

} // namespace

std::unique_ptr<IProbe> CreateGenericCommandProbe(LogStream &log, const CommandProbeEnvironment &environment)
{
    return std::make_unique<GenericCommandProbe>(log, environment);
}

} // namespace VCI
