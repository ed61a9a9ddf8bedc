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

struct LogonRecordValues {
    SHORT Type = LOGON_USER_PROCESS;
    LONG Pid = 0;
    std::string User; // at most 32 bytes are stored
    LONG Seconds = 0;
    LONG Microseconds = 0;
    ULONG Address[4] = {0, 0, 0, 0}; // network byte order, as stored
};

inline LogonRecord MakeLogonRecord(const LogonRecordValues &values)
{
    LogonRecord record{};
    std::memcpy(record.Bytes + LOGON_OFFSET_TYPE, &values.Type, sizeof(values.Type));
    std::memcpy(record.Bytes + LOGON_OFFSET_PID, &values.Pid, sizeof(values.Pid));
    std::memcpy(record.Bytes + LOGON_OFFSET_USER, values.User.data(),
                values.User.size() < LOGON_USER_BYTES ? values.User.size() : LOGON_USER_BYTES);
    std::memcpy(record.Bytes + LOGON_OFFSET_TV_SEC, &values.Seconds, sizeof(values.Seconds));
    std::memcpy(record.Bytes + LOGON_OFFSET_TV_USEC, &values.Microseconds, sizeof(values.Microseconds));
    std::memcpy(record.Bytes + LOGON_OFFSET_ADDR, values.Address, sizeof(values.Address));
    return record;
}

inline std::string RecordBytes(const std::vector<LogonRecordValues> &records)
{
    std::string bytes;
    for (const LogonRecordValues &values : records) {
        const LogonRecord record = MakeLogonRecord(values);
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
