#pragma once
// Builds login records byte for byte in the 384-byte layout and writes them
// to files, for the record reader's tests, the monitor's tests and the fuzz
// seeds.

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "visibility/users/logon_records.h"

namespace qv::testing {

struct LogonRecordSpec {
    SHORT Type = LOGON_USER_PROCESS;
    LONG Pid = 0;
    std::string User; // at most 32 bytes are stored
    LONG Seconds = 0;
    LONG Microseconds = 0;
    ULONG Address[4] = {0, 0, 0, 0}; // network byte order, as stored
};

inline LogonRecord MakeLogonRecord(const LogonRecordSpec &spec)
{
    LogonRecord record{};
    std::memcpy(record.Bytes + LOGON_OFFSET_TYPE, &spec.Type, sizeof(spec.Type));
    std::memcpy(record.Bytes + LOGON_OFFSET_PID, &spec.Pid, sizeof(spec.Pid));
    std::memcpy(record.Bytes + LOGON_OFFSET_USER, spec.User.data(),
                spec.User.size() < LOGON_USER_BYTES ? spec.User.size() : LOGON_USER_BYTES);
    std::memcpy(record.Bytes + LOGON_OFFSET_TV_SEC, &spec.Seconds, sizeof(spec.Seconds));
    std::memcpy(record.Bytes + LOGON_OFFSET_TV_USEC, &spec.Microseconds, sizeof(spec.Microseconds));
    std::memcpy(record.Bytes + LOGON_OFFSET_ADDR, spec.Address, sizeof(spec.Address));
    return record;
}

inline std::string RecordBytes(const std::vector<LogonRecordSpec> &specs)
{
    std::string bytes;
    for (const LogonRecordSpec &spec : specs) {
        const LogonRecord record = MakeLogonRecord(spec);
        bytes.append(reinterpret_cast<const char *>(record.Bytes), LOGON_RECORD_SIZE);
    }
    return bytes;
}

// Writes (or with append, adds) the bytes; true on success.
inline bool WriteRecordFile(const std::string &path, const std::string &bytes, bool append = false)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
    if (fd < 0) {
        return false;
    }
    const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    return written;
}

} // namespace qv::testing
