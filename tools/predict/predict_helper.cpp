// The prediction helper: options and mode, hardening, and the three runs
// (full, predict-only, rules-only) over the prediction layer.

#define QV_TRACE_FACILITY 25

#include "tools/predict/predict_helper.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <getopt.h>
#include <linux/audit.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <linux/securebits.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "response/analysis/prediction_records.h"
#include "runtime/base/trace.h"
#include "tools/predict/standin/nrva.h"

namespace {

// Exit status of the -1 cases.
constexpr int kFailed = -1;

bool IsOpen(int fd) { return fcntl(fd, F_GETFL) >= 0; }

bool IsRegularFile(int fd)
{
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

int ReadFully(int fd, void *buffer, size_t size, size_t *done)
{
    *done = 0;
    while (*done < size) {
        ssize_t n = read(fd, static_cast<uint8_t *>(buffer) + *done, size - *done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            QV_TRACE(TRACE_LEVEL_ERROR, "read: %!ERRNO!", errno);
            return kFailed;
        }
        if (n == 0) {
            break;
        }
        *done += static_cast<size_t>(n);
    }
    return 0;
}

int WriteFully(int fd, const void *bytes, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, static_cast<const uint8_t *>(bytes) + done, size - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            QV_TRACE(TRACE_LEVEL_ERROR, "write: %!ERRNO!", errno);
            return kFailed;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

int WritePredictionRecord(const PredictionRecord &record)
{
    return WriteFully(PREDICT_FD_PREDICTION, &record, sizeof(record));
}

// ---- libcrypto ----------------------------------------------------------

using Sha256Init = int (*)(void *);
using Sha256Update = int (*)(void *, const void *, size_t);
using Sha256Final = int (*)(unsigned char *, void *);

struct CryptoLibrary {
    void *Handle = nullptr;
    Sha256Init Init = nullptr;
    Sha256Update Update = nullptr;
    Sha256Final Final = nullptr;
};
CryptoLibrary g_Crypto;

// ---- options --------------------------------------------------------------

enum OptionId {
    OPT_LOG_LEVEL = 1,
    OPT_FSUID,
    OPT_FSGID,
    OPT_NOROOT,
    OPT_SECCOMP,
    OPT_NO_SECCOMP,
    OPT_NO_HASH,
    OPT_DEBUG
};

const option kOptions[] = {
    {"log-level", required_argument, nullptr, OPT_LOG_LEVEL},
    {"fsuid", required_argument, nullptr, OPT_FSUID},
    {"fsgid", required_argument, nullptr, OPT_FSGID},
    {"noroot", no_argument, nullptr, OPT_NOROOT},
    {"seccomp", no_argument, nullptr, OPT_SECCOMP},
    {"no-seccomp", no_argument, nullptr, OPT_NO_SECCOMP},
    {"no-hash", no_argument, nullptr, OPT_NO_HASH},
    {"debug", no_argument, nullptr, OPT_DEBUG},
    {nullptr, 0, nullptr, 0},
};

// A numeric id argument; 2^32 and more become all ones.
uint32_t IdArgument(const char *text)
{
    errno = 0;
    unsigned long long value = strtoull(text, nullptr, 0);
    if (errno == ERANGE || value > 0xFFFFFFFFull) {
        return 0xFFFFFFFF;
    }
    return static_cast<uint32_t>(value);
}

// setfsuid and setfsgid report the previous value; a second call with an
// invalid id reads the current one back.
bool SetFsuid(uint32_t uid)
{
    setfsuid(uid);
    return static_cast<uint32_t>(setfsuid(static_cast<uid_t>(-1))) == uid;
}

bool SetFsgid(uint32_t gid)
{
    setfsgid(gid);
    return static_cast<uint32_t>(setfsgid(static_cast<gid_t>(-1))) == gid;
}

const char *ProgramName(const char *argv0)
{
    if (argv0 == nullptr) {
        return "";
    }
    const char *slash = strrchr(argv0, '/');
    return slash == nullptr ? argv0 : slash + 1;
}

uint32_t ModeFromDescriptors(const char *name)
{
    const bool open0 = IsOpen(PREDICT_FD_TARGET);
    const bool open4 = IsOpen(PREDICT_FD_RULES);
    const bool open5 = IsOpen(PREDICT_FD_PREDICTION);
    const bool open6 = IsOpen(PREDICT_FD_FEATURES);
    const bool open7 = IsOpen(PREDICT_FD_STATIC_INDICATORS);

    if (strcmp(name, "sarnel-fq") == 0) {
        return PREDICT_MODE_FEATURES;
    }
    uint32_t mode = PREDICT_MODE_FEATURES | PREDICT_MODE_PREDICT;
    if (strcmp(name, "sarnel-predict") == 0) {
        if (open0 && open5 && open6 && !open4 && !open7) {
            return PREDICT_MODE_PREDICT;
        }
        mode = PREDICT_MODE_PREDICT;
    }
    if (open0 && open6 && !open5) {
        return PREDICT_MODE_FEATURES;
    }
    if (!IsRegularFile(PREDICT_FD_TARGET) && open4 && open5 && !open6) {
        return PREDICT_MODE_RULES_ONLY;
    }
    if (!open0) {
        return PREDICT_MODE_NONE;
    }
    if (open7) {
        mode |= PREDICT_MODE_STATIC_INDICATORS;
    }
    if (open5) {
        if (open4) {
            mode |= PREDICT_MODE_FPM;
        }
    } else {
        mode &= ~PREDICT_MODE_PREDICT;
        if (open4) {
            return PREDICT_MODE_NONE;
        }
    }
    if (!open6) {
        mode &= ~PREDICT_MODE_FEATURES;
    }
    return mode;
}

// ---- hardening --------------------------------------------------------------

int LockRootAway()
{
    int bits = prctl(PR_GET_SECUREBITS);
    if (bits < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "prctl get securebits: %!ERRNO!", errno);
        return kFailed;
    }
    if ((bits & SECBIT_NOROOT) == 0 &&
        prctl(PR_SET_SECUREBITS, static_cast<unsigned long>(bits) | SECBIT_NOROOT | SECBIT_NOROOT_LOCKED) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "prctl set noroot: %!ERRNO!", errno);
        return kFailed;
    }
    return 0;
}

int InstallFilter()
{
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, nullptr) == 0 || errno != EFAULT) {
        QV_TRACE(TRACE_LEVEL_INFORMATION, "seccomp not available in kernel");
        return 0;
    }
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "prctl set no new privs: %!ERRNO!", errno);
    }
    sock_filter program[PREDICT_FILTER_CAPACITY];
    sock_fprog fprog{};
    fprog.len = static_cast<unsigned short>(BuildPredictHelperFilter(program, sizeof(program) / sizeof(program[0])));
    fprog.filter = program;
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "prctl set seccomp: %!ERRNO!", errno);
        return kFailed;
    }
    return 0;
}

