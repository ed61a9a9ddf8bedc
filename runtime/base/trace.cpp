#include "runtime/base/trace.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "runtime/base/product_roots.h"
#include "runtime/base/settings_reader.h"

namespace {

constexpr size_t kLineBuffer = QV_TRACE_MAX_LINE + 1;
constexpr size_t kPathMax = 4096;
constexpr int kLogFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
constexpr mode_t kLogMode = 0600;

std::atomic<LONG> g_TraceLevel{static_cast<LONG>(TRACE_LEVEL_ERROR)};
std::atomic<int> g_LogFd{-1};
std::atomic<int> g_EventFd{-1};
char g_LogPath[kPathMax];
// How g_LogPath is opened, again on a reopen; changed under the exclusive lock.
int OpenLogPath(const char *path);
int (*g_LogOpener)(const char *) = OpenLogPath;
// Writers of lines hold it shared; swapping the descriptor holds it exclusively.
// A raw lock with a static initializer: logging works before any start-up
// step, and base cannot use RwLock from sync.
pthread_rwlock_t g_Lock = PTHREAD_RWLOCK_INITIALIZER;
std::atomic<pid_t> g_ExclusiveOwner{0};
std::atomic<QvSyslogSink> g_SyslogSink{nullptr};
constexpr unsigned long long kDefaultLogMaxBytes = 50ull << 20;
constexpr unsigned kDefaultLogKeep = 3;
constexpr unsigned kMaxLogKeep = 99;
std::atomic<unsigned long long> g_LogMaxBytes{kDefaultLogMaxBytes};
std::atomic<unsigned> g_LogKeep{kDefaultLogKeep};
// Bytes in the open log file (by path), counted by the writers.
std::atomic<unsigned long long> g_LogBytes{0};
std::once_flag g_AtExitOnce;

// The kernel thread id, cached per thread; a fork bumps the generation so
// the child's copy is fetched anew.
std::atomic<unsigned> g_ForkGeneration{1};
struct TidCache {
    unsigned Generation = 0;
    pid_t Tid = 0;
};
thread_local TidCache t_Tid;

pid_t CurrentTid()
{
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr, [] { g_ForkGeneration.fetch_add(1); });
        return true;
    }();
    (void)registered;
    unsigned generation = g_ForkGeneration.load(std::memory_order_relaxed);
    if (t_Tid.Generation != generation) {
        t_Tid.Tid = static_cast<pid_t>(syscall(SYS_gettid));
        t_Tid.Generation = generation;
    }
    return t_Tid.Tid;
}

// The "%c" text of the current second, cached per thread.
struct TimeCache {
    time_t Second = -1;
    char Text[64] = {};
};
thread_local TimeCache t_Time;

const char *CurrentTimeText()
{
    time_t now = time(nullptr);
    if (now != t_Time.Second) {
        struct tm local {};
        // The line prefix is the locale's own date and time form.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-y2k"
        size_t written = localtime_r(&now, &local) == nullptr ? 0 : strftime(t_Time.Text, sizeof(t_Time.Text), "%c", &local);
#pragma GCC diagnostic pop
        if (written == 0) {
            t_Time.Text[0] = 0;
        }
        t_Time.Second = now;
    }
    return t_Time.Text;
}

class ErrnoGuard {
public:
    ErrnoGuard() : m_Saved(errno) {}
    ~ErrnoGuard() { errno = m_Saved; }

private:
    int m_Saved;
};

class ExclusiveLogLock {
public:
    ExclusiveLogLock()
    {
        pthread_rwlock_wrlock(&g_Lock);
        g_ExclusiveOwner.store(CurrentTid());
    }
    ~ExclusiveLogLock()
    {
        g_ExclusiveOwner.store(0);
        pthread_rwlock_unlock(&g_Lock);
    }
};

void RegisterCloseAtExit()
{
    std::call_once(g_AtExitOnce, [] { atexit(CloseTraceLog); });
}

// Builds one line in place; Append* cut their output at the current limit.
class LineBuilder {
public:
    explicit LineBuilder(size_t limit) : m_Limit(limit) {}

    size_t Remaining() const { return m_Limit - m_Length; }

    void Append(const char *text, size_t length)
    {
        if (length > Remaining()) {
            length = Remaining();
        }
        memcpy(m_Buffer + m_Length, text, length);
        m_Length += length;
    }
    void Append(const char *text) { Append(text, strlen(text)); }
    void AppendChar(char c) { Append(&c, 1); }

