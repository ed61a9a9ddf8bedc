#include "runtime/host/host_facts.h"

#include <fcntl.h>
#include <unistd.h>
#include <x86intrin.h>
#include <zlib.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "runtime/files/file.h"
#include "runtime/base/pool.h"
#include "runtime/text/strings.h"
#include "runtime/text/text.h"
#include "runtime/text/utf.h"

namespace {

constexpr ULONG kPathMax = 4096;
constexpr ULONG kCpuListBytes = 10239;
constexpr ULONG kPortRangeBytes = 12;
constexpr ULONG kKernelConfigLine = 4096;
constexpr LONG64 kSecondsFrom1601To1970 = 11644473600LL;

constexpr char kUrandom[] = "/dev/urandom";
constexpr char kBootIdPath[] = "/proc/sys/kernel/random/boot_id";
constexpr char kCommandLinePath[] = "/proc/cmdline";
constexpr char kCpuPresentPath[] = "/sys/devices/system/cpu/present";
constexpr char kPortRangePath[] = "/proc/sys/net/ipv4/ip_local_port_range";

std::mutex g_RootLock;
char g_Root[kPathMax];

std::atomic<ULONG> g_AgentFlags{0};

std::mutex g_BootIdLock;
GUID g_BootId;

std::mutex g_CommandLineLock;
char g_CommandLine[QV_KERNEL_COMMAND_LINE_SIZE];
bool g_CommandLineLoaded = false;

bool IsZero(const GUID &guid)
{
    static const GUID kZero{};
    return memcmp(&guid, &kZero, sizeof(guid)) == 0;
}

// Reads Length bytes unless the file ends first; EINTR is repeated.
ssize_t ReadFull(int fd, void *buffer, size_t length)
{
    size_t done = 0;
    while (done < length) {
        ssize_t n = read(fd, static_cast<char *>(buffer) + done, length - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// A decimal number at *Cursor that must start with a digit; advances past it.
int ReadCpuNumber(const char **cursor, unsigned long *value)
{
    if (!isdigit(static_cast<unsigned char>(**cursor))) {
        return -EINVAL;
    }
    errno = 0;
    char *end = nullptr;
    *value = strtoul(*cursor, &end, 10);
    if (errno == ERANGE) {
        return -ERANGE;
    }
    *cursor = end;
    return 0;
}

bool EndsCpuEntry(char c) { return c == 0 || c == '\n' || c == ','; }

} // namespace

// ---- Where the facts are read -------------------------------------------------

void QvSetHostFactsRoot(const char *Root)
{
    {
        std::lock_guard<std::mutex> guard(g_RootLock);
        g_Root[0] = 0;
        if (Root != nullptr) {
            snprintf(g_Root, sizeof(g_Root), "%s", Root);
        }
    }
    {
        std::lock_guard<std::mutex> guard(g_CommandLineLock);
        g_CommandLineLoaded = false;
    }
    std::lock_guard<std::mutex> guard(g_BootIdLock);
    g_BootId = {};
}

NTSTATUS QvHostFactsPath(const char *Path, char *Buffer, ULONG Size)
{
    if (Path == nullptr || Buffer == nullptr || Size == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> guard(g_RootLock);
    int n = snprintf(Buffer, Size, "%s%s", g_Root, Path);
    return n >= 0 && static_cast<ULONG>(n) < Size ? STATUS_SUCCESS : STATUS_NAME_TOO_LONG;
}


// ---- UUIDs and the boot id ----------------------------------------------------------

NTSTATUS QvCreateUuid(GUID *Uuid)
{
    if (Uuid == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    char path[kPathMax];
    NTSTATUS status = QvHostFactsPath(kUrandom, path, sizeof(path));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't open /dev/urandom, %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    UCHAR bytes[sizeof(GUID)];
    ssize_t n = ReadFull(fd, bytes, sizeof(bytes));
    int error = n < 0 ? errno : EIO;
    close(fd);
    if (n != static_cast<ssize_t>(sizeof(bytes))) {
        // A short read would leave predictable bytes in an identifier.
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read 16 bytes from /dev/urandom, %!ERRNO!", error);
        *Uuid = {};
        return STATUS_UNSUCCESSFUL;
    }
    memcpy(Uuid, bytes, sizeof(bytes));
    Uuid->Data3 = static_cast<uint16_t>((Uuid->Data3 & 0x0FFF) | 0x4000);
    Uuid->Data4[0] = static_cast<uint8_t>((Uuid->Data4[0] & 0x3F) | 0x80);
    return STATUS_SUCCESS;
}

NTSTATUS GetBootId()
{
    std::lock_guard<std::mutex> guard(g_BootIdLock);
    if (!IsZero(g_BootId)) {
        return STATUS_SUCCESS;
    }
    char path[kPathMax];
    GUID id{};
    if (NT_SUCCESS(QvHostFactsPath(kBootIdPath, path, sizeof(path))) && NT_SUCCESS(ReadUuidFromFile(path, &id)) &&
        !IsZero(id)) {
        g_BootId = id;
        return STATUS_SUCCESS;
    }

    // No boot id from the kernel: 8 random bytes (or the time-stamp counter)
    // in the low half keep this process's records apart from others.
    UCHAR low[8] = {};
    bool random = false;
    if (NT_SUCCESS(QvHostFactsPath(kUrandom, path, sizeof(path)))) {
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't open /dev/urandom: %!ERRNO!", errno);
        } else {
            random = ReadFull(fd, low, sizeof(low)) == static_cast<ssize_t>(sizeof(low));
            close(fd);
        }
    }
    if (!random) {
        ULONG64 tsc = __rdtsc();
        memcpy(low, &tsc, sizeof(low));
    }
    id = {};
    memcpy(&id, low, sizeof(low));
    g_BootId = id;
    return STATUS_SUCCESS;
}

void QvGetBootId(GUID *BootId)
{
    std::lock_guard<std::mutex> guard(g_BootIdLock);
    *BootId = g_BootId;
}

NTSTATUS ReadUuidFile(const char *Path, char *Text)
{
    if (Path == nullptr || Text == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    int fd = -1;
    NTSTATUS status = QvOpenFileAnsi(Path, QV_FILE_ACCESS_READ, 0, &fd);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open %s to read Uuid: %!STATUS!", Path, status);
        return status;
    }
    ULONG count = 0;
    status = QvReadFileFully(fd, Text, QV_UUID_TEXT_LENGTH, &count);
    QvCloseFile(fd);
    if (NT_SUCCESS(status) && count != QV_UUID_TEXT_LENGTH) {
        status = STATUS_END_OF_FILE;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read Uuid from %s: %!STATUS!", Path, status);
    }
    return status;
}

NTSTATUS UuidFromString(const char *Text, GUID *Uuid)
{
    if (Text == nullptr || Uuid == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ANSI_STRING ansi;
    RtlInitString(&ansi, Text);
    WCHAR buffer[QV_UUID_TEXT_LENGTH + 3];
    UNICODE_STRING wide{0, sizeof(buffer), buffer};
    NTSTATUS status = WidenAnsiStringToUnicodeString(&wide, &ansi, FALSE);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to convert ANSI to Unicode: %!STATUS!", status);
        return status;
    }
    GUID parsed{};
    status = RtlGUIDFromString(&wide, &parsed);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to convert Unicode to GUID: %!STATUS!", status);
        return status;
    }
    *Uuid = parsed;
    return STATUS_SUCCESS;
}

NTSTATUS ReadUuidFromFile(const char *Path, GUID *Uuid)
{
    char text[QV_UUID_TEXT_LENGTH + 3];
    NTSTATUS status = ReadUuidFile(Path, text + 1);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read Uuid from %s: %!STATUS!", Path, status);
        return status;
    }
    text[0] = '{';
    text[QV_UUID_TEXT_LENGTH + 1] = '}';
    text[QV_UUID_TEXT_LENGTH + 2] = 0;
    status = UuidFromString(text, Uuid);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get GUID from %s: %!STATUS!", Path, status);
    }
    return status;
}

// ---- Agent flags ------------------------------------------------------------------------

NTSTATUS ReadAgentFlagsFrom(ISettingsReader *Store, ULONG *Flags)
{
    static const UNICODE_STRING kName = RTL_CONSTANT_STRING(u"AFLAGS");
    ULONG value = 0;
    ULONG length = sizeof(value);
    NTSTATUS status = Store != nullptr ? Store->SimpleStoreRead(&kName, &value, &length) : STATUS_NOT_FOUND;
    ULONG flags = NT_SUCCESS(status) && length == sizeof(value) ? (value & 0xFFFF) : 0;
    g_AgentFlags.store(flags, std::memory_order_relaxed);
    if (Flags != nullptr) {
        *Flags = flags;
    }
    return status;
}

NTSTATUS ReadAgentFlags(ULONG *Flags) { return ReadAgentFlagsFrom(QvSettingsReader(), Flags); }

ULONG QvGetAgentFlags() { return g_AgentFlags.load(std::memory_order_relaxed); }

// ---- Kernel command line --------------------------------------------------------------

NTSTATUS ReadKernelCommandLine(char *Buffer, ULONG Size)
{
    if (Buffer == nullptr || Size == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    Buffer[0] = 0;
    char path[kPathMax];
    NTSTATUS status = QvHostFactsPath(kCommandLinePath, path, sizeof(path));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    int fd = -1;
    status = QvOpenFileAnsi(path, QV_FILE_ACCESS_READ, 0, &fd);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't open %s: %!STATUS!", path, status);
        return status;
    }
    ULONG count = 0;
    status = QvReadFileFully(fd, Buffer, Size - 1, &count);
    QvCloseFile(fd);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read %s: %!STATUS!", path, status);
        Buffer[0] = 0;
        return status;
    }
    if (count > 0 && Buffer[count - 1] == '\n') {
        --count;
    }
    Buffer[count] = 0;
    return STATUS_SUCCESS;
}