// ---- the runs -------------------------------------------------------------

struct FileBuffer {
    uint8_t *Bytes = nullptr;
    size_t Size = 0;
    bool Mapped = false;

    ~FileBuffer()
    {
        if (Mapped) {
            munmap(Bytes, Size);
        } else {
            free(Bytes);
        }
    }

    int ReadFile(int fd, size_t size)
    {
        Bytes = static_cast<uint8_t *>(malloc(size == 0 ? 1 : size));
        if (Bytes == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "FileBuffer malloc failed: %!ERRNO!", errno);
            return kFailed;
        }
        size_t done = 0;
        if (ReadFully(fd, Bytes, size, &done) != 0) {
            return kFailed;
        }
        if (done != size) {
            QV_TRACE(TRACE_LEVEL_ERROR, "FileBuffer ReadFile bytes (%lu) read not equal to file size (%lu)",
                     static_cast<unsigned long>(done), static_cast<unsigned long>(size));
            return kFailed;
        }
        Size = size;
        return 0;
    }
};

int ReadTarget(FileBuffer *file)
{
    off_t end = lseek(PREDICT_FD_TARGET, 0, SEEK_END);
    if (end < 0 || lseek(PREDICT_FD_TARGET, 0, SEEK_SET) < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "lseek: %!ERRNO!", errno);
        return kFailed;
    }
    if (static_cast<uint64_t>(end) > NRVA_FQ_MAX_BUFFER_LENGTH) {
        QV_TRACE(TRACE_LEVEL_ERROR, "file too large: %lu", static_cast<unsigned long>(end));
        return PREDICT_EXIT_TOO_LARGE;
    }
    int status = file->ReadFile(PREDICT_FD_TARGET, static_cast<size_t>(end));
    close(PREDICT_FD_TARGET);
    return status;
}

