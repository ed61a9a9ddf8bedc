// The process's own definitions of the C library's opening functions. The
// dynamic linker binds every call in the process to the executable first, so
// each descriptor and stream opened here, also by loaded libraries, is
// close-on-exec and no child process inherits it by accident. On C libraries
// up to 2.25 the user, group and shadow lookups and getifaddrs are also kept
// apart from fork, which could otherwise copy a held internal lock into the
// child.

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <grp.h>
#include <ifaddrs.h>
#include <pthread.h>
#include <pwd.h>
#include <shadow.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#define QV_EXPORT __attribute__((visibility("default")))

// The C library's own entry points behind its public names.
extern "C" int __open(const char *path, int flags, ...);
extern "C" int __open64(const char *path, int flags, ...);
extern "C" FILE *_IO_fopen(const char *path, const char *mode);

namespace {

using FopenFunction = FILE *(*)(const char *, const char *);
using FreopenFunction = FILE *(*)(const char *, const char *, FILE *);
using GetifaddrsFunction = int (*)(struct ifaddrs **);
using GetpwnamFunction = int (*)(const char *, struct passwd *, char *, size_t, struct passwd **);
using GetpwuidFunction = int (*)(uid_t, struct passwd *, char *, size_t, struct passwd **);
using GetgrnamFunction = int (*)(const char *, struct group *, char *, size_t, struct group **);
using GetgrgidFunction = int (*)(gid_t, struct group *, char *, size_t, struct group **);
using GetspnamFunction = int (*)(const char *, struct spwd *, char *, size_t, struct spwd **);

struct NextDefinitions {
    FopenFunction Fopen64;
    FreopenFunction Freopen;
    FreopenFunction Freopen64;
    GetifaddrsFunction Getifaddrs;
    GetpwnamFunction Getpwnam;
    GetpwuidFunction Getpwuid;
    GetgrnamFunction Getgrnam;
    GetgrgidFunction Getgrgid;
    GetspnamFunction Getspnam;
};

NextDefinitions g_Next;
pthread_once_t g_NextOnce = PTHREAD_ONCE_INIT;

template <typename T>
T Next(const char *name)
{
    return reinterpret_cast<T>(dlsym(RTLD_NEXT, name));
}

void LookUpNextDefinitions()
{
    g_Next.Fopen64 = Next<FopenFunction>("fopen64");
    g_Next.Freopen = Next<FreopenFunction>("freopen");
    g_Next.Freopen64 = Next<FreopenFunction>("freopen64");
    g_Next.Getifaddrs = Next<GetifaddrsFunction>("getifaddrs");
    g_Next.Getpwnam = Next<GetpwnamFunction>("getpwnam_r");
    g_Next.Getpwuid = Next<GetpwuidFunction>("getpwuid_r");
    g_Next.Getgrnam = Next<GetgrnamFunction>("getgrnam_r");
    g_Next.Getgrgid = Next<GetgrgidFunction>("getgrgid_r");
    g_Next.Getspnam = Next<GetspnamFunction>("getspnam_r");
}

// Libraries' constructors run before the program's, so a wrapper may be
// called before start-up has looked anything up.
const NextDefinitions &NextFunctions()
{
    pthread_once(&g_NextOnce, LookUpNextDefinitions);
    return g_Next;
}

// A group of calls that fork must not interrupt: callers hold the lock shared,
// fork takes it exclusively. Raw locks with static initializers: the
// interposers run before any start-up step and link no runtime library.
struct ForkProtection {
    bool Enabled;
    pthread_rwlock_t Lock;
};

ForkProtection g_IfaddrsProtection = {false, PTHREAD_RWLOCK_INITIALIZER};
ForkProtection g_UserProtection = {false, PTHREAD_RWLOCK_INITIALIZER};

template <ForkProtection *Group>
void RegisterForkHandlers()
{
    pthread_atfork([] { pthread_rwlock_wrlock(&Group->Lock); }, [] { pthread_rwlock_unlock(&Group->Lock); },
                   // Only the forking thread exists in the child: start afresh.
                   [] { Group->Lock = PTHREAD_RWLOCK_INITIALIZER; });
}

// Holds a group's lock shared for one call when the group is protected.
class ProtectedCall {
public:
    explicit ProtectedCall(ForkProtection &group) : m_Group(group.Enabled ? &group : nullptr)
    {
        if (m_Group != nullptr) {
            pthread_rwlock_rdlock(&m_Group->Lock);
        }
    }
    ~ProtectedCall()
    {
        if (m_Group != nullptr) {
            pthread_rwlock_unlock(&m_Group->Lock);
        }
    }
    ProtectedCall(const ProtectedCall &) = delete;
    ProtectedCall &operator=(const ProtectedCall &) = delete;

private:
    ForkProtection *m_Group;
};

bool NeedsMode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

// The C library reads at most six option characters after the first one and
// stops at ",": only an "e" among those makes the stream close-on-exec.
bool ModeHasCloseOnExec(const char *mode)
{
    if (mode[0] == '\0') {
        return false;
    }
    for (int i = 1; i < 7 && mode[i] != '\0' && mode[i] != ','; ++i) {
        if (mode[i] == 'e') {
            return true;
        }
    }
    return false;
}

constexpr size_t kMaxCopiedMode = 30;

// Builds the mode to pass on: "e" goes right after the access letter, where
// the C library is sure to read it and before any ",ccs=" part. Returns false
// when the stream must be made close-on-exec after opening instead (a mode
// too long to copy).
bool PrepareMode(const char *mode, char (&copy)[kMaxCopiedMode + 2], const char **passed)
{
    *passed = mode;
    if (ModeHasCloseOnExec(mode) || mode[0] == '\0') {
        return true;
    }
    size_t length = strlen(mode);
    if (length > kMaxCopiedMode) {
        return false;
    }
    copy[0] = mode[0];
    copy[1] = 'e';
    memcpy(copy + 2, mode + 1, length); // the rest with its terminator
    *passed = copy;
    return true;
}

FILE *MakeStreamCloseOnExec(FILE *stream)
{
    if (stream != nullptr) {
        int saved = errno;
        int fd = fileno(stream);
        int flags = fd >= 0 ? fcntl(fd, F_GETFD) : -1;
        if (flags >= 0) {
            fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
        errno = saved;
    }
    return stream;
}

} // namespace

// ---- Version decision and start-up ------------------------------------------------

// True for C libraries up to 2.25 (or a version that does not parse), whose
// lookups fork must wait for.
QV_EXPORT bool QvLibcNeedsForkProtection(const char *version)
{
    int major = 0;
    int minor = 0;
    if (version == nullptr || sscanf(version, "%d.%d", &major, &minor) != 2) {
        return true;
    }
    return !(major > 2 || (major == 2 && minor > 25));
}

// Whether either group is protected in this process.
QV_EXPORT bool QvLibcForkProtectionEnabled() { return g_IfaddrsProtection.Enabled || g_UserProtection.Enabled; }

namespace {

__attribute__((constructor)) void InitializeLibcWrappers()
{
    NextFunctions();
    if (QvLibcNeedsForkProtection(gnu_get_libc_version())) {
        g_IfaddrsProtection.Enabled = true;
        RegisterForkHandlers<&g_IfaddrsProtection>();
    }
    if (QvLibcNeedsForkProtection(gnu_get_libc_version())) {
        g_UserProtection.Enabled = true;
        RegisterForkHandlers<&g_UserProtection>();
    }
}

// The reentrant user, group and shadow lookups report failures as their
// result, not through errno and -1.
template <typename Function, typename Key, typename Entry>
int CallUserLookup(Function next, Key key, Entry *entry, char *buffer, size_t size, Entry **result)
{
    if (next == nullptr) {
        *result = nullptr;
        errno = ENOTSUP;
        return ENOTSUP;
    }
    ProtectedCall call(g_UserProtection);
    return next(key, entry, buffer, size, result);
}

// The fopen family: the mode gains "e" where the C library reads it, and a
// stream opened with a mode too long to copy is made close-on-exec afterwards.
template <typename Function, typename... Rest>
FILE *OpenStreamCloseOnExec(Function next, const char *path, const char *mode, Rest... rest)
{
    if (next == nullptr) {
        errno = ENOSYS;
        return nullptr;
    }
    char copy[kMaxCopiedMode + 2];
    const char *passed = nullptr;
    bool prepared = PrepareMode(mode, copy, &passed);
    FILE *stream = next(path, passed, rest...);
    return prepared ? stream : MakeStreamCloseOnExec(stream);
}

} // namespace

// ---- Descriptors -------------------------------------------------------------------

extern "C" {

QV_EXPORT int open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (NeedsMode(flags)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    return __open(path, flags | O_CLOEXEC, mode);
}

QV_EXPORT int open64(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (NeedsMode(flags)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    return __open64(path, flags | O_CLOEXEC, mode);
}

QV_EXPORT int openat(int directoryFd, const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (NeedsMode(flags)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    return static_cast<int>(syscall(SYS_openat, directoryFd, path, flags | O_CLOEXEC, mode));
}

QV_EXPORT int openat64(int directoryFd, const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (NeedsMode(flags)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    return static_cast<int>(syscall(SYS_openat, directoryFd, path, flags | O_CLOEXEC, mode));
}

QV_EXPORT int socket(int domain, int type, int protocol) noexcept
{
    return static_cast<int>(syscall(SYS_socket, domain, type | SOCK_CLOEXEC, protocol));
}

QV_EXPORT DIR *opendir(const char *path)
{
    if (path[0] == '\0') {
        errno = ENOENT;
        return nullptr;
    }
    int fd = __open(path, O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    DIR *directory = fdopendir(fd);
    if (directory == nullptr) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return directory;
}

// ---- Streams -------------------------------------------------------------------------

QV_EXPORT FILE *fopen(const char *path, const char *mode) { return OpenStreamCloseOnExec(&_IO_fopen, path, mode); }

QV_EXPORT FILE *fopen64(const char *path, const char *mode)
{
    return OpenStreamCloseOnExec(NextFunctions().Fopen64, path, mode);
}

QV_EXPORT FILE *freopen(const char *path, const char *mode, FILE *stream)
{
    return OpenStreamCloseOnExec(NextFunctions().Freopen, path, mode, stream);
}

QV_EXPORT FILE *freopen64(const char *path, const char *mode, FILE *stream)
{
    return OpenStreamCloseOnExec(NextFunctions().Freopen64, path, mode, stream);
}

// ---- Lookups kept apart from fork ------------------------------------------------------

QV_EXPORT int getifaddrs(struct ifaddrs **list) noexcept
{
    GetifaddrsFunction next = NextFunctions().Getifaddrs;
    if (next == nullptr) {
        errno = ENOTSUP;
        return -1;
    }
    ProtectedCall call(g_IfaddrsProtection);
    return next(list);
}

QV_EXPORT int getpwnam_r(const char *name, struct passwd *entry, char *buffer, size_t size, struct passwd **result)
{
    return CallUserLookup(NextFunctions().Getpwnam, name, entry, buffer, size, result);
}

QV_EXPORT int getpwuid_r(uid_t uid, struct passwd *entry, char *buffer, size_t size, struct passwd **result)
{
    return CallUserLookup(NextFunctions().Getpwuid, uid, entry, buffer, size, result);
}

QV_EXPORT int getgrnam_r(const char *name, struct group *entry, char *buffer, size_t size, struct group **result)
{
    return CallUserLookup(NextFunctions().Getgrnam, name, entry, buffer, size, result);
}

QV_EXPORT int getgrgid_r(gid_t gid, struct group *entry, char *buffer, size_t size, struct group **result)
{
    return CallUserLookup(NextFunctions().Getgrgid, gid, entry, buffer, size, result);
}

QV_EXPORT int getspnam_r(const char *name, struct spwd *entry, char *buffer, size_t size, struct spwd **result)
{
    return CallUserLookup(NextFunctions().Getspnam, name, entry, buffer, size, result);
}

} // extern "C"