NTSTATUS GetKernelCommandLine(const char **Text)
{
    if (Text == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> guard(g_CommandLineLock);
    if (!g_CommandLineLoaded) {
        NTSTATUS status = ReadKernelCommandLine(g_CommandLine, sizeof(g_CommandLine));
        if (!NT_SUCCESS(status)) {
            *Text = nullptr;
            return status;
        }
        g_CommandLineLoaded = true;
    }
    *Text = g_CommandLine;
    return STATUS_SUCCESS;
}

// ---- CPUs ------------------------------------------------------------------------------------

int ParseCpuList(const char *Text)
{
    if (Text == nullptr) {
        return -EINVAL;
    }
    if (*Text == 0 || *Text == '\n') {
        return 0;
    }
    long long total = 0;
    const char *p = Text;
    for (;;) {
        unsigned long first = 0;
        int result = ReadCpuNumber(&p, &first);
        if (result != 0) {
            return result;
        }
        if (*p == '-') {
            ++p;
            unsigned long last = 0;
            result = ReadCpuNumber(&p, &last);
            if (result != 0) {
                return result;
            }
            if (last < first) {
                return -ERANGE;
            }
            if (!EndsCpuEntry(*p)) {
                return -EINVAL;
            }
            unsigned long span = last - first;
            if (span >= static_cast<unsigned long>(INT_MAX)) {
                return -ERANGE;
            }
            total += static_cast<long long>(span) + 1;
        } else if (EndsCpuEntry(*p)) {
            total += 1;
        } else {
            return -EINVAL;
        }
        if (total > INT_MAX) {
            return -ERANGE;
        }
        if (*p != ',') {
            break;
        }
        ++p;
    }
    return static_cast<int>(total);
}

int ReadCpuListFile(const char *Path)
{
    if (Path == nullptr) {
        return -EINVAL;
    }
    int fd = open(Path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not open %s: %!ERRNO!", Path, error);
        return -error;
    }
    char text[kCpuListBytes + 1];
    ssize_t n = ReadFull(fd, text, kCpuListBytes);
    int error = errno;
    close(fd);
    if (n < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not read %s: %!ERRNO!", Path, error);
        return -error;
    }
    text[n] = 0;
    return ParseCpuList(text);
}

ULONG ReadCpuPresentCount()
{
    char path[kPathMax];
    int count = -ENAMETOOLONG;
    if (NT_SUCCESS(QvHostFactsPath(kCpuPresentPath, path, sizeof(path)))) {
        count = ReadCpuListFile(path);
    }
    if (count > 0) {
        return static_cast<ULONG>(count);
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Error reading/parsing %s: %!ERRNO!", path, -count);
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<ULONG>(online) : 1;
}

ULONG64 GetMonotonicMilliseconds()
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<ULONG64>(now.tv_sec) * 1000 + static_cast<ULONG64>(now.tv_nsec) / 1000000;
}

// ---- Kernel build configuration ----------------------------------------------------

int KernelConfigHasAny(const char *const *Lines, ULONG Count, const struct utsname *Uname)
{
    struct utsname own {};
    if (Uname == nullptr) {
        if (uname(&own) != 0) {
            return 0;
        }
        Uname = &own;
    }
    static constexpr const char *kCandidates[] = {"/boot/config-%s", "/proc/config.gz", "/usr/lib/modules/%s/config"};
    for (const char *pattern : kCandidates) {
        char relative[kPathMax];
        char path[kPathMax];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        int n = snprintf(relative, sizeof(relative), pattern, Uname->release);
#pragma GCC diagnostic pop
        if (n < 0 || static_cast<size_t>(n) >= sizeof(relative) ||
            !NT_SUCCESS(QvHostFactsPath(relative, path, sizeof(path)))) {
            continue;
        }
        gzFile file = gzopen(path, "re");
        if (file == nullptr) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Failed to open kconfig %s (errno: %!ERRNO!)", path, errno);
            continue;
        }
        int found = 0;
        char line[kKernelConfigLine];
        while (found == 0 && gzgets(file, line, sizeof(line)) != nullptr) {
            size_t length = strlen(line);
            // The last line may lack its newline; only a newline is cut.
            if (length > 0 && line[length - 1] == '\n') {
                line[length - 1] = 0;
            }
            for (ULONG i = 0; i < Count; ++i) {
                if (Lines[i] != nullptr && strcmp(line, Lines[i]) == 0) {
                    found = 1;
                    break;
                }
            }
        }
        gzclose(file);
        return found;
    }
    QV_TRACE(TRACE_LEVEL_WARNING, "All kconfig paths exhausted; kernel will not be blocked.");
    return 0;
}

