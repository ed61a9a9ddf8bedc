#define QV_TRACE_FACILITY 7
#include "inventory/collectors/sysctl_probes.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>

#include "inventory/collectors/host_probe_frame.h"
#include "inventory/collectors/process_probe.h"
#include "inventory/interpreter/host/file_text.h"
#include "inventory/interpreter/vci_exception.h"
#include "runtime/base/trace.h"

namespace VCI {
namespace {

constexpr NTSTATUS kNameEmpty = QV_NTSTATUS(0xC00000EF);
constexpr NTSTATUS kNotFound = QV_NTSTATUS(0xC0000102);
constexpr NTSTATUS kNotRegular = QV_NTSTATUS(0xC0000002);
constexpr ULONG kSysctlFetchFailed = 43;

// Opens a path that must stay beneath the folder: no "..", no absolute
// path, no link of any kind on the way.
int OpenBeneath(int folderFd, const std::string &relative, int flags)
{
    open_how how{};
    how.flags = static_cast<ULONG64>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = 0;
    do {
        fd = syscall(SYS_openat2, folderFd, relative.c_str(), &how, sizeof(how));
    } while (fd < 0 && errno == EINTR);
    return static_cast<int>(fd);
}

} // namespace

NTSTATUS SplitSysctlValue(std::string_view text, StringList &values)
{
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        std::optional<VciWString> wide = Utf8ToOptionalWString(line.size(), line.data());
        if (!wide) {
            return STATUS_UNSUCCESSFUL;
        }
        values.push_back(std::move(*wide));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return STATUS_SUCCESS;
}

NTSTATUS ReadSysctlValue(const std::string &baseDirectory, const std::string &name, StringList &values)
{
    if (name.empty()) {
        return kNameEmpty;
    }
    std::string relative = name;
    for (char &c : relative) {
        c = c == '.' ? '/' : c;
    }
    const std::string path = baseDirectory + relative;
    // The name is joined to the folder as text would be, so leading slashes
    // only repeat the folder's own.
    const size_t first = relative.find_first_not_of('/');
    relative = first == std::string::npos ? std::string(".") : relative.substr(first);

    const int folderFd = open(baseDirectory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int pathFd = folderFd < 0 ? -1 : OpenBeneath(folderFd, relative, O_PATH);
    struct stat status {};
    if (pathFd < 0 || fstat(pathFd, &status) != 0) {
        const int error = errno;
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not stat file Path:%s , Error:%d", path.c_str(), error);
        if (pathFd >= 0) {
            close(pathFd);
        }
        if (folderFd >= 0) {
            close(folderFd);
        }
        return kNotFound;
    }
    close(pathFd);
    if (!S_ISREG(status.st_mode)) {
        close(folderFd);
        return kNotRegular;
    }
    // A file that exists but refuses reading reads as empty.
    const int fd = OpenBeneath(folderFd, relative, O_RDONLY | O_NOCTTY);
    close(folderFd);
    std::string text;
    if (fd >= 0) {
        text = ReadDescriptorToStream(fd, kSysctlReadLimit).str();
        close(fd);
    }
    return SplitSysctlValue(text, values);
}

namespace {

class SysctlProbe final : public HostProbe {
public:
    SysctlProbe(LogStream &log, const std::string &baseDirectory) : HostProbe(log), m_Base(baseDirectory) {}

    void SetStringParameter(USHORT id, const VciWString &value) override
    {
        if (value.empty()) {
            ThrowVciException(32);
        }
        if (id != 0) {
            ThrowVciException(4);
        }
        m_Name = value;
    }
    void SetIntegerParameter(USHORT, LONG64) override { ThrowVciException(19); }
    void SetListParameter(USHORT, const ByteVector &) override { ThrowVciException(19); }
    void SetVariableParameter(USHORT, const Variable &) override { ThrowVciException(19); }

    void Collect(ULONG slot, HandlerContext &caches) override
    {
        VciVector<SysctlItem> items{PoolTagAllocator<SysctlItem>(QV_TAG_VCI_VECTOR)};
        SysctlItem item;
        if (!m_Name) {
            item.Value = StringList(PoolTagAllocator<VciWString>(QV_TAG_VCI_VECTOR));
        } else {
            const VciString name = WStringToOptionalUtf8(m_Name->size(), m_Name->data()).value();
            StringList values{PoolTagAllocator<VciWString>(QV_TAG_VCI_VECTOR)};
            if (!NT_SUCCESS(ReadSysctlValue(m_Base, std::string(name.data(), name.size()), values))) {
                ErrorDetails details = MakeErrorDetails();
                VciWString bytes;
                for (char c : name) {
                    bytes.push_back(static_cast<char16_t>(static_cast<SHORT>(static_cast<signed char>(c))));
                }
                details[VciWString(u"Val: ")] = std::move(bytes);
                m_Log.AppendError(0, VCI_ERROR_TYPE_EXCEPTION, kSysctlFetchFailed, VciWString(), VCI_FUNC_PROBE_COLLECT,
                                  m_Record, details);
                return;
            }
            item.Query = *m_Name;
            item.Value = std::move(values);
        }
        const bool complete = item.IsComplete();
        items.push_back(std::move(item));
        StoreItems(caches, slot, OBJECT_TYPE_SYSCTL, complete, items);
    }

private:
    std::string m_Base;
    std::optional<VciWString> m_Name;
};

class UnameProbe final : public HostProbe {
public:
    using HostProbe::HostProbe;

    void SetStringParameter(USHORT, const VciWString &) override { ThrowVciException(19); }
    void SetIntegerParameter(USHORT, LONG64) override { ThrowVciException(19); }
    void SetListParameter(USHORT, const ByteVector &) override { ThrowVciException(19); }
    void SetVariableParameter(USHORT, const Variable &) override { ThrowVciException(19); }

    void Collect(ULONG slot, HandlerContext &caches) override
    {
        struct utsname names {};
        errno = 0;
        if (uname(&names) != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Error: uname() call failed! '%d'", errno);
            return;
        }
        const auto wide = [](const char *text) { return Utf8ToOptionalWString(strlen(text), text); };
        UnameItem item;
        item.MachineClass = wide(names.machine);
        item.OsVersion = wide(names.version);
        item.OsRelease = wide(names.release);
        item.OsName = wide(names.sysname);
        item.NodeName = wide(names.nodename);
        item.ProcessorType = wide(names.machine);
        const bool complete = item.IsComplete();
        VciVector<UnameItem> items{PoolTagAllocator<UnameItem>(QV_TAG_VCI_VECTOR)};
        items.push_back(std::move(item));
        StoreItems(caches, slot, OBJECT_TYPE_UNAME, complete, items);
    }
};

} // namespace

std::unique_ptr<IProbe> CreateSysctlProbe(LogStream &log, const std::string &baseDirectory)
{
    return std::make_unique<SysctlProbe>(log, baseDirectory);
}

std::unique_ptr<IProbe> CreateUnameProbe(LogStream &log) { return std::make_unique<UnameProbe>(log); }

} // namespace VCI
