#pragma once
// The probes that run a program on the host as a sandboxed task and keep
// what it prints as items: the shared frame (parameters, one run through the
// executor with two line splitters, the failure record) and the output
// collectors of the generic command, module, SSH daemon, systemctl and zip
// probes.

#include <memory>
#include <string_view>

#include "inventory/collectors/cmdline_executor.h"
#include "inventory/collectors/probe_parameters.h"
#include "inventory/collectors/zip_protocol.h"
#include "inventory/interpreter/collector_state.h"
#include "inventory/interpreter/error_record.h"
#include "inventory/interpreter/path_utils.h"

namespace VCI {

// Object types of the command probes.
enum : USHORT {
    OBJECT_TYPE_MODULE = 12,
    OBJECT_TYPE_SSHD = 14,
    OBJECT_TYPE_SYSTEMD = 15,
    OBJECT_TYPE_ZIP = 19,
    OBJECT_TYPE_COMMAND = 24,
};

inline constexpr NTSTATUS STATUS_VCI_OUTPUT_DROPPED = QV_NTSTATUS(0x105);
inline constexpr USHORT VCI_FUNC_COMMAND_REFUSED = 114;
// A run failed unless it ended with 0: besides errors and dropped output
// (0x105), the silence time-out (0x102) is not a usable end either.
inline bool RunFailed(NTSTATUS status) { return status != STATUS_SUCCESS; }
inline constexpr USHORT VCI_FUNC_COMMAND_FAILED = 58;

// What the command probes take from the sensor; tests point each elsewhere.
struct CommandProbeEnvironment {
    ISandboxRulesSource *Rules = nullptr;
    ExecutorLimits Limits;
    // Null: the sensor's own namespace state.
    bool (*HostNamespacesJoined)() = nullptr;
    int (*SensorMountNamespaceFd)() = nullptr;
};

// The three sinks of one run.
class IOutputCollector {
public:
    virtual NTSTATUS OnOutputLine(size_t count, const char *bytes) = 0;
    virtual NTSTATUS OnErrorLine(size_t count, const char *bytes) = 0;
    virtual NTSTATUS OnCommandExit(int exitCode) = 0;

protected:
    ~IOutputCollector() = default;
};

// What a run left for the failure record.
struct CommandRunRecord {
    int ExitCode = 0;
    int Errno = 0;
    VciString AuditLog = MakeVciString();
};

// One program run through the executor: the collector's lines come from
// two splitters of 4096-byte lines.
struct CommandRunSpec {
    VciString UseCase = MakeVciString();
    VciString Program = MakeVciString();
    VciVector<VciString> Arguments{PoolTagAllocator<VciString>(QV_TAG_VCI_VECTOR)};
    VciVector<VciString> Environment{PoolTagAllocator<VciString>(QV_TAG_VCI_VECTOR)};
    VciString WorkingDirectory = MakeVciString();
    int StandardInput = -1; // taken over
    int MountNamespaceFd = -1;
    CmdlineOptions Options;
    bool RandomCredentialsAlone = false;
    ByteVector ExpectedDigest = MakeByteVector();
};
NTSTATUS RunCommand(const CommandProbeEnvironment &environment, CommandRunSpec &spec, IOutputCollector &collector,
                    CommandRunRecord &record);
// The use case's sandbox rules, a failure logged; then the run over rules
// fetched before (a probe that opens its standard input asks for the rules
// first, so that nothing is opened for a use case without them).
NTSTATUS GetCommandSandboxRules(const CommandProbeEnvironment &environment, const VciString &useCase,
                                SandboxRules &rules);
NTSTATUS RunCommandWithRules(const CommandProbeEnvironment &environment, CommandRunSpec &spec, SandboxRules &&rules,
                             IOutputCollector &collector, CommandRunRecord &record);

class CommandProbe : public IProbe {
public:
    CommandProbe(USHORT objectType, LogStream &log, const CommandProbeEnvironment &environment);

    void SetStringParameter(USHORT id, const VciWString &value) override;
    void SetIntegerParameter(USHORT id, LONG64 value) override;
    void SetListParameter(USHORT id, const ByteVector &value) override;
    void SetVariableParameter(USHORT id, const Variable &value) override;
    void SetInstruction(const InstructionRecord *record) override { m_Record = record; }

    const ProbeParameterMap &Parameters() const { return m_Parameters; }

protected:
    // The failure record of a run: kept error lines, exit code, errno and
    // audit text under the use case's name.
    void RecordFailure(NTSTATUS status, const VciString &useCase, const VciVector<VciString> &errorLines,
                       const CommandRunRecord &run);
    // Moves the items in after those already held.
    template <class Item>
    static void AppendItems(Object &object, VciVector<Item> &items);

    USHORT m_ObjectType;
    LogStream &m_Log;
    CommandProbeEnvironment m_Environment;
    const InstructionRecord *m_Record = nullptr;
    ProbeParameterMap m_Parameters = MakeProbeParameterMap();
};

template <class Item>
void CommandProbe::AppendItems(Object &object, VciVector<Item> &items)
{
    const size_t first = object.GetCount();
    object.Resize(first + items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        object.Item(first + i) = std::move(items[i]);
    }
    items.clear();
}

// ---- collectors ----

class GenericCommandCollector final : public IOutputCollector {
public:
    GenericCommandCollector(const ProbeParameterMap &parameters, VciWString binaryHash);
    NTSTATUS OnOutputLine(size_t count, const char *bytes) override;
    NTSTATUS OnErrorLine(size_t count, const char *bytes) override;
    NTSTATUS OnCommandExit(int exitCode) override;

