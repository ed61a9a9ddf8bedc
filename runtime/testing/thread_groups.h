// Thread-group counts from /proc, for tests that hold a kernel walk of the
// tasks against them. Other tests start and reap processes while a walk runs,
// so a count is checked against a window: the /proc counts taken before and
// after the walk, widened by the churn one can expect of a busy test run.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <sstream>
#include <string>

namespace qv::testing {

// The thread groups /proc shows now (kernel threads included); 0 without /proc.
inline size_t CountProcThreadGroups()
{
    size_t count = 0;
    DIR *dir = opendir("/proc");
    if (dir == nullptr) {
        return 0;
    }
    while (dirent *entry = readdir(dir)) {
        const char *name = entry->d_name;
        if (*name != '\0' && strspn(name, "0123456789") == strlen(name)) {
            ++count;
        }
    }
    closedir(dir);
    return count;
}

class ThreadGroupWindow {
public:
    // Takes the first count; the second is taken by Close, after the walk.
    ThreadGroupWindow() : m_Before(CountProcThreadGroups()), m_After(m_Before) {}

    void Close() { m_After = CountProcThreadGroups(); }

    // Whether a walk's count fits: the task iterator skips pid 1, and a few
    // processes, or a tenth more on a loaded machine, come and go meanwhile.
    bool Holds(size_t count) const
    {
        const size_t low = std::min(m_Before, m_After);
        const size_t high = std::max(m_Before, m_After);
        const size_t slack = 5 + high / 10;
        return count + slack >= low && count <= high + slack;
    }

    std::string Describe(size_t count) const
    {
        std::ostringstream text;
        text << "walk counted " << count << "; /proc had " << m_Before << " before and " << m_After << " after";
        return text.str();
    }

private:
    size_t m_Before;
    size_t m_After;
};

} // namespace qv::testing
