#include "inventory/collectors/property_readers.h"

#include <sys/stat.h>

#include <string>

#include "inventory/interpreter/command_stream.h"
#include "inventory/interpreter/host/file_text.h"

namespace VCI {
namespace {

constexpr ULONG64 kUnsetFlag = 1;
constexpr ULONG64 kLstatFlag = 2;
constexpr size_t kPathUnitLimit = 0x8000;

// Reads into the column when it has the type and the field is there; an
// absent field gives an unset cell only where the table says so.
struct Cell {
    Variable &Column;

    bool String(const OptString &field, bool unsetWhenAbsent = false) const
    {
        return Put(VARIABLE_TYPE_STRING, field.has_value(), unsetWhenAbsent, [&] { Column.AppendString(*field); });
    }
    bool List(const OptStrings &field, bool unsetWhenAbsent = false) const
    {
        return Put(VARIABLE_TYPE_STRING_LIST, field.has_value(), unsetWhenAbsent,
                   [&] { Column.AppendStringList(*field); });
    }
    template <class T>
    bool Signed(const std::optional<T> &field, bool unsetWhenAbsent = false) const
    {
        return Put(VARIABLE_TYPE_INTEGER, field.has_value(), unsetWhenAbsent, [&] {
            Column.AppendInteger(IntegerValue{1, static_cast<ULONG64>(static_cast<LONG64>(*field))});
        });
    }
    template <class T>
    bool Unsigned(const std::optional<T> &field, bool unsetWhenAbsent = false) const
    {
        return Put(VARIABLE_TYPE_INTEGER, field.has_value(), unsetWhenAbsent, [&] {
            Column.AppendInteger(IntegerValue{0, static_cast<ULONG64>(*field)});
        });
    }
    template <class T>
    bool Boolean(const std::optional<T> &field, bool unsetWhenAbsent = false) const
    {
        return Put(VARIABLE_TYPE_BOOLEAN, field.has_value(), unsetWhenAbsent,
                   [&] { Column.AppendBoolean(*field != 0 ? 1 : 0); });
    }