int ReadFpmRulesFile(FileBuffer *rules)
{
    struct stat st {};
    if (fstat(PREDICT_FD_RULES, &st) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "fstat: %!ERRNO!", errno);
        return kFailed;
    }
    if (st.st_size > 0) {
        void *map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, PREDICT_FD_RULES, 0);
        if (map == MAP_FAILED) {
            QV_TRACE(TRACE_LEVEL_ERROR, "FileBuffer malloc failed: %!ERRNO!", errno);
            return kFailed;
        }
        rules->Bytes = static_cast<uint8_t *>(map);
        rules->Size = static_cast<size_t>(st.st_size);
        rules->Mapped = true;
    }
    return 0;
}

// Reads and loads the package on descriptor 4; the library's status.
int LoadFpmRulesPackage(FileBuffer *rules, uint32_t *version)
{
    int status = ReadFpmRulesFile(rules);
    if (status != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Reading FPM Rules file failed: %d", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Problem reading rules file: status: %d", status);
        return status;
    }
    status = nrva_fpm_load_rules_package(rules->Bytes, rules->Size, version);
    if (status != NRVA_OK) {
        QV_TRACE(TRACE_LEVEL_ERROR, "nrva_fpm_load_rules_package: %d", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to load FPM rules file: status: %d", status);
    }
    return status;
}

int PerformPredict(const uint8_t *features, uint64_t length, PredictionRecord *record, bool debug)
{
    int status = nrva_predict(features, length, &record->Verdict, &record->Pup);
    record->ModelVersion = nrva_predict_version();
    if (status != NRVA_OK) {
        QV_TRACE(TRACE_LEVEL_ERROR, "nrva_predict: %d", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "error from PerformPredict(): status: %d", status);
        return status;
    }
    record->Status = 0;
    if (debug) {
        QV_TRACE(TRACE_LEVEL_INFORMATION, "dirty: %d", record->Verdict.Class);
        QV_TRACE(TRACE_LEVEL_INFORMATION, "decision value: %f", static_cast<double>(record->Verdict.Value));
        QV_TRACE(TRACE_LEVEL_INFORMATION, "pup/adware: %d decision value: %f", record->Pup.Class,
                 static_cast<double>(record->Pup.Value));
    }
    return 0;
}

