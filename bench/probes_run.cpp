// The host-reading probes for probes_compare.sh, each beside the tool that
// reports the same facts, alternated in one run (median of the rounds):
//   probes_run process ROUNDS TAG  the process probe (paged by its lower
//                                  bound, 1000 items a page) beside
//                                  `ps -eo pid,ppid,args`; processes whose
//                                  command line starts with TAG are counted
//                                  on both sides and must agree
//   probes_run partitions ROUNDS   the partition probe over every mount
//                                  beside `findmnt -rn`; counts must agree
//   probes_run sysctl ROUNDS       a walk of /proc/sys and the kernel
//                                  parameter probe on each name beside
//                                  `sysctl -a --deprecated`; parameters
//                                  with a value must agree
// Exit 1 when a pair of counts differs.

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "inventory/collectors/mount_table_probe.h"
#include "inventory/collectors/process_probe.h"
#include "inventory/collectors/sysctl_probes.h"
#include "inventory/interpreter/interpreter.h"
#include "runtime/base/trace.h"
#include "sim/content/regex_compiler.h"

extern char **environ;

namespace {

using namespace VCI;

double Now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The tool's standard output (its errors go to /dev/null).
std::string RunTool(const std::vector<std::string> &arguments)
{
    int out[2];
    if (pipe(out) != 0) {
        perror("pipe");
        exit(2);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char *> argv;
    for (const std::string &a : arguments) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        perror(argv[0]);
        exit(2);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buffer[65536];
    ssize_t n = 0;
    while ((n = read(out[0], buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return text;
}

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end;
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

ByteVector AnyText()
{
    qvsim::RegexBlobOptions options;
    options.Alphabet = qvsim::RegexAlphabet::Utf16Units;
    options.AnyMatch = true;
    std::vector<uint8_t> blob;
    qvsim::RegexBlobReport report;
    std::string error;
    if (!qvsim::CompileRegexBlob({""}, options, &blob, &report, &error)) {
        fprintf(stderr, "pattern: %s\n", error.c_str());
        exit(2);
    }
    ByteVector out = MakeByteVector();
    out.assign(blob.begin(), blob.end());
    return out;
}

// One probe run outside a ruleset: its caches, the object it stored.
struct Run {
    InterpreterCore Core{VCI_FEATURE_LEVEL, 0};
    InstructionRecord Record{};
    const Object *Collect(IProbe &probe)
    {
        probe.SetInstruction(&Record);
        probe.Collect(1, Core.m_Context);
        probe.SetInstruction(nullptr);
        return Core.m_Context.FindObject(1);
    }
};

struct Counts {
    size_t All = 0;
    size_t Selected = 0;
    bool operator!=(const Counts &o) const { return Selected != o.Selected; }
};

// The probe's side counts as it runs; the tool's output is counted after
// its time is taken.
int Pair(const char *what, int rounds, const std::function<Counts()> &ours, const std::vector<std::string> &tool,
         const std::function<Counts(const std::string &)> &count)
{
    std::vector<double> oursTimes, theirTimes;
    Counts a;
    std::string output;
    for (int round = 0; round < rounds; ++round) {
        double start = Now();
        output = RunTool(tool);
        theirTimes.push_back(Now() - start);
        start = Now();
        a = ours();
        oursTimes.push_back(Now() - start);
    }
    const Counts b = count(output);
    std::string name;
    for (const std::string &word : tool) {
        name += (name.empty() ? "" : " ") + word;
    }
    const double mine = Median(oursTimes);
    const double reference = Median(theirTimes);
    printf("%s: probe %.2f ms (%zu items, %zu compared) / %s %.2f ms (%zu, %zu compared): ratio %.2fx (goal <= 1x)\n",
           what, mine * 1e3, a.All, a.Selected, name.c_str(), reference * 1e3, b.All, b.Selected, mine / reference);
    if (a != b) {
        fprintf(stderr, "%s: counts differ (%zu beside %zu)\n", what, a.Selected, b.Selected);
        return 1;
    }
    return 0;
}

// findmnt's \xNN escapes decoded.
std::string DecodeHexEscapes(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            out.push_back(static_cast<char>(strtol(text.substr(i + 2, 2).c_str(), nullptr, 16)));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

int Processes(int rounds, const std::string &tag)
{
    const auto ours = [&] {
        Counts counts;
        LONG lower = -1;
        for (;;) {
            Run run;
            std::unique_ptr<IProbe> probe = CreateProcessProbe(run.Core.m_Log, false);
            probe->SetIntegerParameter(1, lower);
            const Object *object = run.Collect(*probe);
            if (object == nullptr) {
                break;
            }
            for (size_t i = 0; i < object->GetCount(); ++i) {
                const ProcessItem &item = std::get<ProcessItem>(object->Item(i));
                ++counts.All;
                if (item.CommandLine && item.CommandLine->size() >= tag.size() &&
                    std::equal(tag.begin(), tag.end(), item.CommandLine->begin())) {
                    ++counts.Selected;
                }
                lower = std::max(lower, item.Pid.value_or(lower));
            }
            if (object->GetCount() < 1000) {
                break;
            }
        }
        return counts;
    };
    const auto count = [&](const std::string &output) {
        Counts counts;
        const std::vector<std::string> lines = Lines(output);
        for (size_t i = 1; i < lines.size(); ++i) {
            ++counts.All;
            // pid and ppid, then the arguments.
            size_t at = lines[i].find_first_not_of(' ');
            for (int field = 0; field < 2 && at != std::string::npos; ++field) {
                at = lines[i].find(' ', at);
                at = at == std::string::npos ? at : lines[i].find_first_not_of(' ', at);
            }
            if (at != std::string::npos && lines[i].compare(at, tag.size(), tag) == 0) {
                ++counts.Selected;
            }
        }
        return counts;
    };
    return Pair("process", rounds, ours, {"ps", "-eo", "pid,ppid,args"}, count);
}

int Partitions(int rounds)
{
    const ByteVector any = AnyText();
    const auto ours = [&] {
        Run run;
        std::unique_ptr<IProbe> probe = CreatePartitionProbe(run.Core.m_Log);
        probe->SetListParameter(0, any);
        const Object *object = run.Collect(*probe);
        Counts counts;
        counts.All = counts.Selected = object == nullptr ? 0 : object->GetCount();
        return counts;
    };
    // The probe keeps only the mounts that answer statvfs.
    const auto count = [](const std::string &output) {
        Counts counts;
        for (const std::string &line : Lines(output)) {
            ++counts.All;
            struct statvfs64 stats {};
            if (statvfs64(DecodeHexEscapes(line.substr(0, line.find(' '))).c_str(), &stats) == 0) {
                ++counts.Selected;
            }
        }
        return counts;
    };
    return Pair("partitions", rounds, ours, {"findmnt", "-rn"}, count);
}

// The dotted names of the parameter files, as sysctl writes them (a dot
// inside a folder's name becomes a slash).
void WalkParameters(int folderFd, const std::string &prefix, std::vector<std::string> &names)
{
    DIR *folder = fdopendir(folderFd);
    if (folder == nullptr) {
        close(folderFd);
        return;
    }
    while (const dirent *entry = readdir(folder)) {
        if (entry->d_name[0] == '.' && (entry->d_name[1] == 0 || (entry->d_name[1] == '.' && entry->d_name[2] == 0))) {
            continue;
        }
        std::string component = entry->d_name;
        std::replace(component.begin(), component.end(), '.', '/');
        const std::string name = prefix.empty() ? component : prefix + "." + component;
        if (entry->d_type == DT_DIR) {
            const int child = openat(dirfd(folder), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (child >= 0) {
                WalkParameters(child, name, names);
            }
        } else if (entry->d_type == DT_REG) {
            names.push_back(name);
        }
    }
    closedir(folder);
}

int Parameters(int rounds)
{
    const auto ours = [&] {
        std::vector<std::string> names;
        WalkParameters(open("/proc/sys", O_RDONLY | O_DIRECTORY | O_CLOEXEC), "", names);
        Counts counts;
        Run run;
        for (const std::string &name : names) {
            std::unique_ptr<IProbe> probe = CreateSysctlProbe(run.Core.m_Log);
            probe->SetStringParameter(0, VciWString(std::u16string(name.begin(), name.end())));
            const Object *object = run.Collect(*probe);
            ++counts.All;
            if (object != nullptr && object->GetCount() == 1) {
                const OptStrings &value = std::get<SysctlItem>(object->Item(0)).Value;
                if (value &&
                    std::any_of(value->begin(), value->end(), [](const VciWString &l) { return !l.empty(); })) {
                    ++counts.Selected;
                }
            }
            run.Core.m_Context.StoreObject(1, Object()); // the next name starts afresh
        }
        return counts;
    };
    // Parameters that read as empty (write-only, refused, or empty) are
    // left out on both sides.
    const auto count = [](const std::string &output) {
        Counts counts;
        std::set<std::string> named, withValue;
        for (const std::string &line : Lines(output)) {
            const size_t equals = line.find(" = ");
            if (equals == std::string::npos) {
                continue;
            }
            const std::string name = line.substr(0, equals);
            named.insert(name);
            if (equals + 3 < line.size()) {
                withValue.insert(name);
            }
        }
        counts.All = named.size();
        counts.Selected = withValue.size();
        return counts;
    };
    return Pair("sysctl", rounds, ours, {"sysctl", "-a", "--deprecated"}, count);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s process ROUNDS TAG | partitions ROUNDS | sysctl ROUNDS\n", argv[0]);
        return 2;
    }
    // The figures are of the reading, not of the trace.
    QvSetTraceLevel(static_cast<LONG>(TRACE_LEVEL_CRITICAL));
    const std::string what = argv[1];
    const int rounds = std::max(1, atoi(argv[2]));
    if (what == "process" && argc > 3) {
        return Processes(rounds, argv[3]);
    }
    if (what == "partitions") {
        return Partitions(rounds);
    }
    if (what == "sysctl") {
        return Parameters(rounds);
    }
    fprintf(stderr, "unknown figure %s\n", what.c_str());
    return 2;
}
