#define QV_TRACE_FACILITY 3
#include "inventory/packages/package_providers.h"

#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <string_view>

#include "inventory/collectors/line_capture.h"
#include "inventory/packages/package_lines.h"
#include "runtime/base/trace.h"

namespace VCI {
namespace {

enum class ToolKind { Dpkg, Rpm };

ULONG64 MonotonicSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<ULONG64>(now.tv_sec);
}

bool IsReadable(int fd)
{
    if (fd < 0) {
        return false;
    }
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

VciString Narrow(const std::string &text)
{
    return VciString(text.data(), text.size(), PoolTagAllocator<char>(QV_TAG_VCI_NARROW));
}

class ToolIterator final : public PackageIterator {
public:
    ToolIterator(ToolKind kind, ISandboxRulesSource *rules, std::string tool, std::vector<std::string> arguments,
                 std::string databaseDirectory, ExecutorLimits limits)
        : m_Kind(kind), m_Rules(rules), m_Tool(std::move(tool)), m_Arguments(std::move(arguments)),
          m_DatabaseDirectory(std::move(databaseDirectory)), m_Limits(limits)
    {
    }

    NTSTATUS Start() override
    {
        const char *useCase = m_Kind == ToolKind::Dpkg ? "dpkg-query" : "rpm";
        NTSTATUS status = m_Rules != nullptr ? m_Rules->GetSandboxRulesForUseCase(Narrow(useCase), m_Sandbox)
                                             : STATUS_NOINTERFACE;
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to fetch sandboxing rules from sandbox provider");
            return STATUS_EIA_NO_SANDBOX;
        }
        // No run without the use case's filter, whatever the kernel offers.
        if (m_Sandbox.SeccompProgram.empty()) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get seccomp filter sandbox provider");
            return STATUS_EIA_NO_SANDBOX;
        }
        m_Started = true;
        return STATUS_SUCCESS;
    }

    NTSTATUS Run(const PackageRecordSink &sink, int cancelFd, int *exitCode, NTSTATUS *completionStatus) override
    {
        if (!m_Started) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        m_Started = false;
        VciVector<VciString> arguments{PoolTagAllocator<VciString>(QV_TAG_VCI_VECTOR)};
        for (const std::string &argument : m_Arguments) {
            arguments.push_back(Narrow(argument));
        }
        const VciVector<VciString> environment{PoolTagAllocator<VciString>(QV_TAG_VCI_VECTOR)};
        int standardInput = -1;
        CmdlineOptions options;
        options.KeepNoCapabilities = 1;
        CmdlineExecutor executor(std::move(m_Sandbox), Narrow(m_Tool), std::move(arguments), environment, Narrow("/"),
                                 standardInput, m_Limits, -1, options);
        executor.SetCancelDescriptor(cancelFd);

        const DpkgInstallTimeLookup listTimes = m_Kind == ToolKind::Dpkg ? DpkgListFileTimes(m_DatabaseDirectory)
                                                                         : DpkgInstallTimeLookup{};
        bool sinkRefused = false;
        EiaEntry record;
        OutputLineSplitter splitter(
            [&](size_t count, const char *bytes) -> NTSTATUS {
                const std::string_view line(bytes, count);
                NTSTATUS status = m_Kind == ToolKind::Dpkg ? ParseDpkgLine(line, listTimes, record)
                                                           : ParseRpmLine(line, record);
                if (status == STATUS_EIA_SKIPPED) {
                    return STATUS_SUCCESS;
                }
                if (!NT_SUCCESS(status)) {
                    return status;
                }
                status = sink(std::move(record));
                sinkRefused = !NT_SUCCESS(status);
                return status;
            },
            PACKAGE_LINE_MAXIMUM);
        const ChunkSink output = [&](size_t count, const char *bytes) -> NTSTATUS {
            const NTSTATUS status = splitter(count, bytes);
            if (status == STATUS_VCI_LINE_TOO_LONG && !sinkRefused) {
                QV_TRACE(TRACE_LEVEL_ERROR, "GetEntryFromBuffer failed: Buffer full but no entry");
                return STATUS_EIA_BAD_LINE;
            }
            return status;
        };
        // Standard error is drained so that the tool never blocks on it.
        const ChunkSink error = [](size_t, const char *) -> NTSTATUS { return STATUS_SUCCESS; };
        const ExitSink exit = [](const int *code) -> NTSTATUS {
            if (*code == 0) {
                return STATUS_EIA_COMPLETE;
            }
            QV_TRACE(TRACE_LEVEL_ERROR, "Command failed with exit code %d", *code);
            return STATUS_EIA_TOOL_FAILED;
        };

        const ULONG64 started = MonotonicSeconds();
        NTSTATUS status = executor.Run(output, error, exit);
        *exitCode = executor.ExitCode();
        *completionStatus = executor.TaskStatus();
        if (status == STATUS_EIA_COMPLETE || status == STATUS_EIA_TOOL_FAILED || sinkRefused ||
            status == STATUS_EIA_BAD_LINE || status == STATUS_EIA_NO_SANDBOX) {
            return status;
        }
        if (status == STATUS_CANCELLED && IsReadable(cancelFd)) {
            return STATUS_CANCELLED;
        }
        if (status == STATUS_TIMEOUT || MonotonicSeconds() - started >= m_Limits.RunSeconds) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Command '%s' stopped at its time limit of %llu s", m_Tool.c_str(),
                     static_cast<unsigned long long>(m_Limits.RunSeconds));
            return STATUS_IO_TIMEOUT;
        }
        if (!NT_SUCCESS(*completionStatus) && *exitCode == SIGSYS) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Command may be terminated due to SECCOMP restrictions");
            return STATUS_ACCESS_VIOLATION;
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Command terminated unexpectedly status %!STATUS! and code %d", status,
                     *exitCode);
            return status;
        }
        return STATUS_UNSUCCESSFUL;
    }