// ---- Ephemeral ports ----------------------------------------------------------------------

NTSTATUS ReadLocalPortRange(char **Text)
{
    if (Text == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Text = nullptr;
    char path[kPathMax];
    NTSTATUS status = QvHostFactsPath(kPortRangePath, path, sizeof(path));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    int fd = -1;
    status = QvOpenFileAnsi(path, QV_FILE_ACCESS_READ, 0, &fd);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't open file '%s': %!STATUS!", path, status);
        return status;
    }
    auto *text = static_cast<char *>(ExAllocatePoolWithTag(PagedPool, kPortRangeBytes + 1, QV_TAG_LOCAL_PORT_RANGE));
    if (text == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate buffer for '%s'", path);
        QvCloseFile(fd);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG count = 0;
    status = QvReadFileFully(fd, text, kPortRangeBytes, &count);
    QvCloseFile(fd);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read file '%s': %!STATUS!", path, status);
        ExFreePoolWithTag(text, QV_TAG_LOCAL_PORT_RANGE);
        return status;
    }
    text[count] = 0;
    *Text = text;
    return STATUS_SUCCESS;
}

NTSTATUS ParseMinimumLocalPort(const char *Text, USHORT *Port)
{
    if (Text == nullptr || Port == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    errno = 0;
    char *end = nullptr;
    unsigned long value = strtoul(Text, &end, 10);
    int error = errno;
    if (error == 0 && end == Text) {
        error = EINVAL;
    }
    if (error != 0 || value < 1 || value > 65535) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid minimum local port %u: %!ERRNO!", static_cast<unsigned>(value), error);
        return STATUS_INVALID_LOCAL_PORT;
    }
    *Port = static_cast<USHORT>(value);
    return STATUS_SUCCESS;
}

