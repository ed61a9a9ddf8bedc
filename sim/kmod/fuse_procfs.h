#pragma once
// A stand-in for the kernel modules' procfs files, served through FUSE
// (/dev/fuse, root) in a folder that the back end is pointed at instead of
// "/proc". Every file is direct I/O, so each read and write of the back end
// reaches the stand-in whole, as on procfs:
//   sarnel_lsm_serviceable/bridge/qvevent   each write is kept as one frame
//   sarnel_lsm_serviceable/cpp              writes kept
//   sarnel_lsm_pinned_18909/enable          reads the state; "1" enables
//                                           ('3'), "0" runs down ('0')
//   sarnel_nf_netcontain/networkcontained   one state character
//   sarnel_nf_netcontain/rules              a write replaces the table; a
//                                           read too small for it gives the
//                                           8-byte header alone, any other
//                                           read the whole table
//   modules                                 the kernel's module list, as set
//   sarnel_lsm_pinned_<build>/enable        other builds' pinned modules, as
//                                           added; as this build's
// Reads of the modules' files ignore the offset, as those files do; the
// module list honours it.

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/types.h"

struct fuse;

namespace qv::sim {

class FuseProcfs {
public:
    FuseProcfs() = default;
    ~FuseProcfs() { Unmount(); }
    FuseProcfs(const FuseProcfs &) = delete;
    FuseProcfs &operator=(const FuseProcfs &) = delete;

    // Mounts on the (existing, empty) folder; false with the reason in Error.
    bool Mount(const std::string &folder);
    void Unmount();
    const std::string &Error() const { return m_Error; }

    // Another build's pinned module ("sarnel_lsm_pinned_<build>") with its
    // enable file in the given state.
    void AddPinnedModule(const std::string &name, const std::string &state);
    // The content of a file (relative path, as in the list above).
    void Set(const std::string &file, const std::string &content);
    std::string Get(const std::string &file);
    // Every write the file received, in order.
    std::vector<std::string> Writes(const std::string &file);
    // Reads the rules file received, with their sizes.
    std::vector<size_t> RulesReads();

    // The operations, called by the FUSE thread.
    int GetAttr(const char *path, struct stat *attributes);
    bool IsFile(const std::string &path);
    // The names in a folder; false when the path is no folder.
    bool List(const std::string &folder, std::vector<std::string> *names);
    int Read(const char *path, char *buffer, size_t size, off_t offset);
    int Write(const char *path, const char *buffer, size_t size);

private:
    std::vector<std::string> Files();
    bool IsFolder(const std::string &path);

    std::mutex m_Lock;
    std::vector<std::string> m_ExtraFiles;
    std::map<std::string, std::string> m_Files;
    std::map<std::string, std::vector<std::string>> m_Writes;
    std::vector<size_t> m_RulesReads;
    struct fuse *m_Fuse = nullptr;
    std::thread m_Loop;
    std::string m_Folder;
    std::string m_Error;
};

} // namespace qv::sim
