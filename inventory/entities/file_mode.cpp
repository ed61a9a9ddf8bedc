#include "inventory/entities/file_mode.h"

#include <cerrno>
#include <cstring>

#include "inventory/interpreter/path_utils.h"

namespace VCI {

bool StatPathForProperty(const FileSystemItem &item, bool noFollow, struct stat *record)
{
    std::memset(record, 0, sizeof(*record));
    const VciWString &path = item.Path.Text;
    if (path.size() >= 0x8000) {
        return false; // beyond a counted UTF-16 string
    }
    const std::optional<std::string> narrow = WideToUtf8(path);
    if (!narrow) {
        return false;
    }
    int result;
    do {
        result = noFollow ? lstat(narrow->c_str(), record) : stat(narrow->c_str(), record);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        std::memset(record, 0, sizeof(*record));
        return false;
    }
    return true;
}

bool AppendFileModeTest(const FileSystemItem &item, bool noFollow, ULONG mask, Variable &variable)
{
    if (variable.GetType() != VARIABLE_TYPE_BOOLEAN) {
        return false;
    }
    struct stat record;
    if (!StatPathForProperty(item, noFollow, &record)) {
        return false;
    }
    variable.AppendBoolean((record.st_mode & mask) != 0 ? 1 : 0);
    return true;
}

} // namespace VCI