void PerformFpm(const FileBuffer &target, const nrva_fq_result &features, PredictionRecord *record)
{
    int32_t status = PREDICT_FPM_EVALUATED;
    FileBuffer rules;
    if (record->Verdict.Class < PREDICT_MIN_FPM_CLASS || record->Verdict.Class > PREDICT_MAX_CLASS) {
        QV_TRACE(TRACE_LEVEL_INFORMATION, "Not eligible for FPM");
        status = PREDICT_FPM_NOT_ELIGIBLE;
    } else {
        uint32_t loaded = 0;
        status = LoadFpmRulesPackage(&rules, &loaded);
        if (status == 0) {
            int evaluated =
                nrva_fpm_evaluate_rules(target.Bytes, target.Size, &features, &record->Verdict, 0, &record->Fpm);
            if (evaluated != NRVA_OK) {
                QV_TRACE(TRACE_LEVEL_ERROR, "nrva_fpm_evaluate_rules: %d", evaluated);
                QV_TRACE(TRACE_LEVEL_ERROR, "Unable to process FPM rules: status: %d", evaluated);
                status = evaluated;
            } else if (record->Fpm.RulesVersion != loaded) {
                QV_TRACE(TRACE_LEVEL_ERROR, "FPM Rule version mismatch: loaded: %u, processed: %u", loaded,
                         record->Fpm.RulesVersion);
                status = PREDICT_FPM_NOT_EVALUATED;
            }
        }
        if (status != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "error from PerformFpm(): status: %d", status);
        }
    }
    record->FpmStatus = status;
    if (status != PREDICT_FPM_EVALUATED) {
        uint32_t version = 0;
        record->Fpm.RulesVersion = nrva_fpm_loaded_rules_version(&version) == NRVA_OK ? version : PREDICT_NO_RULE;
        record->Fpm.ProductionRuleIndex = PREDICT_NO_RULE;
        record->Fpm.ProductionDisposition = 0;
        record->Fpm.StagingRuleIndex = PREDICT_NO_RULE;
        record->Fpm.StagingDisposition = 0;
    }
}

int WriteStaticIndicators(const nrva_si_result &indicators, const uint8_t digest[32])
{
    StaticIndicatorsHeader header{};
    header.Version = nrva_si_version();
    header.Count = indicators.count;
    memcpy(header.Sha256, digest, sizeof(header.Sha256));
    if (WriteFully(PREDICT_FD_STATIC_INDICATORS, &header, sizeof(header)) != 0) {
        return kFailed;
    }
    if (indicators.count != 0 &&
        WriteFully(PREDICT_FD_STATIC_INDICATORS, indicators.indicators, indicators.count * sizeof(uint16_t)) != 0) {
        return kFailed;
    }
    return 0;
}

int RunFullMode(uint32_t mode, const PredictHelperOptions &options)
{
    FileBuffer target;
    int status = ReadTarget(&target);
    if (status != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Reading Target file failed: %d", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "error from PerformTargetFileRead(): status: %d", status);
        return status;
    }
    uint8_t digest[PREDICT_DIGEST_LENGTH] = {};
    if (options.Hash && g_Crypto.Handle != nullptr && target.Size != 0 &&
        !ComputeSha256(target.Bytes, target.Size, digest)) {
        memset(digest, 0, sizeof(digest));
    }
    if (target.Size == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "target file is empty");
        QV_TRACE(TRACE_LEVEL_ERROR, "error from PerformTargetFileRead(): status: %d", PREDICT_EXIT_EMPTY_TARGET);
        return PREDICT_EXIT_EMPTY_TARGET;
    }

    nrva_fq_result features{};
    nrva_si_result indicators{};
    const bool wantIndicators = (mode & PREDICT_MODE_STATIC_INDICATORS) != 0;
    if ((mode & PREDICT_MODE_FEATURES) != 0) {
        status = nrva_fq(target.Bytes, target.Size, &features, wantIndicators ? &indicators : nullptr);
        if (status != NRVA_OK) {
            QV_TRACE(TRACE_LEVEL_ERROR, "nrva_fq failed: buffer length: %lu status: %d",
                     static_cast<unsigned long>(target.Size), status);
        }
    } else {
        status = nrva_si(target.Bytes, target.Size, &indicators);
        if (status != NRVA_OK) {
            QV_TRACE(TRACE_LEVEL_ERROR, "nrva_si: %d", status);
        }
    }
    if (status != NRVA_OK) {
        QV_TRACE(TRACE_LEVEL_ERROR, "error from PerformFQ(): status: %d", status);
        nrva_fq_free(&features);
        nrva_si_free(&indicators);
        return status;
    }
    if (options.Debug) {
        QV_TRACE(TRACE_LEVEL_INFORMATION, "fq version: %u", nrva_fq_version());
    }

    if (wantIndicators) {
        status = WriteStaticIndicators(indicators, digest);
    }
    if (status == 0 && (mode & PREDICT_MODE_PREDICT) == 0) {
        if ((mode & PREDICT_MODE_FEATURES) != 0 &&
            (WriteFully(PREDICT_FD_FEATURES, digest, sizeof(digest)) != 0 ||
             WriteFully(PREDICT_FD_FEATURES, features.features, features.length) != 0)) {
            status = kFailed;
        }
    } else if (status == 0) {
        PredictionRecord record{};
        status = PerformPredict(features.features, features.length, &record, options.Debug);
        if (status == 0) {
            record.FpmStatus = PREDICT_FPM_NOT_EVALUATED;
            if ((mode & PREDICT_MODE_FPM) != 0) {
                PerformFpm(target, features, &record);
            }
            memcpy(record.Sha256, digest, sizeof(record.Sha256));
            if (WritePredictionRecord(record) != 0) {
                status = kFailed;
            } else if ((mode & PREDICT_MODE_FEATURES) != 0 &&
                       WriteFully(PREDICT_FD_FEATURES, features.features, features.length) != 0) {
                status = kFailed;
            }
        }
    }
    nrva_fq_free(&features);
    nrva_si_free(&indicators);
    return status;
}

