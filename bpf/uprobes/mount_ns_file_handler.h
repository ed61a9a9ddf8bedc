#pragma once
// Opens, resolves and stats files as a process in another mount namespace
// sees them, and attaches uprobes there. One worker thread per instance
// ("MountNsThread") unshares its file-system context, enters the process's
// mount namespace for each request and returns to the sensor's afterwards;
// no other thread of the sensor changes its mount namespace. When the
// namespace cannot be used the handler falls back to procfs
// ("/proc/%d/exe", "/proc/%d/map_files/%lx-%lx"); on EACCES to the forked
// file operations, which act with the process's credentials.
//
// Each user embeds its own instance. Requests from any thread are served
// one at a time; the worker never calls back into its owner, so a caller may
// hold its own lock across a request.

#include <pthread.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "runtime/base/ntstatus.h"
#include "runtime/sync/locks.h"

struct ComponentContext;
struct bpf_link;
class IBpfLoader;
class IBpfMaps;

// The identity of a mapped file as the eBPF side reported it; a file opened
// later must match all four.
struct UprobeIdentity {
    ULONG64 Inode;
    ULONG64 CtimeNs;
    ULONG MountCounter; // dev_to_mnt_ctr of the device when the mapping was reported
    ULONG DeviceId;
};

// A mount namespace's identity: the device and inode of its namespace file.
struct MOUNT_NAMESPACE_ID {
    ULONG64 Device = 0;
    ULONG64 Inode = 0;
    bool operator==(const MOUNT_NAMESPACE_ID &) const = default;
};

class MountNamespaceFileHandler {
public:
    MountNamespaceFileHandler();
    // Ends the worker. Must not run while another thread is inside a request.
    virtual ~MountNamespaceFileHandler();
    MountNamespaceFileHandler(const MountNamespaceFileHandler &) = delete;
    MountNamespaceFileHandler &operator=(const MountNamespaceFileHandler &) = delete;

    // Gets the loader and its maps (class 0x47a) through the component model
    // and starts the worker. 0 and nothing else when the worker runs.
    NTSTATUS Initialize(ComponentContext *context);
    // The same with the loader and maps given; the handler takes its own
    // references.
    NTSTATUS Initialize(IBpfLoader *loader, IBpfMaps *maps);

    // The first process of the mount namespace that the eBPF side recorded
    // in mnt_ns_info, or 0 when it recorded none; -1 with errno ENODEV when
    // the namespace is unknown, EINVAL when the map cannot be read.
    virtual int GetPidForMountNamespace(ULONG64 namespaceId);

    // Common arguments: path as the process sees it; namespaceId 0 (or its
    // id) for the sensor's own mount namespace; pid the process the file is used by; uid
    // and gid its credentials (used by the forked helper only);
    // expectedType the S_IFMT bits the file must have, 0 for any.
    //
    // Opens read-only and close-on-exec: the descriptor or -1 with errno.
    // *size (optional) receives the file size. *openedByHelper tells whether
    // the forked helper opened it; then *helperPid is the pid to pass back
    // to StatFileInNamespace (or -1).
    int OpenFile(const char *path, ULONG64 namespaceId, int pid, ULONG uid, ULONG gid, mode_t expectedType,
                 ULONG64 *size, int *helperPid, bool *openedByHelper);
    // Opens a process's executable: the path, or "/proc/<pid>/exe" when the
    // path is empty, missing, or the namespace can only be seen through
    // procfs.
    int OpenFileOrProcfs(const char *path, ULONG64 namespaceId, int pid, ULONG uid, ULONG gid, mode_t expectedType,
                         ULONG64 *size, int *helperPid, bool *openedByHelper);
    // The canonical path into buffer (at least PATH_MAX bytes): 0 or -1 with
    // errno.
    int ResolvePath(const char *path, ULONG64 namespaceId, int pid, ULONG uid, ULONG gid, ULONG bufferSize,
                    char *buffer);
    // realpath in pid's mount namespace: buffer, or null with errno.
    char *RealpathInNamespace(const char *path, int pid, char *buffer);
    // fstat of a descriptor that OpenFile gave, through the helper when the
    // helper opened it: 0 or -1 with errno.
    int StatFileInNamespace(int descriptor, bool openedByHelper, ULONG uid, ULONG gid, int helperPid,
                            struct stat *out);