private:
    ToolKind m_Kind;
    ISandboxRulesSource *m_Rules;
    std::string m_Tool;
    std::vector<std::string> m_Arguments;
    std::string m_DatabaseDirectory;
    ExecutorLimits m_Limits;
    SandboxRules m_Sandbox;
    bool m_Started = false;
};

class ToolProvider final : public PackageProvider {
public:
    ToolProvider(ToolKind kind, ISandboxRulesSource *rules, PackageProviderSetup setup)
        : m_Kind(kind), m_Rules(rules), m_Setup(std::move(setup))
    {
        m_WatchPath = m_Kind == ToolKind::Dpkg ? m_Setup.DatabaseDirectory + "/status" : m_Setup.DatabaseDirectory;
    }

    ULONG GetId() const override { return m_Kind == ToolKind::Dpkg ? PACKAGE_PROVIDER_DPKG : PACKAGE_PROVIDER_RPM; }

    NTSTATUS IsAvailable() override
    {
        if (access(m_Setup.DatabaseDirectory.c_str(), F_OK) != 0) {
            return STATUS_UNSUCCESSFUL;
        }
        for (const std::string &candidate : m_Setup.ToolCandidates) {
            if (access(candidate.c_str(), R_OK | X_OK) == 0) {
                m_Tool = candidate;
                return STATUS_SUCCESS;
            }
        }
        return STATUS_UNSUCCESSFUL;
    }

    NTSTATUS Subscribe(WatchRegistration &registration) override
    {
        return m_Kind == ToolKind::Dpkg ? registration.AddFileWatch(m_WatchPath)
                                        : registration.AddDirectoryWatch(m_WatchPath);
    }

    NTSTATUS CreateIterator(std::unique_ptr<PackageIterator> &iterator) override
    {
        try {
            iterator = std::make_unique<ToolIterator>(m_Kind, m_Rules, m_Tool,
                                                      m_Kind == ToolKind::Dpkg
                                                          ? DpkgQueryArguments(m_Setup.DatabaseDirectory)
                                                          : RpmQueryArguments(m_Setup.DatabaseDirectory),
                                                      m_Setup.DatabaseDirectory, m_Setup.Limits);
        } catch (const std::bad_alloc &) {
            QV_TRACE(TRACE_LEVEL_ERROR, m_Kind == ToolKind::Dpkg ? "Unable to allocate iterator for DPKG provider"
                                                                 : "Unable to allocate iterator for RPM provider");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        return STATUS_SUCCESS;
    }

private:
    ToolKind m_Kind;
    ISandboxRulesSource *m_Rules;
    PackageProviderSetup m_Setup;
    std::string m_WatchPath;
    std::string m_Tool;
};

} // namespace

PackageProviderSetup DefaultDpkgSetup()
{
    return {"/var/lib/dpkg", {"/usr/bin/dpkg-query", "/usr/sbin/dpkg-query", "/bin/dpkg-query"}, PACKAGE_TOOL_LIMITS};
}

PackageProviderSetup DefaultRpmSetup()
{
    return {"/var/lib/rpm", {"/usr/bin/rpm", "/usr/sbin/rpm", "/bin/rpm"}, PACKAGE_TOOL_LIMITS};
}

std::vector<std::string> DpkgQueryArguments(const std::string &adminDirectory)
{
    return {"--admindir", adminDirectory, "--show",
            "-f=${Package}|QVTOK|${Version}|QVTOK|${Architecture}|QVTOK|${source:Package}|QVTOK|${source:Version}"
            "|QVTOK|${Maintainer}|QVTOK|${db:Status-Abbrev}\n"};
}

std::vector<std::string> RpmQueryArguments(const std::string &databaseDirectory)
{
    return {"--dbpath",
            databaseDirectory,
            "--queryformat",
            "%{NAME}|QVTOK|%{EPOCH}|QVTOK|%{VERSION}|QVTOK|%{RELEASE}|QVTOK|%{ARCH}|QVTOK|%{SOURCERPM}|QVTOK|%{VENDOR}"
            "|QVTOK|%{INSTALLTIME}|QVTOK|%{SIGPGP:pgpsig}|QVTOK|%{SIGGPG:pgpsig}\n",
            "--query",
            "--all"};
}

std::unique_ptr<PackageProvider> CreateDpkgPackageProvider(ISandboxRulesSource *rules, PackageProviderSetup setup)
{
    return std::make_unique<ToolProvider>(ToolKind::Dpkg, rules, std::move(setup));
}

std::unique_ptr<PackageProvider> CreateRpmPackageProvider(ISandboxRulesSource *rules, PackageProviderSetup setup)
{
    return std::make_unique<ToolProvider>(ToolKind::Rpm, rules, std::move(setup));
}

} // namespace VCI
