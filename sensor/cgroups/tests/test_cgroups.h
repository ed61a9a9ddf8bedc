#pragma once
// Cgroups a test creates for itself: one directory in every hierarchy the
// sensor's cgroup module uses (and cpuacct's, where v1 keeps the CPU usage),
// below the test process's own cgroup there, removed with everything below
// it when the object goes.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sensor/cgroups/sensor_cgroup.h"

namespace qv::testing {

inline std::string ReadText(const std::filesystem::path &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class TestCgroups {
public:
    TestCgroups()
    {
        static int counter = 0;
        const std::string name = "qvtest-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        const struct {
            const char *Controller;
        } kinds[] = {{nullptr}, {"cpu"}, {"memory"}, {"cpuacct"}};
        std::set<int> seen;
        for (const auto &kind : kinds) {
            const int hierarchy = kind.Controller == nullptr ? 0 : GetControllerHierarchyId(kind.Controller);
            if (hierarchy < 0 || (kind.Controller != nullptr && hierarchy == 0) || !seen.insert(hierarchy).second) {
                continue;
            }
            const int mount = OpenCgroup2Mount(hierarchy, kind.Controller);
            if (mount < 0) {
                continue;
            }
            const std::string root = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(mount)).string();
            close(mount);
            char own[4096];
            if (GetOwnCgroupPath(hierarchy, own, sizeof(own)) < 0) {
                continue;
            }
            const std::filesystem::path dir = std::filesystem::path(root) / (std::string(own) + "/" + name);
            if (mkdir(dir.c_str(), 0700) != 0) {
                m_Error = "mkdir " + dir.string() + ": " + strerror(errno);
                return;
            }
            m_Dirs.push_back(dir);
        }
        m_Name = name;
    }
    ~TestCgroups()
    {
        // Deepest first.
        for (const std::filesystem::path &dir : m_Dirs) {
            std::vector<std::filesystem::path> all;
            std::error_code ec;
            for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); it != std::filesystem::recursive_directory_iterator();
                 it.increment(ec)) {
                if (it->is_directory(ec)) {
                    all.push_back(it->path());
                }
            }
            std::sort(all.begin(), all.end(), [](const std::filesystem::path &a, const std::filesystem::path &b) {
                return a.string().size() > b.string().size();
            });
            for (const std::filesystem::path &sub : all) {
                rmdir(sub.c_str());
            }
            rmdir(dir.c_str());
        }
    }
    bool Ready() const { return m_Error.empty() && !m_Dirs.empty(); }
    const std::string &Error() const { return m_Error; }
    const std::vector<std::filesystem::path> &Dirs() const { return m_Dirs; }

    // Places a process in every test cgroup.
    bool Place(pid_t pid, const char *sub = nullptr) const
    {
        for (const std::filesystem::path &dir : m_Dirs) {
            const std::filesystem::path target = sub != nullptr ? dir / sub : dir;
            std::ofstream procs(target / "cgroup.procs");
            procs << pid << "\n";
            procs.flush();
            if (!procs) {
                return false;
            }
        }
        return true;
    }
    // Whether pid is listed in <dir>/<sub>/cgroup.procs of every hierarchy.
    bool Holds(pid_t pid, const std::string &sub) const
    {
        for (const std::filesystem::path &dir : m_Dirs) {
            const std::filesystem::path file = (sub.empty() ? dir : dir / sub) / "cgroup.procs";
            if (!std::filesystem::exists(file)) {
                continue; // cpuacct's own hierarchy is not one the module moves in
            }
            const std::string procs = ReadText(file);
            if (("\n" + procs).find("\n" + std::to_string(pid) + "\n") == std::string::npos) {
                return false;
            }
        }
        return true;
    }

private:
    std::string m_Name;
    std::string m_Error;
    std::vector<std::filesystem::path> m_Dirs;
};

} // namespace qv::testing