NTSTATUS GetMinimumLocalPort(USHORT *Port)
{
    char *text = nullptr;
    NTSTATUS status = ReadLocalPortRange(&text);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read port range file: %!STATUS!", status);
        return status;
    }
    status = ParseMinimumLocalPort(text, Port);
    ExFreePoolWithTag(text, QV_TAG_LOCAL_PORT_RANGE);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't parse port range file: %!STATUS!", status);
    }
    return status;
}

// ---- Time and small text helpers ----------------------------------------------------

void TimeToUtcFields(ULONG64 Time, UTC_TIME_FIELDS *Fields)
{
    if (Fields == nullptr) {
        return;
    }
    *Fields = {};
    time_t seconds = static_cast<time_t>(static_cast<LONG64>(Time / 10000000) - kSecondsFrom1601To1970);
    struct tm parts {};
    if (gmtime_r(&seconds, &parts) == nullptr) {
        return;
    }
    Fields->Year = parts.tm_year + 1900;
    Fields->Month = parts.tm_mon + 1;
    Fields->Day = parts.tm_mday;
    Fields->Hour = parts.tm_hour;
    Fields->Minute = parts.tm_min;
    Fields->Second = parts.tm_sec;
}

NTSTATUS CopyStringBounded(char *Destination, const char *Source, size_t Size)
{
    if (Destination == nullptr || Source == nullptr || Size == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    size_t length = strnlen(Source, Size);
    if (length < Size) {
        memcpy(Destination, Source, length + 1);
        return STATUS_SUCCESS;
    }
    memcpy(Destination, Source, Size - 1);
    Destination[Size - 1] = 0;
    return STATUS_BUFFER_TOO_SMALL;
}

const char *GetPathFileNameAnsi(const char *Path)
{
    if (Path == nullptr) {
        return nullptr;
    }
    const char *slash = strrchr(Path, '/');
    return slash != nullptr ? slash + 1 : Path;
}

NTSTATUS ParseUint32(const char *Text, char **End, const char *ExpectedEnd, ULONG *Value)
{
    if (Text == nullptr || Value == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    errno = 0;
    char *end = nullptr;
    unsigned long value = strtoul(Text, &end, 10);
    if (End != nullptr) {
        *End = end;
    }
    if (errno == ERANGE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Value out of range during string conversion: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    if (ExpectedEnd != nullptr && end != ExpectedEnd) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Parsing stopped at unexpected position");
        return STATUS_UNSUCCESSFUL;
    }
    if (value > 0xFFFFFFFFul) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Parsed value exceeds maximum uint32_t value");
        return STATUS_UNSUCCESSFUL;
    }
    *Value = static_cast<ULONG>(value);
    return STATUS_SUCCESS;
}
