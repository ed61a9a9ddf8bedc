#define QV_TRACE_FACILITY 3
#include "inventory/interpreter/host/file_text.h"

#include <errno.h>

#include <cstdio>

#include "inventory/interpreter/path_utils.h"
#include "runtime/files/file.h"

namespace VCI {

std::optional<VciWString> Utf8ToOptionalWString(size_t count, const char *bytes)
{
    if (count > 0xFFFF) {
        return std::nullopt;
    }
    if (count == 0) {
        return VciWString();
    }
    // The runtime's conversion takes at most 32766 bytes.
    if (count > 32766) {
        return std::nullopt;
    }
    return Utf8ToWide(bytes, count);
}

OptVciString WStringToOptionalUtf8(size_t count, const char16_t *units)
{
    VciString out{PoolTagAllocator<char>(QV_TAG_VCI_NARROW)};
    if (count == 0) {
        return out;
    }
    if (count >= 0x8000) {
        return std::nullopt;
    }
    for (size_t i = 0; i < count; ++i) {
        if (units[i] > 0x7F) {
            return std::nullopt; // the output holds one byte per unit
        }
        out.push_back(static_cast<char>(units[i]));
    }
    return out;
}

std::istringstream ReadDescriptorToStream(int fd, size_t maximum)
{
    if (maximum == 0) {
        return std::istringstream();
    }
    const size_t bufferSize = maximum < 4096 ? maximum : 4096;
    VciVector<char> buffer(bufferSize, 0, PoolTagAllocator<char>(QV_TAG_VCI_VECTOR));
    std::string gathered;
    while (gathered.size() < maximum) {
        errno = 0;
        size_t want = maximum - gathered.size();
        want = want < bufferSize ? want : bufferSize;
        ULONG got = 0;
        NTSTATUS status = QvReadFile(fd, buffer.data(), static_cast<ULONG>(want), &got);
        if (!NT_SUCCESS(status)) {
            if (errno == EINTR) {
                continue;
            }
            return std::istringstream();
        }
        if (got == 0) {
            break;
        }
        gathered.append(buffer.data(), got);
    }
    return std::istringstream(gathered);
}

namespace {

std::istringstream ReadOpened(NTSTATUS status, int fd, size_t maximum)
{
    if (!NT_SUCCESS(status)) {
        return std::istringstream();
    }
    std::istringstream stream = ReadDescriptorToStream(fd, maximum);
    QvCloseFile(fd);
    return stream;
}

} // namespace

std::istringstream ReadFileToStream(const char *path, size_t maximum)
{
    int fd = -1;
    NTSTATUS status = QvOpenFileAnsi(path, QV_FILE_ACCESS_READ, QV_FILE_QUIET_NOT_FOUND, &fd);
    return ReadOpened(status, fd, maximum);
}

std::istringstream ReadFileToStream(int directoryFd, const char *path, size_t maximum)
{
    int fd = -1;
    NTSTATUS status = QvOpenFileAtAnsi(directoryFd, path, QV_FILE_ACCESS_READ, QV_FILE_QUIET_NOT_FOUND, &fd);
    return ReadOpened(status, fd, maximum);
}

NTSTATUS ReadStreamLines(std::istream &stream, char delimiter, StringList &lines)
{
    std::string line;
    while (std::getline(stream, line, delimiter)) {
        std::optional<VciWString> wide = Utf8ToOptionalWString(line.size(), line.data());
        if (!wide) {
            return STATUS_UNSUCCESSFUL;
        }
        lines.push_back(std::move(*wide));
    }
    return STATUS_SUCCESS;
}

NTSTATUS ReadFileLines(const char *path, size_t maximum, char delimiter, StringList &lines)
{
    std::istringstream stream = ReadFileToStream(path, maximum);
    return ReadStreamLines(stream, delimiter, lines);
}

NTSTATUS ReadFileLines(const char *path, size_t maximum, StringList &lines)
{
    return ReadFileLines(path, maximum, '\n', lines);
}

std::pair<bool, NTSTATUS> MatchOptionalString(const std::optional<VciWString> &text,
                                              const std::optional<ByteVector> &pattern)
{
    if (!text || !pattern) {
        return {false, STATUS_SUCCESS};
    }
    bool matched = false;
    NTSTATUS status = RegexMatch(*text, *pattern, &matched);
    if (!NT_SUCCESS(status)) {
        return {false, status};
    }
    return {matched, STATUS_SUCCESS};
}

VciWString FormatErrorCodes(const RecordErrorMap &errors)
{
    VciWString out;
    for (const auto &[bit, code] : errors) {
        if (!out.empty()) {
            out.push_back(u',');
        }
        char buffer[16];
        int n = snprintf(buffer, sizeof(buffer), "%u", static_cast<unsigned>(code));
        for (int i = 0; i < n; ++i) {
            out.push_back(static_cast<char16_t>(buffer[i]));
        }
    }
    return out;
}

} // namespace VCI
