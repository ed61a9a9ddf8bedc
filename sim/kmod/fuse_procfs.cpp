#define FUSE_USE_VERSION 31
#include "sim/kmod/fuse_procfs.h"

#include <algorithm>

#include <fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <set>

namespace qv::sim {

namespace {

const char *const kFiles[] = {
    "sarnel_lsm_serviceable/bridge/qvevent", "sarnel_lsm_serviceable/cpp", "sarnel_lsm_pinned_18909/enable",
    "sarnel_nf_netcontain/networkcontained", "sarnel_nf_netcontain/rules", "modules",
};
constexpr char kRules[] = "sarnel_nf_netcontain/rules";

// Every pinned module's enable file, this build's and those added.
bool IsEnableFile(const std::string &path)
{
    const std::string suffix = "/enable";
    return path.rfind("sarnel_lsm_pinned", 0) == 0 && path.size() > suffix.size() &&
           path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}
constexpr char kModules[] = "modules";

FuseProcfs *Self() { return static_cast<FuseProcfs *>(fuse_get_context()->private_data); }
std::string Relative(const char *path) { return path[0] == '/' ? std::string(path + 1) : std::string(path); }

int OpGetAttr(const char *path, struct stat *attributes, fuse_file_info *) { return Self()->GetAttr(path, attributes); }

int OpReadDir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t, fuse_file_info *, fuse_readdir_flags)
{
    std::vector<std::string> names;
    if (!Self()->List(Relative(path), &names)) {
        return -ENOTDIR;
    }
    fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const std::string &name : names) {
        fill(buffer, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    return 0;
}

int OpOpen(const char *path, fuse_file_info *info)
{
    if (!Self()->IsFile(Relative(path))) {
        return -ENOENT;
    }
    info->direct_io = 1;
    return 0;
}

int OpTruncate(const char *, off_t, fuse_file_info *) { return 0; }
int OpRead(const char *path, char *buffer, size_t size, off_t offset, fuse_file_info *)
{
    return Self()->Read(path, buffer, size, offset);
}
int OpWrite(const char *path, const char *buffer, size_t size, off_t, fuse_file_info *)
{
    return Self()->Write(path, buffer, size);
}

} // namespace

std::vector<std::string> FuseProcfs::Files()
{
    std::vector<std::string> files(std::begin(kFiles), std::end(kFiles));
    std::lock_guard<std::mutex> hold(m_Lock);
    files.insert(files.end(), m_ExtraFiles.begin(), m_ExtraFiles.end());
    return files;
}

bool FuseProcfs::IsFolder(const std::string &path)
{
    if (path.empty()) {
        return true;
    }
    for (const std::string &name : Files()) {
        if (name.size() > path.size() && name.compare(0, path.size(), path) == 0 && name[path.size()] == '/') {
            return true;
        }
    }
    return false;
}

bool FuseProcfs::IsFile(const std::string &path)
{
    for (const std::string &name : Files()) {
        if (path == name) {
            return true;
        }
    }
    return false;
}

bool FuseProcfs::List(const std::string &folder, std::vector<std::string> *names)
{
    if (!IsFolder(folder)) {
        return false;
    }
    std::set<std::string> found;
    const std::string prefix = folder.empty() ? "" : folder + "/";
    for (const std::string &name : Files()) {
        if (name.compare(0, prefix.size(), prefix) == 0) {
            const std::string rest = name.substr(prefix.size());
            found.insert(rest.substr(0, rest.find('/')));
        }
    }
    names->assign(found.begin(), found.end());
    return true;
}

int FuseProcfs::GetAttr(const char *path, struct stat *attributes)
{
    memset(attributes, 0, sizeof(*attributes));
    const std::string relative = Relative(path);
    if (IsFolder(relative)) {
        attributes->st_mode = S_IFDIR | 0755;
        attributes->st_nlink = 2;
        return 0;
    }
    if (!IsFile(relative)) {
        return -ENOENT;
    }
    // procfs files report no size; reads go through direct I/O.
    attributes->st_mode = S_IFREG | 0644;
    attributes->st_nlink = 1;
    attributes->st_size = 0;
    return 0;
}

int FuseProcfs::Read(const char *path, char *buffer, size_t size, off_t offset)
{
    const std::string relative = Relative(path);
    std::lock_guard<std::mutex> hold(m_Lock);
    const std::string &whole = m_Files[relative];
    // The module list is read to its end like any file; the modules' own
    // files answer every read from the start.
    const size_t from = relative == kModules && offset > 0 ? std::min(static_cast<size_t>(offset), whole.size())
                                                           : size_t{0};
    const std::string content = whole.substr(from);
    size_t length = content.size() < size ? content.size() : size;
    if (relative == kRules) {
        m_RulesReads.push_back(size);
        // Too small for the table: the header alone.
        if (size < content.size()) {
            length = content.size() < 8 ? content.size() : 8;
        }
    }
    memcpy(buffer, content.data(), length);
    return static_cast<int>(length);
}

int FuseProcfs::Write(const char *path, const char *buffer, size_t size)
{
    const std::string relative = Relative(path);
    std::lock_guard<std::mutex> hold(m_Lock);
    const std::string written(buffer, size);
    m_Writes[relative].push_back(written);
    if (IsEnableFile(relative)) {
        // "1" enables, "0" returns once the module ran down.
        m_Files[relative] = written.empty() || written[0] == '0' ? "0" : "3";
    } else if (relative == "sarnel_nf_netcontain/networkcontained") {
        m_Files[relative] = written.substr(0, 1);
    } else if (relative == kRules) {
        m_Files[relative] = written;
    }
    return static_cast<int>(size);
}

bool FuseProcfs::Mount(const std::string &folder)
{
    static const fuse_operations ops = [] {
        fuse_operations table{};
        table.getattr = OpGetAttr;
        table.readdir = OpReadDir;
        table.open = OpOpen;
        table.truncate = OpTruncate;
        table.read = OpRead;
        table.write = OpWrite;
        return table;
    }();
    char program[] = "sarnel-fuse-procfs";
    char *argv[] = {program, nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    m_Fuse = fuse_new(&args, &ops, sizeof(ops), this);
    fuse_opt_free_args(&args);
    if (m_Fuse == nullptr) {
        m_Error = "fuse_new failed";
        return false;
    }
    if (fuse_mount(m_Fuse, folder.c_str()) != 0) {
        m_Error = "fuse_mount failed on " + folder;
        fuse_destroy(m_Fuse);
        m_Fuse = nullptr;
        return false;
    }
    m_Folder = folder;
    m_Loop = std::thread([this] { fuse_loop(m_Fuse); });
    return true;
}

void FuseProcfs::Unmount()
{
    if (m_Fuse == nullptr) {
        return;
    }
    // Unmounting ends the connection, which ends the loop's read; libfuse
    // closes its device descriptor only after the loop thread is gone.
    fuse_exit(m_Fuse);
    (void)umount2(m_Folder.c_str(), MNT_DETACH);
    if (m_Loop.joinable()) {
        m_Loop.join();
    }
    fuse_unmount(m_Fuse);
    fuse_destroy(m_Fuse);
    m_Fuse = nullptr;
}

void FuseProcfs::AddPinnedModule(const std::string &name, const std::string &state)
{
    std::lock_guard<std::mutex> hold(m_Lock);
    const std::string file = name + "/enable";
    m_ExtraFiles.push_back(file);
    m_Files[file] = state;
}

void FuseProcfs::Set(const std::string &file, const std::string &content)
{
    std::lock_guard<std::mutex> hold(m_Lock);
    m_Files[file] = content;
}

std::string FuseProcfs::Get(const std::string &file)
{
    std::lock_guard<std::mutex> hold(m_Lock);
    return m_Files[file];
}

std::vector<std::string> FuseProcfs::Writes(const std::string &file)
{
    std::lock_guard<std::mutex> hold(m_Lock);
    return m_Writes[file];
}

std::vector<size_t> FuseProcfs::RulesReads()
{
    std::lock_guard<std::mutex> hold(m_Lock);
    return m_RulesReads;
}

} // namespace qv::sim