    // Attaches programName at symbol (or at *offset when it is not -1) of
    // path in the namespace, and checks that the file attached is the one
    // identity describes: 0xC0000059 (and no link) when it was replaced.
    // *offset receives the offset used; *link the attachment.
    NTSTATUS AttachUprobeInNamespace(const UprobeIdentity *identity, ULONG64 namespaceId, int pid, const char *path,
                                     const char *symbol, LONG64 *offset, const char *programName, bool retprobe,
                                     bool symbolPrefix, bpf_link **link);

private:
    enum : int {
        MESSAGE_STARTING = 0,
        MESSAGE_READY = 1,
        MESSAGE_START_FAILED = 2,
        MESSAGE_OPEN = 3,
        MESSAGE_REALPATH = 4,
        MESSAGE_ATTACH_UPROBE = 5,
        MESSAGE_QUIT = 6,
    };

    struct OpenFileRequest;

    static void *ThreadMain(void *context);
    void RunWorker();
    // Back to the sensor's own namespace unless the worker is there; false
    // when that failed (the worker's namespace is then unknown).
    bool RestoreSensorNamespace(const MOUNT_NAMESPACE_ID &sensor);
    bool EnterNamespaceOnWorker(int pid, const char *path, bool forAttach);
    void ServeOpen();
    void ServeRealpath();
    void ServeAttach();
    // Posts the request and waits for the worker's reply, under the lock.
    void Exchange(int message);

    int OpenFileCore(const OpenFileRequest &request, int targetPid, ULONG64 *size, int *helperPid,
                     bool *openedByHelper);
    int OpenInNamespace(const char *path, mode_t expectedType, int pid);
    int OpenProcessExe(const OpenFileRequest &request, ULONG64 *size, int *helperPid, bool *openedByHelper);
    NTSTATUS AttachAndVerify(const UprobeIdentity *identity, int namespacePid, const char *path, const char *symbol,
                             LONG64 *offset, const char *programName, bool retprobe, bool symbolPrefix,
                             bpf_link **link);
    bool VerifyAttachedFile(int descriptor, const UprobeIdentity *identity, const char *path, int namespacePid);
    // 0 for the sensor's own mount namespace, else the id itself.
    ULONG64 ForeignNamespace(ULONG64 namespaceId) const;

    Mutex m_MessageLock;
    sem_t m_RequestSemaphore;
    sem_t m_ReplySemaphore;
    int m_Message = MESSAGE_STARTING;

    struct {
        const char *Path;
        int Pid;
        int ExpectedType;
        int Result;
    } m_Open{};
    struct {
        const char *Path;
        int Pid;
        int Result;
        char *Buffer;
    } m_Realpath{};
    struct {
        const UprobeIdentity *Identity;
        const char *Path;
        int Pid;
        const char *Symbol;
        LONG64 *Offset;
        const char *ProgramName;
        bool Retprobe;
        bool SymbolPrefix;
        bpf_link *Link;
        NTSTATUS Status;
    } m_Attach{};

    pthread_t m_Worker{};
    bool m_WorkerRunning = false;
    bool m_SemaphoresReady = false;
    bool m_LockReady = false;
    int m_SensorNamespace = -1;
    MOUNT_NAMESPACE_ID m_Current{}; // the namespace the worker is in (worker only)
    ULONG64 m_OwnNamespaceId = 0;
    IBpfMaps *m_Maps = nullptr;
    IBpfLoader *m_Loader = nullptr;
};

// The map-files path ("/proc/<pid>/map_files/<start>-<end>") of pid's
// executable mapping of path, into a buffer of 4096 bytes: 0, 0xC0000225
// when pid maps no such file.
NTSTATUS FindMapFilesPath(int pid, const char *path, char *buffer, size_t bufferSize);
