#pragma once
// Sends the process's trace log to a temporary file for one test so that the
// lines a call writes can be checked. The level is raised to verbose.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>

#include "runtime/base/trace.h"

namespace qv::testing {

class TraceCapture {
public:
    explicit TraceCapture(LONG level = TRACE_LEVEL_VERBOSE)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qvtrace.XXXXXX").string();
        int fd = mkstemp(pattern.data());
        if (fd < 0) {
            std::abort();
        }
        close(fd);
        m_Path = pattern;
        m_OldLevel = QvSetTraceLevel(level);
        InitializeTraceLog(m_Path.c_str(), nullptr);
    }
    ~TraceCapture()
    {
        CloseTraceLog();
        QvSetTraceLevel(m_OldLevel);
        unlink(m_Path.c_str());
    }
    TraceCapture(const TraceCapture &) = delete;
    TraceCapture &operator=(const TraceCapture &) = delete;

    std::string Text() const
    {
        std::ifstream in(m_Path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    // Text() with each line's leading time stamp removed, for comparing what
    // two calls traced (they may fall either side of a second's turn).
    std::string Messages() const
    {
        static const std::regex stamp(R"(^[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4} )");
        std::istringstream lines(Text());
        std::string out;
        for (std::string line; std::getline(lines, line);) {
            out += std::regex_replace(line, stamp, "", std::regex_constants::format_first_only) + "\n";
        }
        return out;
    }
    bool Contains(std::string_view needle) const { return Text().find(needle) != std::string::npos; }
    void Clear() const { truncate(m_Path.c_str(), 0); }
    const std::string &Path() const { return m_Path; }

private:
    std::string m_Path;
    LONG m_OldLevel;
};

} // namespace qv::testing