    const ProbeParameterMap &m_Parameters;
    VciWString m_BinaryHash;
    std::unique_ptr<PathMatcher> m_Filter; // the line filter, its run cache built once it has run a while
    size_t m_Examined = 0;
    bool m_Complete = true;
    VciVector<CommandItem> m_Items{PoolTagAllocator<CommandItem>(QV_TAG_VCI_VECTOR)};
    StringList m_Output{PoolTagAllocator<VciWString>(QV_TAG_VCI_VECTOR)};
    StringList m_Errors{PoolTagAllocator<VciWString>(QV_TAG_VCI_VECTOR)};
};

class ModuleCollector final : public IOutputCollector {
public:
    explicit ModuleCollector(const ProbeParameterMap &parameters) : m_Parameters(parameters) {}
    NTSTATUS OnOutputLine(size_t count, const char *bytes) override;
    NTSTATUS OnErrorLine(size_t count, const char *bytes) override;
    NTSTATUS OnCommandExit(int exitCode) override;

    const ProbeParameterMap &m_Parameters;
    std::unique_ptr<PathMatcher> m_Filter; // the line pattern, its run cache built once it has run a while
    VciVector<ModuleItem> m_Items{PoolTagAllocator<ModuleItem>(QV_TAG_VCI_VECTOR)};
    VciVector<VciString> m_Errors{PoolTagAllocator<VciString>(QV_TAG_VCI_VECTOR)};
    bool m_Complete = true;
};

class SshdCollector final : public IOutputCollector {
public:
    NTSTATUS OnOutputLine(size_t count, const char *bytes) override;
    NTSTATUS OnErrorLine(size_t count, const char *bytes) override;
    NTSTATUS OnCommandExit(int exitCode) override;

    VciVector<SshdItem> m_Items{PoolTagAllocator<SshdItem>(QV_TAG_VCI_VECTOR)};
    VciVector<VciString> m_Errors{PoolTagAllocator<VciString>(QV_TAG_VCI_VECTOR)};
    bool m_Complete = true;
};

// Blocks of key=value lines separated by empty lines.
class SystemctlCollector final : public IOutputCollector {
public:
    explicit SystemctlCollector(const ProbeParameterMap &parameters) : m_Parameters(parameters) {}
    NTSTATUS OnOutputLine(size_t count, const char *bytes) override;
    NTSTATUS OnErrorLine(size_t count, const char *bytes) override;
    NTSTATUS OnCommandExit(int exitCode) override;
    void FlushUnit();

    const ProbeParameterMap &m_Parameters;
    VciVector<SystemdPropertyItem> m_Items{PoolTagAllocator<SystemdPropertyItem>(QV_TAG_VCI_VECTOR)};
    VciVector<VciString> m_Errors{PoolTagAllocator<VciString>(QV_TAG_VCI_VECTOR)};
    OptString m_PendingId;
    OptStrings m_PendingValues;
    bool m_Complete = true;
};

class ZipCollector;
// One line of the inspector's protocol into the collector's items; the
// parser status it sets ends the run. The probe reaches the protocol only
// through this.
NTSTATUS ParseZipInspectorLine(ZipCollector &collector, std::string_view line);

// The inspector's line protocol for one archive (the parser of
// zip_protocol.h), its entries turned into items as they complete.
class ZipCollector final : public IOutputCollector {
public:
    explicit ZipCollector(const ProbeParameterMap &parameters);
    NTSTATUS OnOutputLine(size_t count, const char *bytes) override;
    NTSTATUS OnErrorLine(size_t count, const char *bytes) override;
    NTSTATUS OnCommandExit(int exitCode) override;

    const ProbeParameterMap &m_Parameters;
    qv::inventory::ZipInspectParser m_Parser;
    // The probe's own refusal (the archive parameter), else 0.
    NTSTATUS m_ParserStatus = STATUS_SUCCESS;
    VciVector<ZipEntryItem> m_Items{PoolTagAllocator<ZipEntryItem>(QV_TAG_VCI_VECTOR)};
    VciVector<VciString> m_Errors{PoolTagAllocator<VciString>(QV_TAG_VCI_VECTOR)};
};

// ---- probes ----

std::unique_ptr<IProbe> CreateGenericCommandProbe(LogStream &log, const CommandProbeEnvironment &environment);
std::unique_ptr<IProbe> CreateModuleProbe(LogStream &log, const CommandProbeEnvironment &environment);
std::unique_ptr<IProbe> CreateSshdProbe(LogStream &log, const CommandProbeEnvironment &environment);
std::unique_ptr<IProbe> CreateSystemctlProbe(LogStream &log, const CommandProbeEnvironment &environment);
std::unique_ptr<IProbe> CreateZipFileProbe(LogStream &log, const CommandProbeEnvironment &environment);

// The run of a generic command probe: options, resolution, check, use case
// and rules, then the executor. 0xC0000022 for a refused command.
NTSTATUS RunGenericCommand(const CommandProbeEnvironment &environment, const ProbeParameterMap &parameters,
                           IOutputCollector &collector, LogStream &log, const InstructionRecord *record,
                           CommandRunRecord &run);
VciWString GetCommandBinaryHash(const ProbeParameterMap &parameters);

// The first candidate stat finds with the owner-execute bit, else the first.
VciString FindFirstExecutable(const char *const *candidates, size_t count);

} // namespace VCI