    void AppendFormat(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list args;
        va_start(args, format);
        AppendFormatV(format, args);
        va_end(args);
    }

    void AppendFormatV(const char *format, va_list args) __attribute__((format(printf, 2, 0)))
    {
        int written = vsnprintf(m_Buffer + m_Length, Remaining() + 1, format, args);
        Advance(written);
    }

    // For snprintf calls on the non-literal plain conversion tokens.
    char *Cursor() { return m_Buffer + m_Length; }
    void Advance(int written)
    {
        if (written > 0) {
            m_Length += static_cast<size_t>(written) < Remaining() ? static_cast<size_t>(written) : Remaining();
        }
    }

    void AppendNull()
    {
        if (Remaining() >= 8) {
            Append("(null)");
        }
    }

    void SetLimit(size_t limit) { m_Limit = limit; }
    const char *Data() const { return m_Buffer; }
    size_t Length() const { return m_Length; }

private:
    char m_Buffer[kLineBuffer];
    size_t m_Length = 0;
    size_t m_Limit;
};

// Carries a va_list by reference across helpers.
struct VaArgs {
    va_list ap;
};

bool StartsWith(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// A plain C conversion token: "%", flags, width, precision, length and one
// conversion, followed by literal characters up to the next blank or "%".
// The token is one conversion taken from the caller's format and checked
// above: its argument class is chosen from its conversion letter.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void AppendPlainToken(LineBuilder &line, const char *token, size_t tokenLength, VaArgs &args)
{
    char format[24];
    memcpy(format, token, tokenLength);
    format[tokenLength] = 0;

    size_t i = 1;
    while (i < tokenLength && strchr("-+ #0'", format[i]) != nullptr) {
        ++i;
    }
    bool star = false;
    while (i < tokenLength && (isdigit(static_cast<unsigned char>(format[i])) || format[i] == '.' || format[i] == '*')) {
        star = star || format[i] == '*';
        ++i;
    }
    char length[3] = {0, 0, 0};
    size_t lengthChars = 0;
    while (i < tokenLength && strchr("hlLqjzt", format[i]) != nullptr) {
        if (lengthChars < 2) {
            length[lengthChars++] = format[i];
        }
        ++i;
    }
    char conversion = i < tokenLength ? format[i] : 0;
    bool isLong = length[0] == 'l' && length[1] == 0;
    bool isLongLong = (length[0] == 'l' && length[1] == 'l') || length[0] == 'q' || length[0] == 'j';
    bool isSize = length[0] == 'z' || length[0] == 't';

    if (conversion != 0 && strchr("aAeEfFgG", conversion) != nullptr) {
        if (length[0] == 'L') {
            long double value = va_arg(args.ap, long double);
            line.Advance(snprintf(line.Cursor(), line.Remaining() + 1, format, value));
        } else {
            double value = va_arg(args.ap, double);
            line.Advance(snprintf(line.Cursor(), line.Remaining() + 1, format, value));
        }
        return;
    }

    // Every other token takes one integer-class argument.
    if (conversion == 0 || star || strchr("diouxXcsp", conversion) == nullptr ||
        (conversion == 's' && length[0] != 0)) {
        // No conversion the C library can take with exactly one argument
        // ("%" alone, "%n", a "*" width): consume it and print nothing.
        (void)va_arg(args.ap, long long);
        return;
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int written = 0;
    if (conversion == 's') {
        written = snprintf(line.Cursor(), line.Remaining() + 1, format, va_arg(args.ap, const char *));
    } else if (conversion == 'p') {
        written = snprintf(line.Cursor(), line.Remaining() + 1, format, va_arg(args.ap, void *));
    } else if (isLongLong) {
        written = snprintf(line.Cursor(), line.Remaining() + 1, format, va_arg(args.ap, long long));
    } else if (isLong || isSize) {
        written = snprintf(line.Cursor(), line.Remaining() + 1, format, va_arg(args.ap, long));
    } else {
        written = snprintf(line.Cursor(), line.Remaining() + 1, format, va_arg(args.ap, int));
    }
#pragma GCC diagnostic pop
    line.Advance(written);
}
#pragma GCC diagnostic pop

void AppendLow8(LineBuilder &line, const WCHAR *units, size_t count)
{
    for (size_t i = 0; i < count && line.Remaining() > 0; ++i) {
        line.AppendChar(static_cast<char>(units[i] & 0xFF));
    }
}

// Integer placeholders that take the next format character as their conversion.
bool IsIntegerConversion(char c) { return c != 0 && strchr("diouxX", c) != nullptr; }

void FormatMessage(LineBuilder &line, const char *format, VaArgs &args)
{
    const char *p = format;
    while (*p != 0 && line.Remaining() > 0) {
        if (*p != '%') {
            const char *next = strchr(p, '%');
            size_t run = next != nullptr ? static_cast<size_t>(next - p) : strlen(p);
            line.Append(p, run);
            p += run;
            continue;
        }
        if (StartsWith(p, "%%")) {
            line.AppendChar('%');
            p += 2;
        } else if (StartsWith(p, "%Z")) {
            auto *s = va_arg(args.ap, const ANSI_STRING *);
            if (s == nullptr) {
                line.AppendNull();
            } else if (s->Buffer != nullptr) {
                line.Append(s->Buffer, strnlen(s->Buffer, s->Length));
            }
            p += 2;
        } else if (StartsWith(p, "%wZ") || StartsWith(p, "%lZ")) {
            auto *s = va_arg(args.ap, const UNICODE_STRING *);
            if (s == nullptr) {
                line.AppendNull();
            } else if (s->Buffer != nullptr) {
                AppendLow8(line, s->Buffer, s->Length / sizeof(WCHAR));
            }
            p += 3;
        } else if (StartsWith(p, "%C") || StartsWith(p, "%lc") || StartsWith(p, "%wc")) {
            line.AppendChar(static_cast<char>(va_arg(args.ap, int)));
            p += p[1] == 'C' ? 2 : 3;
        } else if (StartsWith(p, "%S") || StartsWith(p, "%ls") || StartsWith(p, "%ws")) {
            auto *s = va_arg(args.ap, const WCHAR *);
            if (s == nullptr) {
                line.AppendNull();
            } else {
                for (; *s != 0 && line.Remaining() > 0; ++s) {
                    line.AppendChar(static_cast<char>(*s & 0xFF));
                }
            }
            p += p[1] == 'S' ? 2 : 3;
        } else if (StartsWith(p, "%I32") || StartsWith(p, "%I64") || StartsWith(p, "%I")) {
            bool is32 = StartsWith(p, "%I32");
            p += StartsWith(p, "%I") && (is32 || StartsWith(p, "%I64")) ? 4 : 2;
            char conversion = *p;
            unsigned long long value = is32 ? va_arg(args.ap, unsigned int) : va_arg(args.ap, unsigned long long);
            if (IsIntegerConversion(conversion)) {
                char f[5] = {'%', 'l', 'l', conversion, 0};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
                line.Advance(snprintf(line.Cursor(), line.Remaining() + 1, f, value));
#pragma GCC diagnostic pop
                ++p;
            } else {
                line.AppendFormat("%llu", value);
            }
        } else if (StartsWith(p, "%i")) {
            line.AppendFormat("%d", va_arg(args.ap, int));
            p += 2;
        } else if (StartsWith(p, "%!GUID!")) {
            auto *g = va_arg(args.ap, const GUID *);
            if (g == nullptr) {
                line.AppendNull();
            } else {
                line.AppendFormat("{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g->Data1, g->Data2, g->Data3,
                                  g->Data4[0], g->Data4[1], g->Data4[2], g->Data4[3], g->Data4[4], g->Data4[5],
                                  g->Data4[6], g->Data4[7]);
            }
            p += 7;
        } else if (StartsWith(p, "%!STATUS!")) {
            line.AppendFormat("STATUS=0x%08X", va_arg(args.ap, unsigned int));
            p += 9;
        } else if (StartsWith(p, "%!TIMESTAMP!")) {
            line.AppendFormat("Time: %llx", va_arg(args.ap, unsigned long long));
            p += 12;
        } else if (StartsWith(p, "%!ERRNO!")) {
            int error = va_arg(args.ap, int);
            char text[256];
            const char *message = strerror_r(error, text, sizeof(text));
            line.AppendFormat("ERRNO=%d (%s)", error, message);
            p += 8;
        } else {
            size_t length = 1;
            while (length < 19 && p[length] != 0 && p[length] != ' ' && p[length] != '%') {
                ++length;
            }
            AppendPlainToken(line, p, length, args);
            p += length;
        }
    }
}

unsigned long long FileSize(int fd)
{
    struct stat st {};
    return fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<unsigned long long>(st.st_size) : 0;
}

// Under the exclusive lock: path.(keep-1) .. path.1 move up one, the log
// becomes path.1 and a new one is opened. The oldest is overwritten.
void RotateLog()
{
    if (g_LogPath[0] == 0 || g_LogBytes.load() < g_LogMaxBytes.load()) {
        return; // a log on a descriptor, or another writer rotated it
    }
    const unsigned keep = g_LogKeep.load();
    char from[kPathMax + 16];
    char to[kPathMax + 16];
    if (keep == 0) {
        unlink(g_LogPath);
    } else {
        for (unsigned i = keep - 1; i >= 1; --i) {
            snprintf(from, sizeof(from), "%s.%u", g_LogPath, i);
            snprintf(to, sizeof(to), "%s.%u", g_LogPath, i + 1);
            rename(from, to);
        }
        snprintf(to, sizeof(to), "%s.1", g_LogPath);
        if (rename(g_LogPath, to) != 0) {
            QvSyslog(LOG_ERR, "Unable to rotate log file %s, errno = %d", g_LogPath, errno);
        }
    }
    int old = g_LogFd.exchange(-1);
    if (old >= 0) {
        close(old);
    }
    int fd = g_LogOpener(g_LogPath);
    if (fd < 0) {
        QvSyslog(LOG_ERR, "Unable to open debug log file %s, errno = %d", g_LogPath, errno);
        g_LogBytes.store(0);
        return;
    }
    g_LogFd.store(fd);
    g_LogBytes.store(FileSize(fd));
}

void WriteLine(const LineBuilder &line)
{
    pid_t owner = g_ExclusiveOwner.load(std::memory_order_relaxed);
    bool exclusive = owner != 0 && owner == CurrentTid();
    if (!exclusive) {
        pthread_rwlock_rdlock(&g_Lock);
    }
    int fd = g_LogFd.load(std::memory_order_relaxed);
    bool full = false;
    if (fd >= 0) {
        ssize_t written = write(fd, line.Data(), line.Length());
        if (written > 0) {
            const auto bytes = static_cast<unsigned long long>(written);
            full = g_LogBytes.fetch_add(bytes) + bytes >= g_LogMaxBytes.load(std::memory_order_relaxed);
        }
    }
    if (!exclusive) {
        pthread_rwlock_unlock(&g_Lock);
    }
    if (full && !exclusive) {
        ExclusiveLogLock lock;
        RotateLog();
    }
}

void SyslogV(int priority, const char *format, va_list args) __attribute__((format(printf, 2, 0)));
void SyslogV(int priority, const char *format, va_list args)
{
    char message[1024];
    vsnprintf(message, sizeof(message), format, args);
    QvSyslogSink sink = g_SyslogSink.load();
    if (sink != nullptr) {
        sink(priority, message);
    } else {
        syslog(priority, "%s", message);
    }
}

int OpenLogPath(const char *path) { return open(path, kLogFlags, kLogMode); }

// Opens the log only when the path itself names a regular file with no other
// name: a final link, a device, a FIFO or a hard link to another file put in
// the log's place is refused (ELOOP, EINVAL, EMLINK), so the lines cannot be
// steered into a file that is not the log.
int OpenOwnLogPath(const char *path)
{
    int fd = open(path, kLogFlags | O_NOFOLLOW | O_NONBLOCK, kLogMode);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    int error = 0;
    if (fstat(fd, &st) != 0) {
        error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        error = EINVAL;
    } else if (st.st_nlink != 1) {
        error = EMLINK;
    } else if (fcntl(fd, F_SETFL, O_WRONLY | O_APPEND) != 0) {
        error = errno;
    }
    if (error != 0) {
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

} // namespace

void QvSyslog(int priority, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    SyslogV(priority, format, args);
    va_end(args);
}

void QvSetSyslogSink(QvSyslogSink sink) { g_SyslogSink.store(sink); }

LONG QvTrace(ULONG level, ULONG facility, const void *reserved1, const void *reserved2, ULONG value,
             const char *format, ...)
{
    (void)facility;
    (void)reserved1;
    (void)reserved2;
    ErrnoGuard errnoGuard;
    LONG configured = g_TraceLevel.load(std::memory_order_relaxed);
    if (level > static_cast<ULONG>(configured)) {
        return configured;
    }

    // The suffix is formatted first so that a cut message still ends the line.
    char suffix[64];
    int suffixLength = snprintf(suffix, sizeof(suffix), "\t(%ld) [%d]\n", static_cast<long>(CurrentTid()),
                                static_cast<int>(value));
    if (suffixLength <= 0 || static_cast<size_t>(suffixLength) >= sizeof(suffix)) {
        suffix[0] = '\n';
        suffix[1] = 0;
        suffixLength = 1;
    }

    LineBuilder line(QV_TRACE_MAX_LINE - static_cast<size_t>(suffixLength));
    line.Append(CurrentTimeText());
    line.AppendChar(' ');

    VaArgs args;
    va_start(args.ap, format);
    FormatMessage(line, format, args);
    va_end(args.ap);

    line.SetLimit(QV_TRACE_MAX_LINE);
    line.Append(suffix, static_cast<size_t>(suffixLength));
    WriteLine(line);
    return 0;
}

bool IsTraceEnabled(ULONG level, ULONG facility)
{
    (void)facility;
    return level <= static_cast<ULONG>(g_TraceLevel.load(std::memory_order_relaxed));
}

void QvSetTraceLogRotation(unsigned long long maxBytes, unsigned keep)
{
    g_LogMaxBytes.store(maxBytes != 0 ? maxBytes : kDefaultLogMaxBytes);
    g_LogKeep.store(keep < kMaxLogKeep ? keep : kMaxLogKeep);
}

LONG QvGetTraceLevel() { return g_TraceLevel.load(std::memory_order_relaxed); }

LONG QvSetTraceLevel(LONG level) { return g_TraceLevel.exchange(level); }

void LogLevelUpdate()
{
    static const UNICODE_STRING kTraceName = RTL_CONSTANT_STRING(u"TRACE");
    char text[100] = {};
    ULONG length = sizeof(text) - 1;
    ISettingsReader *reader = QvSettingsReader();
    NTSTATUS status = reader != nullptr ? reader->SimpleStoreRead(&kTraceName, text, &length) : STATUS_NOT_FOUND;

    LONG level = 0;
    if (!NT_SUCCESS(status)) {
        strcpy(text, "none");
        QvSyslog(LOG_INFO, "No traceLevel set via sarnelctl defaulting to %s", text);
    } else {
        text[length < sizeof(text) - 1 ? length : sizeof(text) - 1] = 0;
        static constexpr struct {
            const char *Name;
            LONG Level;
        } kLevels[] = {{"none", 0}, {"err", 2}, {"warn", 3}, {"info", 4}, {"debug", 5}};
        bool known = false;
        for (const auto &entry : kLevels) {
            if (strcmp(text, entry.Name) == 0) {
                level = entry.Level;
                known = true;
                break;
            }
        }
        if (!known) {
            QvSyslog(LOG_ERR, "Unknown log level %s (none|err|warn|info|debug). Defaulting to none", text);
        }
    }
    g_TraceLevel.store(level);
    QvSyslog(LOG_INFO, "LogLevelUpdate: %s = trace level %d.", text, static_cast<int>(level));

    static const UNICODE_STRING kMaxName = RTL_CONSTANT_STRING(u"LogMaxMiB");
    static const UNICODE_STRING kKeepName = RTL_CONSTANT_STRING(u"LogKeep");
    ULONG maxMiB = 0;
    ULONG keep = kDefaultLogKeep;
    ULONG size = sizeof(maxMiB);
    if (reader == nullptr || !NT_SUCCESS(reader->SimpleStoreRead(&kMaxName, &maxMiB, &size)) ||
        size != sizeof(maxMiB)) {
        maxMiB = 0;
    }
    size = sizeof(keep);
    if (reader == nullptr || !NT_SUCCESS(reader->SimpleStoreRead(&kKeepName, &keep, &size)) || size != sizeof(keep)) {
        keep = kDefaultLogKeep;
    }
    QvSetTraceLogRotation(maxMiB != 0 ? static_cast<unsigned long long>(maxMiB) << 20 : kDefaultLogMaxBytes, keep);
}

namespace {

void InitializeTraceLogWith(const char *path, const char *syslogIdent, int (*openLog)(const char *));

} // namespace

void InitializeTraceLog(const char *path, const char *syslogIdent)
{
    InitializeTraceLogWith(path, syslogIdent, OpenLogPath);
}

namespace {

void InitializeTraceLogWith(const char *path, const char *syslogIdent, int (*openLog)(const char *))
{
    {
        ExclusiveLogLock lock;
        int old = g_LogFd.exchange(-1);
        if (old >= 0) {
            close(old);
        }
        g_LogPath[0] = 0;
        size_t length = strlen(path);
        g_LogOpener = openLog;
        int fd = length < kPathMax ? openLog(path) : -1;
        int error = length < kPathMax ? errno : ENAMETOOLONG;
        if (fd < 0) {
            QvSyslog(LOG_ERR, "sarnel: Unable to open log file %s, errno = %d", path, error);
        } else {
            memcpy(g_LogPath, path, length + 1);
            g_LogFd.store(fd);
            g_LogBytes.store(FileSize(fd));
        }
    }
    if (syslogIdent != nullptr) {
        openlog(syslogIdent, LOG_PID | LOG_NDELAY, LOG_DAEMON);
    }
    tzset();
    if (g_EventFd.load() < 0) {
        int event = eventfd(0, EFD_CLOEXEC);
        if (event < 0) {
            QvSyslog(LOG_ERR, "sarnel: Unable to create eventfd object for trace, errno = %d", errno);
        }
        g_EventFd.store(event);
    }
    RegisterCloseAtExit();
}

} // namespace

void InitializeSensorTraceLog(bool kernelModuleBuild)
{
    std::string path = QvLogPath("sarnel-sensor.log");
    InitializeTraceLog(path.c_str(), kernelModuleBuild ? "sarnel-sensor" : "sarnel-sensor-bpf");
}

void InitializeControlToolTraceLog()
{
    std::string path = QvLogPath("sarnelctl.log");
    InitializeTraceLogWith(path.c_str(), nullptr, OpenOwnLogPath);
}

void InitializeLauncherTraceLog()
{
    std::string path = QvLogPath("sarneld.log");
    InitializeTraceLog(path.c_str(), "sarneld");
}

void InitializeTraceLogOnFd(int fd)
{
    {
        ExclusiveLogLock lock;
        int old = g_LogFd.exchange(fd);
        if (old >= 0 && old != fd) {
            close(old);
        }
        g_LogPath[0] = 0;
    }
    tzset();
    RegisterCloseAtExit();
}

void InitializeTraceLogOnOpenFd(int fd)
{
    struct stat st {};
    if (fcntl(fd, F_GETFL) < 0 || fstat(fd, &st) != 0 || S_ISSOCK(st.st_mode) || S_ISDIR(st.st_mode) ||
        S_ISBLK(st.st_mode)) {
        tzset();
        return;
    }
    InitializeTraceLogOnFd(fd);
}

void ReopenTraceLog()
{
    {
        ExclusiveLogLock lock;
        // A log taken over from a descriptor has no path to reopen: keep it.
        if (g_LogPath[0] != 0) {
            int old = g_LogFd.exchange(-1);
            if (old >= 0) {
                close(old);
            }
            int fd = g_LogOpener(g_LogPath);
            if (fd < 0) {
                QvSyslog(LOG_ERR, "Unable to open debug log file %s, errno = %d", g_LogPath, errno);
            } else {
                g_LogFd.store(fd);
                g_LogBytes.store(FileSize(fd));
            }
        }
    }
    LogLevelUpdate();
    int event = g_EventFd.load();
    if (event >= 0) {
        eventfd_write(event, 1);
    }
}

void CloseTraceLogFile()
{
    ExclusiveLogLock lock;
    int old = g_LogFd.exchange(-1);
    if (old >= 0) {
        close(old);
    }
    g_LogPath[0] = 0;
}

void CloseTraceLog()
{
    int event = g_EventFd.exchange(-1);
    if (event >= 0) {
        close(event);
    }
    // The lock itself stays valid: threads may still trace while the process exits.
    CloseTraceLogFile();
}

int GetTraceLogFd() { return g_LogFd.load(); }

int GetTraceEventFd() { return g_EventFd.load(); }