int RunPredictOnlyMode(const PredictHelperOptions &options)
{
    PredictionRecord record{};
    record.FpmStatus = PREDICT_FPM_NOT_EVALUATED;
    size_t done = 0;
    if (options.Hash) {
        if (ReadFully(PREDICT_FD_TARGET, record.Sha256, sizeof(record.Sha256), &done) != 0 ||
            done != sizeof(record.Sha256)) {
            return kFailed;
        }
    }
    static uint8_t features[PREDICT_MAX_FEATURE_BYTES];
    if (ReadFully(PREDICT_FD_TARGET, features, sizeof(features), &done) != 0 || done == sizeof(features)) {
        return kFailed;
    }
    close(PREDICT_FD_TARGET);
    int status = PerformPredict(features, done, &record, options.Debug);
    if (status != 0) {
        return status;
    }
    if (WritePredictionRecord(record) != 0 || WriteFully(PREDICT_FD_FEATURES, features, done) != 0) {
        return kFailed;
    }
    return 0;
}

int RunRulesOnlyMode()
{
    FileBuffer rules;
    uint32_t version = 0;
    int status = LoadFpmRulesPackage(&rules, &version);
    if (status != 0) {
        return status;
    }
    PredictionRecord record{};
    record.Status = PREDICT_STATUS_RULES_VERSION;
    record.FpmStatus = PREDICT_FPM_RULES_VERSION;
    record.Fpm.RulesVersion = version;
    return WritePredictionRecord(record);
}

int ExitStatus(int status) { return status == kFailed ? PREDICT_EXIT_FAILURE : (status & 0xFF); }

} // namespace

// ---- exported pieces ----------------------------------------------------------