    template <class Append>
    bool Put(USHORT type, bool present, bool unsetWhenAbsent, Append append) const
    {
        if (Column.GetType() != type) {
            return false;
        }
        if (present) {
            append();
            return true;
        }
        if (unsetWhenAbsent) {
            Column.AppendNotSet();
            return true;
        }
        return false;
    }
};

bool ReadUname(const UnameItem &item, USHORT id, const Cell &cell)
{
    switch (id) {
    case 0:
        return cell.String(item.MachineClass);
    case 1:
        return cell.String(item.NodeName);
    case 2:
        return cell.String(item.OsName);
    case 3:
        return cell.String(item.OsRelease);
    case 4:
        return cell.String(item.OsVersion);
    case 5:
        return cell.String(item.ProcessorType);
    default:
        return false;
    }
}

bool ReadSysctl(const SysctlItem &item, USHORT id, const Cell &cell)
{
    return id == 0 ? cell.String(item.Query) : id == 1 ? cell.List(item.Value) : false;
}

bool ReadProcess(const ProcessItem &item, USHORT id, const Cell &cell)
{
    switch (id) {
    case 0:
        return cell.String(item.CommandLine, true);
    case 1:
        return cell.Signed(item.ExecTime, true);
    case 2:
        return cell.Signed(item.Pid);
    case 3:
        return cell.Signed(item.ParentPid, true);
    case 4:
        return cell.Signed(item.Priority, true);
    case 5:
        return cell.Unsigned(item.RealUid, true);
    case 6:
        return cell.String(item.SchedulingClass, true);
    case 7:
        return cell.Signed(item.StartTime, true);
    case 8:
        return cell.String(item.Tty, true);
    case 9:
        return cell.Unsigned(item.UserId, true);
    case 10:
        return cell.Boolean(item.ExecShield, true);
    case 11:
        return cell.Unsigned(item.LoginUid, true);
    case 12:
        return cell.Unsigned(item.PosixCapability, true);
    case 13:
        return cell.String(item.SeLinuxDomainLabel, true);
    case 14:
        return cell.Signed(item.SessionId, true);
    default:
        return false;
    }
}

bool ReadPartition(const PartitionItem &item, USHORT id, const Cell &cell)
{
    switch (id) {
    case 0:
        return cell.String(item.MountPoint);
    case 1:
        return cell.String(item.Device);
    case 2:
        return cell.String(item.Uuid, true);
    case 3:
        return cell.String(item.FsType);
    case 4:
        return cell.List(item.MountOptions);
    case 5:
        return cell.Unsigned(item.TotalSpace);
    case 6:
        return cell.Unsigned(item.SpaceUsed);
    case 7:
        return cell.Unsigned(item.SpaceLeft);
    case 8:
        return cell.Unsigned(item.SpaceLeftUnprivilegedUsers);
    case 9:
        return cell.Unsigned(item.BlockSize);
    default:
        return false;
    }
}

bool ReadModule(const ModuleItem &item, USHORT id, const Cell &cell)
{
    switch (id) {
    case 0:
        return cell.Unsigned(item.RunMode);
    case 1:
        return cell.String(item.Name);
    case 2:
        return cell.String(item.Output);
    case 3:
        return cell.String(item.Erorr);
    default:
        return false;
    }
}

bool ReadSshd(const SshdItem &item, USHORT id, const Cell &cell) { return id == 0 && cell.String(item.Value); }

bool ReadSystemd(const SystemdPropertyItem &item, USHORT id, const Cell &cell)
{
    switch (id) {
    case 0:
        return cell.String(item.Unit);
    case 1:
        return cell.String(item.Property);
    case 2:
        return cell.List(item.Value);
    default:
        return false;
    }
}

bool ReadZip(const ZipEntryItem &item, USHORT id, const Cell &cell)
{
    switch (id) {
    case 0:
        return cell.String(item.FileSystemPath);
    case 1:
        return cell.String(item.QualifiedPath);
    case 2:
        return cell.List(item.CapturedContent, true);
    default:
        return false;
    }
}

bool ReadPStore(const PStoreItem &item, USHORT id, const Cell &cell)
{
    switch (id) {
    case 0:
        return cell.String(OptString(item.Key_));
    case 1:
        return cell.String(item.StoreValue);
    case 2:
        return cell.Signed(item.TimestampSec);
    default:
        return false;
    }
}

bool ReadEnvironment(const EnvironmentVariableItem &item, USHORT id, const Cell &cell)
{
    switch (id) {
    case 0:
        return cell.Signed(item.Pid);
    case 1:
        return cell.String(item.Name);
    case 2:
        return cell.String(item.Value, true);
    default:
        return false;
    }
}

bool ReadCommand(const CommandItem &item, USHORT id, const Cell &cell)
{
    switch (id) {
    case 0:
        return cell.String(item.BinaryName);
    case 1:
        return cell.String(item.BinaryHash);
    case 2:
        return cell.List(item.CapturedOutput);
    case 3:
        return cell.List(item.CapturedError);
    case 4:
        return cell.Signed(item.ExitCode);
    default:
        return false;
    }
}

// stat or lstat of an item's path; false when the path cannot be examined.
bool StatPath(const VciWString &path, bool useLstat, struct stat &info)
{
    if (path.size() >= kPathUnitLimit) {
        return false;
    }
    OptVciString narrow = WStringToOptionalUtf8(path.size(), path.data());
    if (!narrow) {
        return false;
    }
    return (useLstat ? lstat(narrow->c_str(), &info) : stat(narrow->c_str(), &info)) == 0;
}

const char *FileTypeName(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG:
        return "file";
    case S_IFDIR:
        return "directory";
    case S_IFLNK:
        return "link";
    case S_IFBLK:
        return "block";
    case S_IFCHR:
        return "character";
    case S_IFIFO:
        return "fifo";
    case S_IFSOCK:
        return "sock";
    default:
        return nullptr;
    }
}

bool ReadFileSystem(const FileSystemItem &item, USHORT id, const Cell &cell, ULONG64 flags)
{
    const VciWString &path = item.Path.Text;
    const bool file = item.Type == 2;
    const bool known = item.Type == 1 || item.Type == 2;
    switch (id) {
    case 0:
        return file && cell.String(OptString(path));
    case 1: {
        if (!known || cell.Column.GetType() != VARIABLE_TYPE_STRING) {
            return false;
        }
        if (!file) {
            return !path.empty() && cell.String(OptString(path));
        }
        const size_t slash = path.find_last_of(u'/');
        if (slash == VciWString::npos || slash == 0) {
            return false;
        }
        return cell.String(OptString(path.substr(0, slash)));
    }
    case 2: {
        if (!file) {
            return false;
        }
        const size_t slash = path.find_last_of(u'/');
        if (slash == VciWString::npos || slash + 1 == path.size()) {
            return false;
        }
        return cell.String(OptString(path.substr(slash + 1)));
    }
    case 18: {
        struct stat info {};
        if (!StatPath(path, true, info)) {
            return false;
        }
        const char *name = FileTypeName(info.st_mode);
        if (name == nullptr) {
            return false;
        }
        // Appended whatever the column's type: a mismatch throws 9.
        cell.Column.AppendString(VciWString(std::u16string(name, name + strlen(name))));
        return true;
    }
    default:
        break;
    }
    const bool permission = id >= 21 && id <= 32;
    const bool number = id == 4 || id == 5 || id == 7 || id == 19 || id == 20 || id == 34;
    if (!permission && !number) {
        return false;
    }
    if (number && (!known || cell.Column.GetType() != VARIABLE_TYPE_INTEGER)) {
        return false;
    }
    if (permission && cell.Column.GetType() != VARIABLE_TYPE_BOOLEAN) {
        return false;
    }
    struct stat info {};
    if (!StatPath(path, (flags & kLstatFlag) != 0, info)) {
        return false;
    }
    if (permission) {
        static constexpr mode_t kBits[] = {04000, 02000, 01000, 0400, 0200, 0100, 040, 020, 010, 04, 02, 01};
        cell.Column.AppendBoolean((info.st_mode & kBits[id - 21]) != 0 ? 1 : 0);
        return true;
    }
    LONG64 value = 0;
    switch (id) {
    case 4:
        value = static_cast<LONG64>(info.st_size);
        break;
    case 5:
        value = static_cast<LONG64>(info.st_atime);
        break;
    case 7:
        value = static_cast<LONG64>(info.st_mtime);
        break;
    case 19:
        value = static_cast<LONG64>(static_cast<ULONG>(info.st_gid));
        break;
    case 20:
        value = static_cast<LONG64>(static_cast<ULONG>(info.st_uid));
        break;
    default:
        value = static_cast<LONG64>(info.st_ctime);
        break;
    }
    cell.Column.AppendInteger(IntegerValue{1, static_cast<ULONG64>(value)});
    return true;
}

struct ReaderRow {
    USHORT Type;
    ULONG MinimumLevel; // 0: always
};
constexpr ReaderRow kReaders[] = {{1, 0},  {7, 2},  {8, 2},  {9, 5},  {11, 2}, {12, 3},
                                  {14, 3}, {15, 3}, {19, 6}, {20, 6}, {23, 7}, {24, 8}};

class PropertyReader final : public IObjectPropertyReader {
public:
    PropertyReader(USHORT type, ULONG minimum, ULONG level, LogStream &log)
        : m_Type(type), m_Minimum(minimum), m_Level(level), m_Log(log)
    {
    }

