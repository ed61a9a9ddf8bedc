#pragma once
// A copy of the stand-in tool under an engine tool's name, with its recorded
// replies and the log of its runs.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Where the stand-in tools go: the client refuses tools below folders others
// may write, and a build tree may itself lie below one (a clone in /tmp), so
// /run (root's, 0755) is taken when it is closed, else the build tree.
inline fs::path FakeToolRoot()
{
    struct stat st = {};
    if (stat("/run", &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        return "/run";
    }
    return QV_TEST_TOOL_ROOT;
}

// A stand-in engine tool in a root-owned folder.
class FakeTool {
public:
    explicit FakeTool(const std::string &name)
    {
        m_Dir = FakeToolRoot() / ("qv-" + name + "." + std::to_string(getpid()) + "." + std::to_string(++s_Count));
        fs::remove_all(m_Dir);
        fs::create_directories(m_Dir);
        fs::permissions(m_Dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
        m_Path = (m_Dir / name).string();
        fs::copy_file(QV_FAKE_ENGINE_CLI, m_Path);
        chmod(m_Path.c_str(), 0755);
        m_Candidates[0] = m_Path.c_str();
        // Rootless runs log too.
        std::ofstream(m_Path + ".log").flush();
        chmod((m_Path + ".log").c_str(), 0666);
    }
    ~FakeTool() { fs::remove_all(m_Dir); }
    void Reply(const std::string &words, const std::string &text)
    {
        const std::string file = (m_Dir / ("reply" + std::to_string(++m_Replies))).string();
        std::ofstream(file) << text;
        std::ofstream(m_Path + ".replies", std::ios::app) << words << "\t" << file << "\n";
    }
    std::string Log() const
    {
        std::ifstream in(m_Path + ".log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    const char *const *Candidates() const { return m_Candidates; }

private:
    static inline int s_Count = 0;
    fs::path m_Dir;
    std::string m_Path;
    int m_Replies = 0;
    const char *m_Candidates[2] = {nullptr, nullptr};
};

} // namespace