size_t BuildPredictHelperFilter(sock_filter *program, size_t capacity)
{
    // The seven calls every build of the filter kills first, in their order.
    static const uint32_t killed[] = {SYS_open,     SYS_openat,   SYS_prctl,   SYS_execve,
                                      SYS_execveat, SYS_setfsuid, SYS_setfsgid};
    // What the helper, the prediction layer and the C library call once the
    // filter is on: input and output on inherited descriptors, memory,
    // threads (a new thread registers rseq and its robust list), time,
    // signals and the end. Anything else kills the process.
    static const uint32_t allowed[] = {
        SYS_read,
        SYS_write,
        SYS_readv,
        SYS_writev,
        SYS_pread64,
        SYS_pwrite64,
        SYS_preadv,
        SYS_pwritev,
        SYS_preadv2,
        SYS_pwritev2,
        SYS_lseek,
        SYS_close,
        SYS_fstat,
        SYS_newfstatat,
        SYS_statx,
        SYS_fcntl,
        SYS_mmap,
        SYS_munmap,
        SYS_mprotect,
        SYS_mremap,
        SYS_madvise,
        SYS_brk,
        SYS_futex,
        SYS_set_robust_list,
        SYS_rseq,
        SYS_sched_yield,
        SYS_sched_getaffinity,
        SYS_getpid,
        SYS_gettid,
        SYS_clock_gettime,
        SYS_clock_getres,
        SYS_gettimeofday,
        SYS_time,
        SYS_nanosleep,
        SYS_clock_nanosleep,
        SYS_getrandom,
        SYS_rt_sigaction,
        SYS_rt_sigprocmask,
        SYS_rt_sigreturn,
        SYS_sigaltstack,
        SYS_exit,
        SYS_exit_group,
    };
    constexpr size_t kKilled = sizeof(killed) / sizeof(killed[0]);
    constexpr size_t kAllowed = sizeof(allowed) / sizeof(allowed[0]);
    const size_t needed = 6 + 2 * kKilled + 2 * kAllowed + 4 + 5;
    if (capacity < needed) {
        return 0;
    }
    size_t n = 0;
    program[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
    program[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0);
    program[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
    program[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
    // x32 numbers carry this bit and pass the architecture check.
    program[n++] = BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x40000000, 0, 1);
    program[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
    for (uint32_t nr : killed) {
        program[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1);
        program[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
    }
    for (uint32_t nr : allowed) {
        program[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1);
        program[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    }
    // clone3 keeps its flags in memory: "not implemented" makes the C
    // library create its threads with clone, whose flags are checked.
    program[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1);
    program[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS);
    // No terminal control: isatty and the like learn there is no terminal.
    program[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioctl, 0, 1);
    program[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOTTY);
    // Threads, not processes.
    program[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 3);
    program[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0]));
    program[n++] = BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1);
    program[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    program[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
    return n;
}

bool LoadCryptoLibrary()
{
    static const char *const names[] = {"libcrypto.so.3",  "libcrypto.so.1.1",   "libcrypto.so.1.0.2",
                                        "libcrypto.so.10", "libcrypto.so.1.0.0", "libcrypto.so"};
    for (const char *name : names) {
        void *handle = dlopen(name, RTLD_LAZY);
        if (handle == nullptr) {
            continue;
        }
        auto init = reinterpret_cast<Sha256Init>(dlsym(handle, "SHA256_Init"));
        auto update = reinterpret_cast<Sha256Update>(dlsym(handle, "SHA256_Update"));
        auto final = reinterpret_cast<Sha256Final>(dlsym(handle, "SHA256_Final"));
        if (init != nullptr && update != nullptr && final != nullptr) {
            g_Crypto = {handle, init, update, final};
            return true;
        }
        dlclose(handle);
    }
    const char *error = dlerror();
    QV_TRACE(TRACE_LEVEL_ERROR, "unable to load libcrypto: %s", error != nullptr ? error : "not found");
    return false;
}

bool ComputeSha256(const uint8_t *bytes, size_t length, uint8_t digest[32])
{
    // Larger than any libcrypto's SHA256_CTX.
    alignas(16) unsigned char context[256];
    return g_Crypto.Handle != nullptr && g_Crypto.Init(context) == 1 && g_Crypto.Update(context, bytes, length) == 1 &&
           g_Crypto.Final(digest, context) == 1;
}

void UnloadCryptoLibrary()
{
    if (g_Crypto.Handle != nullptr) {
        dlclose(g_Crypto.Handle);
        g_Crypto = {};
    }
}

uint32_t ParsePredictHelperOptions(int argc, char **argv, PredictHelperOptions *options)
{
    optind = 0;
    opterr = 0;
    for (;;) {
        int index = 0;
        int c = getopt_long(argc, argv, ":", kOptions, &index);
        if (c == -1) {
            break;
        }
        const char *given = argv[optind - 1];
        switch (c) {
        case '?':
            QV_TRACE(TRACE_LEVEL_ERROR, "unrecognized option '%s'", given);
            return PREDICT_MODE_NONE;
        case ':':
            QV_TRACE(TRACE_LEVEL_ERROR, "option '%s' requires an argument", given);
            return PREDICT_MODE_NONE;
        default:
            break;
        }
        if (kOptions[index].has_arg == required_argument && (optarg == nullptr || optarg[0] == 0)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "missing arg for option `%s'", kOptions[index].name);
            return PREDICT_MODE_NONE;
        }
        switch (c) {
        case OPT_LOG_LEVEL: {
            long level = strtol(optarg, nullptr, 10);
            options->LogLevel = level < 0 ? 0 : (level > 5 ? 5 : level);
            if (!options->Debug) {
                QvSetTraceLevel(static_cast<LONG>(options->LogLevel));
            }
            break;
        }
        case OPT_FSUID: {
            uint32_t uid = IdArgument(optarg);
            if (!SetFsuid(uid)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "cannot set fsuid to %u", uid);
                return PREDICT_MODE_NONE;
            }
            break;
        }
        case OPT_FSGID: {
            uint32_t gid = IdArgument(optarg);
            if (!SetFsgid(gid)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "cannot set fsgid to %u", gid);
                return PREDICT_MODE_NONE;
            }
            break;
        }
        case OPT_NOROOT:
            options->NoRoot = true;
            break;
        case OPT_SECCOMP:
            options->Seccomp = true;
            break;
        case OPT_NO_SECCOMP:
            options->Seccomp = false;
            break;
        case OPT_NO_HASH:
            options->Hash = false;
            break;
        case OPT_DEBUG:
            options->Debug = true;
            QvSetTraceLevel(6);
            break;
        default:
            break;
        }
    }
    return ModeFromDescriptors(ProgramName(argc > 0 ? argv[0] : nullptr));
}

int PredictHelperMain(int argc, char **argv)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    prctl(PR_SET_DUMPABLE, 0);
    // A reader that went away makes a write fail (exit 255), not a signal
    // death that the sensor would report as an unexpected kill.
    signal(SIGPIPE, SIG_IGN);
    QvSetTraceLevel(2);
    InitializeTraceLogOnOpenFd(PREDICT_FD_TRACE_LOG);

    PredictHelperOptions options;
    uint32_t mode = ParsePredictHelperOptions(argc, argv, &options);
    if (options.Debug) {
        QV_TRACE(TRACE_LEVEL_INFORMATION, "fqpredict running in mode: %x", mode);
    }
    if (mode == PREDICT_MODE_NONE) {
        return PREDICT_EXIT_FAILURE;
    }
    if (options.NoRoot && LockRootAway() != 0) {
        return PREDICT_EXIT_FAILURE;
    }
    if ((mode & (PREDICT_MODE_FEATURES | PREDICT_MODE_STATIC_INDICATORS)) != 0 && options.Hash &&
        !LoadCryptoLibrary()) {
        return PREDICT_EXIT_FAILURE;
    }
    if (options.Seccomp && InstallFilter() != 0) {
        UnloadCryptoLibrary();
        return PREDICT_EXIT_FAILURE;
    }
    int status;
    if (mode == PREDICT_MODE_PREDICT) {
        status = RunPredictOnlyMode(options);
    } else if (mode == PREDICT_MODE_RULES_ONLY) {
        status = RunRulesOnlyMode();
    } else {
        status = RunFullMode(mode, options);
    }
    close(2);
    close(1);
    UnloadCryptoLibrary();
    return ExitStatus(status);
}