    bool ReadProperty(const Object &object, const InstructionRecord &record, USHORT id, Variable &column) override
    {
        const ULONG64 flags = record.Flags;
        for (size_t i = 0; i < object.GetCount(); ++i) {
            bool read = false;
            try {
                object.ExpectType(m_Type);
                object.CheckIndex(i);
                if (m_Level == 0 || m_Level >= m_Minimum) {
                    read = ReadItem(object.Item(i), id, column, flags);
                }
            } catch (const Exception &e) {
                ErrorDetails details = MakeErrorDetails();
                details[u"Property ID"] = VciWString(Utf16(std::to_string(id)));
                details[u"Object Type"] = VciWString(Utf16(std::to_string(object.GetType())));
                VciWString text;
                object.GetItemDetails(i, text);
                m_Log.AppendError(0, VCI_ERROR_TYPE_EXCEPTION, static_cast<ULONG>(e.GetCode()), std::move(text),
                                  VCI_FUNC_READ_PROPERTY, &record, details);
                read = false;
            }
            if (!read) {
                if ((flags & kUnsetFlag) != 0) {
                    column.AppendNotSet();
                } else {
                    column.AppendError(0);
                }
            }
        }
        return true;
    }

private:
    static std::u16string Utf16(const std::string &text) { return std::u16string(text.begin(), text.end()); }

    bool ReadItem(const ObjectItem &item, USHORT id, Variable &column, ULONG64 flags) const
    {
        const Cell cell{column};
        switch (m_Type) {
        case 1:
            return ReadFileSystem(std::get<FileSystemItem>(item), id, cell, flags);
        case 7:
            return ReadUname(std::get<UnameItem>(item), id, cell);
        case 8:
            return ReadSysctl(std::get<SysctlItem>(item), id, cell);
        case 9:
            return ReadProcess(std::get<ProcessItem>(item), id, cell);
        case 11:
            return ReadPartition(std::get<PartitionItem>(item), id, cell);
        case 12:
            return ReadModule(std::get<ModuleItem>(item), id, cell);
        case 14:
            return ReadSshd(std::get<SshdItem>(item), id, cell);
        case 15:
            return ReadSystemd(std::get<SystemdPropertyItem>(item), id, cell);
        case 19:
            return ReadZip(std::get<ZipEntryItem>(item), id, cell);
        case 20:
            return ReadPStore(std::get<PStoreItem>(item), id, cell);
        case 23:
            return ReadEnvironment(std::get<EnvironmentVariableItem>(item), id, cell);
        default:
            return ReadCommand(std::get<CommandItem>(item), id, cell);
        }
    }

    USHORT m_Type;
    ULONG m_Minimum;
    ULONG m_Level;
    LogStream &m_Log;
};

} // namespace

std::unique_ptr<IObjectPropertyReader> CreateObjectPropertyReader(USHORT objectType, ULONG featureLevel, LogStream &log)
{
    for (const ReaderRow &row : kReaders) {
        if (row.Type != objectType) {
            continue;
        }
        const bool admitted = row.MinimumLevel == 0 || featureLevel == 0 ||
                              (featureLevel != 1 && featureLevel >= row.MinimumLevel);
        if (!admitted) {
            return nullptr;
        }
        return std::make_unique<PropertyReader>(row.Type, row.MinimumLevel, featureLevel, log);
    }
    return nullptr;
}

} // namespace VCI
