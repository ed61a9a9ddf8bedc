#pragma once
// The package databases a host can have (dpkg and rpm): whether a database
// and its query tool exist, what to watch for changes, and one sandboxed run
// of the tool whose lines become records.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "inventory/collectors/cmdline_executor.h"
#include "inventory/packages/package_records.h"

namespace VCI {

// A tool run is bounded by ten minutes overall and of silence, beside the
// enumeration's cancel event.
inline constexpr ExecutorLimits PACKAGE_TOOL_LIMITS{600000, 600};

// What a provider declares to be watched; the engine keeps the paths.
class WatchRegistration {
public:
    virtual NTSTATUS AddFileWatch(const std::string &path) = 0;
    virtual NTSTATUS AddDirectoryWatch(const std::string &path) = 0;

protected:
    ~WatchRegistration() = default;
};

// One record after another; a failure ends the run with that status.
using PackageRecordSink = std::function<NTSTATUS(EiaEntry &&record)>;

class PackageIterator {
public:
    virtual ~PackageIterator() = default;
    // Fetches the sandbox of the tool; the tool does not run without one.
    virtual NTSTATUS Start() = 0;
    // Runs the tool once, handing each record to the sink, until the tool
    // ends, the sink refuses, the cancel descriptor becomes readable or the
    // time limit passes. STATUS_EIA_COMPLETE when every line was read and the
    // tool exited with 0; the exit code (or signal) and completion status of
    // the tool are written once it ended.
    virtual NTSTATUS Run(const PackageRecordSink &sink, int cancelFd, int *exitCode, NTSTATUS *completionStatus) = 0;
};

class PackageProvider {
public:
    virtual ~PackageProvider() = default;
    virtual ULONG GetId() const = 0;
    virtual NTSTATUS IsAvailable() = 0;
    virtual NTSTATUS Subscribe(WatchRegistration &registration) = 0;
    virtual NTSTATUS CreateIterator(std::unique_ptr<PackageIterator> &iterator) = 0;
};

// Where a provider finds its database and tool; the defaults are the host's.
struct PackageProviderSetup {
    std::string DatabaseDirectory;
    std::vector<std::string> ToolCandidates;
    ExecutorLimits Limits = PACKAGE_TOOL_LIMITS;
};

PackageProviderSetup DefaultDpkgSetup();
PackageProviderSetup DefaultRpmSetup();

// The rules source must outlive the provider and its iterators.
std::unique_ptr<PackageProvider> CreateDpkgPackageProvider(ISandboxRulesSource *rules,
                                                           PackageProviderSetup setup = DefaultDpkgSetup());
std::unique_ptr<PackageProvider> CreateRpmPackageProvider(ISandboxRulesSource *rules,
                                                          PackageProviderSetup setup = DefaultRpmSetup());

// The argument vectors after the tool path.
std::vector<std::string> DpkgQueryArguments(const std::string &adminDirectory);
std::vector<std::string> RpmQueryArguments(const std::string &databaseDirectory);

} // namespace VCI
