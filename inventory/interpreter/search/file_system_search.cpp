#define QV_TRACE_FACILITY 3
#include "inventory/interpreter/search/file_system_search.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <utility>

#include "inventory/interpreter/ruleset_reader.h"
#include "inventory/interpreter/vci_exception.h"
#include "runtime/base/trace.h"

namespace VCI {

struct FileSystemSearch::WalkStep {
    USHORT Kind;
    const ByteVector *Pattern; // none: every folder
    const std::map<USHORT, ULONG> *Ext;
    int StartFd;
    std::string StartNarrow;
    std::vector<std::pair<dev_t, ino_t>> OnPath;
};

FileSystemSearch::FileSystemSearch(LogStream *log, const SearchRoot &root)
    : m_Stack(PoolTagAllocator<SearchLevel>(QV_TAG_VCI_VECTOR)), m_Log(log), m_Root(root)
{
    m_Parameters = m_Defaults;
}

void FileSystemSearch::Reset()
{
    m_Base = SearchLevel();
    m_Stack.clear();
    m_Pending = SearchLevel();
    m_Parameters = m_Defaults;
    m_Started = false;
}

SearchLevel &FileSystemSearch::CurrentLevel() { return m_Stack.empty() ? m_Base : m_Stack.back(); }
const SearchLevel &FileSystemSearch::Current() const { return m_Stack.empty() ? m_Base : m_Stack.back(); }

Object FileSystemSearch::Collect()
{
    const SearchLevel &level = Current();
    Object object;
    object.SetType(1);
    object.Reserve(level.Items.size());
    object.Resize(level.Items.size());
    size_t i = 0;
    for (const FileSystemItem &item : level.Items) {
        object.Item(i++) = item;
    }
    object.SetStatus(level.Complete);
    return object;
}

void FileSystemSearch::SetIntegerParameter(USHORT id, ULONG value)
{
    if (m_Started) {
        ThrowVciException(3);
    }
    if (id != 0) {
        ThrowVciException(4);
    }
    if (!NT_SUCCESS(CheckWindowsView(value))) {
        ThrowVciException(5);
    }
    m_Parameters[0] = value;
}

void FileSystemSearch::PushLevel()
{
    if (m_Stack.size() >= kMaxStack) {
        ThrowVciException(1);
    }
    SearchLevel copy = CurrentLevel();
    m_Stack.push_back(std::move(copy));
    m_Started = true;
}

void FileSystemSearch::PopLevel()
{
    if (m_Stack.empty()) {
        ThrowVciException(2);
    }
    m_Stack.pop_back();
    m_Started = true;
}

void FileSystemSearch::SetOptionParameter(USHORT, UCHAR) { ThrowVciException(19); }

void FileSystemSearch::CheckKind(USHORT kind) const
{
    if (m_Accepted.count(kind) == 0) {
        ThrowVciException(18);
    }
}

void FileSystemSearch::Begin(USHORT kind, UCHAR inputComplete)
{
    const SearchLevel &current = CurrentLevel();
    switch (current.Kind) {
    case FILE_SYSTEM_ITEM_FILE:
        ThrowVciException(3);
    case 0:
    case FILE_SYSTEM_ITEM_FOLDER:
        if (kind != FILE_SYSTEM_ITEM_FOLDER && kind != FILE_SYSTEM_ITEM_FILE) {
            ThrowVciException(3);
        }
        break;
    case SEARCH_LEVEL_KIND_NONE:
        if (kind > 2) {
            ThrowVciException(3);
        }
        break;
    default:
        ThrowVciException(18);
    }
    m_Pending = SearchLevel();
    m_Pending.Kind = kind;
    m_Pending.Complete = current.Complete == 1 && inputComplete == 1 ? 1 : 0;
}

void FileSystemSearch::Add(FileSystemItem &&item)
{
    if (m_Pending.Items.size() < kMaxItems) {
        m_Pending.Items.insert(std::move(item));
    } else if (m_Pending.Items.count(item) == 0) {
        m_Pending.Complete = 0;
    }
}

bool FileSystemSearch::StopEarly() const { return m_Pending.Items.size() > kMaxItems - 1 && m_Pending.Complete == 0; }

void FileSystemSearch::Commit()
{
    SearchLevel &current = CurrentLevel();
    current.Items = std::move(m_Pending.Items);
    current.Kind = m_Pending.Kind;
    current.Complete = m_Pending.Complete;
    m_Pending = SearchLevel();
    m_Started = true;
}

bool FileSystemSearch::IsFolderAt(const FileSystemItem &item)
{
    std::optional<std::string> narrow = WideToUtf8(item.Path.Text);
    int error = EILSEQ;
    struct stat status {};
    if (narrow) {
        error = m_Root.Stat(*narrow, &status);
    }
    if (error == 0) {
        return S_ISDIR(status.st_mode);
    }
    if (error != ENOENT && error != ENOTDIR) {
        QV_TRACE(TRACE_LEVEL_WARNING, "[VCI] Directory::Directory (error=%s)",
                 std::generic_category().message(error).c_str());
        LogPathError(static_cast<ULONG>(error), item, VCI_FUNC_STATUS_CHECK);
    }
    return false;
}

bool FileSystemSearch::Keeps(const FileSystemItem &item)
{
    return item.Type == FILE_SYSTEM_ITEM_FOLDER ? IsFolderAt(item) : FileExists(item, *this, m_Root);
}

void FileSystemSearch::SearchByName(USHORT kind, const VciWString &name)
{
    CheckKind(kind);
    Begin(kind, 1);
    VciWString scratch;
    const VciWString &normal = GetNormalPath(name, scratch);
    const SearchLevel &current = CurrentLevel();
    if (current.Kind == SEARCH_LEVEL_KIND_NONE) {
        FileSystemItem candidate;
        candidate.Type = kind;
        candidate.Path.Text = normal;
        candidate.Ext = m_Parameters;
        if (Keeps(candidate)) {
            Add(std::move(candidate));
        }
    } else {
        for (const FileSystemItem &folder : current.Items) {
            if (StopEarly()) {
                break;
            }
            FileSystemItem candidate;
            candidate.Type = kind;
            candidate.Path.Text = folder.Path.Text;
            JoinPath(candidate.Path.Text, normal);
            candidate.Ext = folder.Ext;
            if (Keeps(candidate)) {
                Add(std::move(candidate));
            }
        }
    }
    Commit();
}

void FileSystemSearch::SearchByVariable(USHORT kind, const Variable &variable)
{
    CheckKind(kind);
    Begin(kind, variable.GetFlag());
    const SearchLevel &current = CurrentLevel();
    auto each = [&](const VciWString *base, const std::map<USHORT, ULONG> &ext) {
        for (size_t i = 0; i < variable.GetCount(); ++i) {
            if (StopEarly()) {
                return;
            }
            const VciWString *text = variable.GetString(i);
            if (text == nullptr) {
                m_Pending.Complete = 0;
                continue;
            }
            VciWString scratch;
            const VciWString &normal = GetNormalPath(*text, scratch);
            FileSystemItem candidate;
            candidate.Type = kind;
            if (base != nullptr) {
                candidate.Path.Text = *base;
                JoinPath(candidate.Path.Text, normal);
            } else {
                candidate.Path.Text = normal;
            }
            candidate.Ext = ext;
            if (Keeps(candidate)) {
                Add(std::move(candidate));
            }
        }
    };
    if (current.Kind == SEARCH_LEVEL_KIND_NONE) {
        each(nullptr, m_Parameters);
    } else {
        for (const FileSystemItem &folder : current.Items) {
            if (StopEarly()) {
                break;
            }
            if (IsFolderAt(folder)) {
                each(&folder.Path.Text, folder.Ext);
            }
        }
    }
    Commit();
}

void FileSystemSearch::SearchByPattern(USHORT kind, const ByteVector &pattern, UCHAR depth)
{
    CheckKind(kind);
    Begin(kind, 1);
    const SearchLevel &current = CurrentLevel();
    if (current.Kind == SEARCH_LEVEL_KIND_NONE) {
        ThrowVciException(19);
    }
    // An automaton that does not validate fails every match: nothing is
    // found and the level is incomplete.
    NTSTATUS valid = ValidatePattern(pattern);
    if (!NT_SUCCESS(valid)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Search pattern refused: %!STATUS!", valid);
        m_Pending.Complete = 0;
        Commit();
        return;
    }
    UCHAR remaining = MapSearchDepth(depth);
    for (const FileSystemItem &folder : current.Items) {
        if (StopEarly()) {
            break;
        }
        WalkStart(folder, kind, &pattern, remaining);
    }
    Commit();
}

void FileSystemSearch::SearchAllFolders(USHORT kind, UCHAR depth)
{
    CheckKind(kind);
    if (kind == FILE_SYSTEM_ITEM_FILE) {
        ThrowVciException(19);
    }
    Begin(FILE_SYSTEM_ITEM_FOLDER, 1);
    UCHAR remaining = MapSearchDepth(depth);
    for (const FileSystemItem &folder : CurrentLevel().Items) {
        if (StopEarly()) {
            break;
        }
        WalkStart(folder, FILE_SYSTEM_ITEM_FOLDER, nullptr, remaining);
    }
    Commit();
}

void FileSystemSearch::WalkStart(const FileSystemItem &folder, USHORT kind, const ByteVector *pattern, UCHAR remaining)
{
    Directory start(folder.Path.Text, *this, m_Root);
    if (start.Fd() < 0) {
        return;
    }
    struct stat status {};
    if (fstat(start.Fd(), &status) != 0) {
        LogError(static_cast<ULONG>(errno), VCI_FUNC_ENUMERATION);
        return;
    }
    WalkStep step{kind, pattern, &folder.Ext, start.Fd(), NormalNarrowPath(start.NarrowPath()), {}};
    step.OnPath.emplace_back(status.st_dev, status.st_ino);
    Walk(step, start, VciWString(), std::string(), remaining);
}

int FileSystemSearch::OpenChild(WalkStep &step, const Directory &folder, const char *name, bool link,
                                const std::string &narrowSubject)
{
    int fd = -1;
    if (!link) {
        // No link is followed here: a folder swapped for one since the
        // listing is left out.
        do {
            fd = openat(folder.Fd(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
    } else {
        std::string below = narrowSubject;
        char target[4096];
        ssize_t n = readlinkat(folder.Fd(), name, target, sizeof(target) - 1);
        if (n < 0) {
            return -1;
        }
        target[n] = 0;
        if (target[0] == '/') {
            // Absolute targets name paths of the root; only those inside
            // the start folder are entered.
            std::string normal = NormalNarrowPath(target);
            const std::string &start = step.StartNarrow;
            if (start == "/") {
                below = normal.substr(1);
            } else if (normal == start) {
                below = ".";
            } else if (normal.size() > start.size() && normal.compare(0, start.size(), start) == 0 &&
                       normal[start.size()] == '/') {
                below = normal.substr(start.size() + 1);
            } else {
                return -1;
            }
            if (below.empty()) {
                below = ".";
            }
        }
        open_how how{};
        how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        do {
            fd = static_cast<int>(syscall(SYS_openat2, step.StartFd, below.c_str(), &how, sizeof(how)));
        } while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) {
        int error = errno;
        // Gone, swapped, or leading out of the start folder: not entered.
        if (error != ENOENT && error != ENOTDIR && error != ELOOP && error != EXDEV) {
            QV_TRACE(TRACE_LEVEL_WARNING, "[VCI] EnumeratorImpl::EnumeratorImpl(): (error=%s)",
                     std::generic_category().message(error).c_str());
            LogError(static_cast<ULONG>(error), VCI_FUNC_ENUMERATION);
        }
    }
    return fd;
}

void FileSystemSearch::Walk(WalkStep &step, Directory &folder, const VciWString &prefix,
                            const std::string &narrowPrefix, UCHAR remaining)
{
    struct Child {
        VciWString Name;
        std::string Narrow;
        bool Link;
    };
    std::vector<Child> children;
    {
        EnumeratorImpl listing(folder, ENTRY_FILTER_BOTH, true);
        VciWString subject; // its storage serves every entry
        while (!StopEarly() && listing.Next()) {
            const bool isFolder = listing.CurrentIsFolder();
            const bool wanted = isFolder ? step.Kind == FILE_SYSTEM_ITEM_FOLDER : step.Kind == FILE_SYSTEM_ITEM_FILE;
            if (wanted) {
                bool matched = true;
                if (step.Pattern != nullptr) {
                    subject.assign(prefix);
                    JoinPath(subject, listing.CurrentName());
                    matched = false;
                    if (!NT_SUCCESS(RegexMatch(subject, *step.Pattern, &matched))) {
                        m_Pending.Complete = 0;
                        matched = false;
                    }
                }
                if (matched) {
                    FileSystemItem item;
                    item.Type = step.Kind;
                    item.Path.Text = listing.Current();
                    item.Ext = *step.Ext;
                    Add(std::move(item));
                }
            }
            if (isFolder && remaining != 0) {
                children.push_back({listing.CurrentName(), listing.CurrentNarrowName(), listing.CurrentIsLink()});
            }
        }
    }
    if (m_BeforeDescent && !children.empty()) {
        m_BeforeDescent(folder.NarrowPath());
    }
    for (Child &child : children) {
        if (StopEarly()) {
            break;
        }
        std::string narrowSubject = narrowPrefix.empty() ? child.Narrow : narrowPrefix + "/" + child.Narrow;
        int fd = OpenChild(step, folder, child.Narrow.c_str(), child.Link, narrowSubject);
        if (fd < 0) {
            continue;
        }
        struct stat status {};
        if (fstat(fd, &status) != 0) {
            close(fd);
            continue;
        }
        bool seen = false;
        for (const auto &node : step.OnPath) {
            seen = seen || (node.first == status.st_dev && node.second == status.st_ino);
        }
        if (seen) {
            close(fd);
            continue;
        }
        VciWString path = folder.Path();
        JoinPath(path, child.Name);
        std::string narrowPath = folder.NarrowPath();
        if (narrowPath.empty() || narrowPath.back() != '/') {
            narrowPath.push_back('/');
        }
        narrowPath += child.Narrow;
        Directory next(std::move(path), std::move(narrowPath), fd, *this, m_Root);
        VciWString subject = prefix;
        JoinPath(subject, child.Name);
        step.OnPath.emplace_back(status.st_dev, status.st_ino);
        Walk(step, next, subject, narrowSubject, static_cast<UCHAR>(remaining - 1));
        step.OnPath.pop_back();
    }
}

void FileSystemSearch::LogError(ULONG errorValue, USHORT vciFunc)
{
    m_Log->AppendError(0, VCI_ERROR_TYPE_ERRNO, errorValue, VciWString(), vciFunc, m_Instruction, MakeErrorDetails());
    m_Pending.Complete = 0;
}

void FileSystemSearch::LogPathError(ULONG errorValue, const FileSystemItem &item, USHORT vciFunc)
{
    VciWString text;
    try {
        text = FileItemText(item);
    } catch (...) {
        (void)CurrentExceptionToStatus();
        text.clear();
    }
    m_Log->AppendError(0, VCI_ERROR_TYPE_ERRNO, errorValue, std::move(text), vciFunc, m_Instruction,
                       MakeErrorDetails());
    m_Pending.Complete = 0;
}

} // namespace VCI
