#include "response/tasks/sandbox_provider.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/error_manager.h"
#include "core/event_throw.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/formats/fixup.h"
#include "runtime/host/os_release.h"

const IdentificationInfo SandboxDistributionFiles[6] = {
    {"/etc/centos-release", "centos", nullptr, "release "},
    {"/etc/os-release", nullptr, "\nID=", "\nVERSION_ID="},
    {"/etc/redhat-release", "rhel", nullptr, "release "},
    {"/etc/debian_version", "debian", nullptr, nullptr},
    {"/etc/SuSE-release", "sles", nullptr, "release "},
    {"/etc/lsb-release", nullptr, "DISTRIB_ID=", "DISTRIB_RELEASE="},
};

const sock_filter SandboxArchPrefix[SANDBOX_ARCH_PREFIX_COUNT] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 4),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0),
    BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x40000000, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    BPF_STMT(BPF_LD | BPF_IMM, 0),
};

namespace {

constexpr ULONG kOsReleaseRow = 1;
constexpr ULONG kDistributionFileMax = 4096;
constexpr ULONG kArchTokenMax = 64;
constexpr ULONG kDistroTokenMax = 64;
constexpr ULONG kVersionTokenMax = 32;
constexpr USHORT kFilterMaxLength = 162;
constexpr USHORT kNameMaxLength = 64;
constexpr USHORT kPathMaxLength = 4095;
constexpr ULONG kSeccompDataSize = 64; // struct seccomp_data
constexpr ULONG kScratchSlots = 16;    // BPF_MEMWORDS

template <typename T>
T LoadAt(const UCHAR *base, ULONG64 offset)
{
    T value;
    memcpy(&value, base + offset, sizeof(value));
    return value;
}

// ---- Filter strings -----------------------------------------------------

struct FilterTokens {
    char Text[kFilterMaxLength];
    const char *Token[3];
};

// Three tokens separated by ":" (runs of separators count as one).
bool SplitFilter(const char *filter, USHORT length, FilterTokens *tokens)
{
    if (length < 2 || length > kFilterMaxLength) {
        return false;
    }
    memcpy(tokens->Text, filter, length);
    tokens->Text[length - 1] = '\0';
    ULONG count = 0;
    char *p = tokens->Text;
    while (*p != '\0') {
        while (*p == ':') {
            *p++ = '\0';
        }
        if (*p == '\0') {
            break;
        }
        if (count == 3) {
            return false;
        }
        tokens->Token[count++] = p;
        while (*p != '\0' && *p != ':') {
            ++p;
        }
    }
    return count == 3;
}

bool ValidateFilter(const char *filter, USHORT length)
{
    if (length == 1) {
        if (filter[0] != '\0') {
            QV_TRACE(TRACE_LEVEL_ERROR, "Sandbox record's filter attributes string length is invalid");
            return false;
        }
        return true;
    }
    FilterTokens tokens;
    if (!SplitFilter(filter, length, &tokens)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Token count in record filter is invalid");
        return false;
    }
    if (strlen(tokens.Token[0]) >= kArchTokenMax) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid architecture token in sandbox filter");
        return false;
    }
    if (strlen(tokens.Token[1]) >= kDistroTokenMax) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid distro id token in sandbox filter");
        return false;
    }
    if (strlen(tokens.Token[2]) >= kVersionTokenMax) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid distro version token in sandbox filter");
        return false;
    }
    return true;
}

// ---- The file -------------------------------------------------------------

// The file being checked: its bytes and the slots of its fix-up chain.
class SandboxFileView {
public:
    SandboxFileView(const UCHAR *file, ULONG64 size) : m_File(file), m_Size(size) {}
    ~SandboxFileView() { ExFreePoolWithTag(m_Slots, QV_TAG_SANDBOX_FILE); }
    SandboxFileView(const SandboxFileView &) = delete;
    SandboxFileView &operator=(const SandboxFileView &) = delete;

    // Records the chain's slot offsets before the fix-up replaces them.
    NTSTATUS CollectChain(ULONG64 first)
    {
        const ULONG64 capacity = m_Size / 8 + 1;
        m_Slots = static_cast<ULONG64 *>(ExAllocatePoolWithTag(0, capacity * sizeof(ULONG64), QV_TAG_SANDBOX_FILE));
        if (m_Slots == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        for (ULONG64 at = first; at + 8 <= m_Size && m_SlotCount < capacity;) {
            m_Slots[m_SlotCount++] = at;
            const ULONG distance = LoadAt<ULONG>(m_File, at + 4);
            if (distance < 8) {
                break;
            }
            at += distance;
        }
        return STATUS_SUCCESS;
    }

    bool Contains(ULONG64 offset, ULONG64 length) const { return offset <= m_Size && length <= m_Size - offset; }

    // The offset a fixed-up slot points at (0 for null). False when the slot
    // is outside the file or not on the chain.
    bool Slot(ULONG64 slot, ULONG64 *target) const
    {
        if (!Contains(slot, 8) || !OnChain(slot)) {
            return false;
        }
        const auto pointer = LoadAt<ULONG64>(m_File, slot);
        const auto start = reinterpret_cast<ULONG64>(m_File);
        if (pointer == 0) {
            *target = 0;
            return true;
        }
        if (pointer < start || pointer - start >= m_Size) {
            return false;
        }
        *target = pointer - start;
        return true;
    }

    // [target, target + length) of a slot lies in the file and is not null.
    bool Range(ULONG64 slot, ULONG64 length, ULONG64 *target) const
    {
        return Slot(slot, target) && *target != 0 && Contains(*target, length);
    }

    const UCHAR *At(ULONG64 offset) const { return m_File + offset; }

private:
    bool OnChain(ULONG64 slot) const
    {
        ULONG64 low = 0;
        ULONG64 high = m_SlotCount;
        while (low < high) {
            const ULONG64 middle = low + (high - low) / 2;
            if (m_Slots[middle] == slot) {
                return true;
            }
            if (m_Slots[middle] < slot) {
                low = middle + 1;
            } else {
                high = middle;
            }
        }
        return false;
    }

    const UCHAR *m_File;
    ULONG64 m_Size;
    ULONG64 *m_Slots = nullptr;
    ULONG64 m_SlotCount = 0;
};

// Text of a given length whose last byte is its terminator.
bool TerminatedRange(const SandboxFileView &view, ULONG64 slot, USHORT length, ULONG64 *target)
{
    return view.Range(slot, length, target) && view.At(*target)[length - 1] == '\0';
}

NTSTATUS ValidateHeader(UCHAR *buffer, ULONG64 size, SandboxFileView *view)
{
    if (size < SANDBOX_FILE_HEADER_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Channel file pointer is not within channel file range");
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (LoadAt<ULONG>(buffer, 0) != SANDBOX_FILE_SIGNATURE ||
        LoadAt<USHORT>(buffer, 4) != SANDBOX_FILE_HEADER_VERSION || LoadAt<ULONG>(buffer, 6) != SANDBOX_CHANNEL_ID ||
        LoadAt<USHORT>(buffer, 10) != SANDBOX_FILE_KIND) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid channel header in sandbox channel file");
        return STATUS_BAD_CONFIGURATION;
    }
    NTSTATUS status = view->CollectChain(SANDBOX_FILE_RECORDS_SLOT);
    if (NT_SUCCESS(status)) {
        status = ValidateFixupObject(buffer, size, SANDBOX_FILE_RECORDS_SLOT);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not fixup sandbox channel file blob: %!STATUS!", status);
        return STATUS_BAD_CONFIGURATION;
    }
    const ULONG magic = LoadAt<ULONG>(buffer, 20);
    if (magic != SANDBOX_FILE_MAGIC) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Reported magic from channel file (%lu) doesn't match sandbox channel magic",
                 static_cast<unsigned long>(magic));
        return STATUS_BAD_CONFIGURATION;
    }
    const ULONG count = LoadAt<ULONG>(buffer, 24);
    if (count < 1 || count > SANDBOX_FILE_MAX_RECORDS) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid channel record count in sandbox provider channel file");
        return STATUS_BAD_CONFIGURATION;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ValidateSeccompRecord(const SandboxFileView &view, ULONG64 infoSlot)
{
    ULONG64 info = 0;
    if (!view.Range(infoSlot, SANDBOX_INFO_RECORD_SIZE, &info)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Seccomp record in not within channel file range");
        return STATUS_BAD_CONFIGURATION;
    }
    const USHORT length = LoadAt<USHORT>(view.At(info), 0);
    ULONG64 program = 0;
    if (!view.Slot(info + 2, &program) || program == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Seccomp filter data is null");
        return STATUS_BAD_CONFIGURATION;
    }
    if (!view.Contains(program, length)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Seccomp filter in seccomp record is not within channel file range");
        return STATUS_BAD_CONFIGURATION;
    }
    if (length < sizeof(sock_filter) || length > SANDBOX_SECCOMP_MAX_BYTES) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Seccomp filter length is invalid");
        return STATUS_BAD_CONFIGURATION;
    }
    if (!NT_SUCCESS(CheckSeccompProgram(view.At(program), length))) {
        return STATUS_BAD_CONFIGURATION;
    }
    if (!SeccompProgramChecksArch(view.At(program), length) &&
        length + sizeof(SandboxArchPrefix) > SANDBOX_SECCOMP_MAX_BYTES) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Seccomp filter leaves no room for the architecture check");
        return STATUS_BAD_CONFIGURATION;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ValidateMountRecord(const SandboxFileView &view, ULONG64 infoSlot)
{
    ULONG64 info = 0;
    if (!view.Range(infoSlot, SANDBOX_INFO_RECORD_SIZE, &info)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Mount namespace record is not within channel file range");
        return STATUS_BAD_CONFIGURATION;
    }
    const USHORT count = LoadAt<USHORT>(view.At(info), 0);
    ULONG64 paths = 0;
    if (count == 0 || !view.Slot(info + 2, &paths) || paths == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not found mount namespace paths to validate");
        return STATUS_BAD_CONFIGURATION;
    }
    if (count == 0xFFFF) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Mount namespace path count is not within range");
        return STATUS_BAD_CONFIGURATION;
    }
    if (!view.Contains(paths, ULONG64{count} * SANDBOX_PATH_RECORD_SIZE)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Mount namespace path records pointer not within channel file range");
        return STATUS_BAD_CONFIGURATION;
    }
    for (ULONG i = 0; i < count; ++i) {
        const ULONG64 record = paths + ULONG64{i} * SANDBOX_PATH_RECORD_SIZE;
        const USHORT length = LoadAt<USHORT>(view.At(record), 0);
        if (length < 2 || length > kPathMaxLength) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Mount namespace path length is invalid");
            return STATUS_BAD_CONFIGURATION;
        }
        ULONG64 path = 0;
        if (!TerminatedRange(view, record + 2, length, &path)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Mount namespace record path is not within channel file range");
            return STATUS_BAD_CONFIGURATION;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS ValidateRecord(const SandboxFileView &view, ULONG64 record)
{
    if (!view.Contains(record, SANDBOX_RECORD_SIZE)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Sandbox channel record is not within channel file range");
        return STATUS_UNSUCCESSFUL;
    }
    const UCHAR *bytes = view.At(record);
    const USHORT nameLength = LoadAt<USHORT>(bytes, 0);
    if (nameLength < 1 || nameLength > kNameMaxLength) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Sandbox record use case length is invalid");
        return STATUS_BAD_CONFIGURATION;
    }
    ULONG64 target = 0;
    if (!TerminatedRange(view, record + 2, nameLength, &target)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Sandbox record use case is not within channel file range");
        return STATUS_BAD_CONFIGURATION;
    }
    const USHORT filterLength = LoadAt<USHORT>(bytes, 12);
    bool filterValid = false;
    if (filterLength < 1 || filterLength > kFilterMaxLength) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Sandbox record's filter attributes string length is invalid");
    } else if (!TerminatedRange(view, record + 14, filterLength, &target)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Sandbox records filter not within channel file range");
    } else {
        filterValid = ValidateFilter(reinterpret_cast<const char *>(view.At(target)), filterLength);
    }
    if (!filterValid) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to validate channel record filter");
        return STATUS_BAD_CONFIGURATION;
    }
    switch (LoadAt<USHORT>(bytes, 22)) {
    case SANDBOX_INFO_SECCOMP:
        return ValidateSeccompRecord(view, record + 24);
    case SANDBOX_INFO_MOUNT_PATHS:
        return ValidateMountRecord(view, record + 24);
    default:
        QV_TRACE(TRACE_LEVEL_WARNING, "Unknown info type found in channel file");
        return STATUS_UNKNOWN_REVISION;
    }
}

// The fields of a validated record, as offsets into the kept file.
struct RecordView {
    const char *Name;
    USHORT Priority;
    const char *Filter;
    USHORT FilterLength;
    USHORT Kind;
    const UCHAR *Info;
};

const UCHAR *SlotPointer(const UCHAR *slot) { return reinterpret_cast<const UCHAR *>(LoadAt<ULONG64>(slot, 0)); }

RecordView ReadRecord(const UCHAR *file, ULONG index)
{
    const UCHAR *records = SlotPointer(file + SANDBOX_FILE_RECORDS_SLOT);
    const UCHAR *record = records + ULONG64{index} * SANDBOX_RECORD_SIZE;
    RecordView view;
    view.Name = reinterpret_cast<const char *>(SlotPointer(record + 2));
    view.Priority = LoadAt<USHORT>(record, 10);
    view.FilterLength = LoadAt<USHORT>(record, 12);
    view.Filter = reinterpret_cast<const char *>(SlotPointer(record + 14));
    view.Kind = LoadAt<USHORT>(record, 22);
    view.Info = SlotPointer(record + 24);
    return view;
}

NTSTATUS CopyPaths(const UCHAR *info, PathsInfo *paths)
{
    const USHORT count = LoadAt<USHORT>(info, 0);
    const UCHAR *records = SlotPointer(info + 2);
    paths->Paths =
        static_cast<char **>(ExAllocatePoolWithTag(0, (ULONG64{count} + 1) * sizeof(char *), QV_TAG_SANDBOX_PATHS));
    if (paths->Paths == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate memory for mount namespace path list");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memset(paths->Paths, 0, (ULONG64{count} + 1) * sizeof(char *));
    paths->EntryCount = static_cast<USHORT>(count + 1);
    for (ULONG i = 0; i < count; ++i) {
        const UCHAR *record = records + ULONG64{i} * SANDBOX_PATH_RECORD_SIZE;
        const USHORT length = LoadAt<USHORT>(record, 0);
        auto *path = static_cast<char *>(ExAllocatePoolWithTag(0, length, QV_TAG_SANDBOX_PATHS));
        if (path == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate memory for mount namespace path");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        memcpy(path, SlotPointer(record + 2), length);
        paths->Paths[i] = path;
    }
    return STATUS_SUCCESS;
}

void CopyProgram(const UCHAR *info, SandboxInfo *out)
{
    const USHORT length = LoadAt<USHORT>(info, 0);
    const UCHAR *program = SlotPointer(info + 2);
    ULONG at = 0;
    if (!SeccompProgramChecksArch(program, length)) {
        memcpy(out->SeccompProgram, SandboxArchPrefix, sizeof(SandboxArchPrefix));
        at = sizeof(SandboxArchPrefix);
    }
    memcpy(out->SeccompProgram + at, program, length);
    out->SeccompProgramLength = static_cast<USHORT>(at + length);
    out->HasSeccompProgram = true;
}

bool ReadDistributionText(const char *path, char (&text)[kDistributionFileMax + 1])
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(kDistributionFileMax);
    ULONG64 done = 0;
    while (ok && done < static_cast<ULONG64>(st.st_size)) {
        const ssize_t got = read(fd, text + done, static_cast<size_t>(st.st_size) - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        done += static_cast<ULONG64>(got);
    }
    close(fd);
    text[done] = '\0';
    return ok;
}

bool SetDistroId(MachineFilter *filter, const char *id, size_t length)
{
    if (length + 1 > sizeof(filter->DistroId)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Distro ID length: %d is greater than max length", static_cast<int>(length + 1));
        return false;
    }
    memcpy(filter->DistroId, id, length);
    filter->DistroId[length] = '\0';
    return true;
}

bool ConvertVersion(const char *text, double *version)
{
    if (*text == '"') {
        ++text;
    }
    errno = 0;
    const double value = strtod(text, nullptr);
    if (value == 0 || errno != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert distro version string to distro version numeric");
        return false;
    }
    *version = value;
    return true;
}

} // namespace

// ---- Programs -------------------------------------------------------------

NTSTATUS CheckSeccompProgram(const UCHAR *program, ULONG length)
{
    if (length == 0 || length % sizeof(sock_filter) != 0 || length > SANDBOX_SECCOMP_MAX_BYTES) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Seccomp filter length is not a whole number of instructions");
        return STATUS_BAD_CONFIGURATION;
    }
    const ULONG count = length / sizeof(sock_filter);
    for (ULONG pc = 0; pc < count; ++pc) {
        sock_filter insn;
        memcpy(&insn, program + ULONG64{pc} * sizeof(insn), sizeof(insn));
        bool valid;
        switch (insn.code) {
        case BPF_LD | BPF_W | BPF_ABS:
            valid = insn.k < kSeccompDataSize && insn.k % 4 == 0;
            break;
        case BPF_LD | BPF_W | BPF_LEN:
        case BPF_LDX | BPF_W | BPF_LEN:
        case BPF_LD | BPF_IMM:
        case BPF_LDX | BPF_IMM:
        case BPF_MISC | BPF_TAX:
        case BPF_MISC | BPF_TXA:
        case BPF_RET | BPF_K:
        case BPF_RET | BPF_A:
        case BPF_ALU | BPF_NEG:
            valid = true;
            break;
        case BPF_LD | BPF_MEM:
        case BPF_LDX | BPF_MEM:
        case BPF_ST:
        case BPF_STX:
            valid = insn.k < kScratchSlots;
            break;
        case BPF_ALU | BPF_ADD | BPF_K:
        case BPF_ALU | BPF_SUB | BPF_K:
        case BPF_ALU | BPF_MUL | BPF_K:
        case BPF_ALU | BPF_OR | BPF_K:
        case BPF_ALU | BPF_AND | BPF_K:
        case BPF_ALU | BPF_XOR | BPF_K:
        case BPF_ALU | BPF_ADD | BPF_X:
        case BPF_ALU | BPF_SUB | BPF_X:
        case BPF_ALU | BPF_MUL | BPF_X:
        case BPF_ALU | BPF_DIV | BPF_X:
        case BPF_ALU | BPF_MOD | BPF_X:
        case BPF_ALU | BPF_OR | BPF_X:
        case BPF_ALU | BPF_AND | BPF_X:
        case BPF_ALU | BPF_XOR | BPF_X:
        case BPF_ALU | BPF_LSH | BPF_X:
        case BPF_ALU | BPF_RSH | BPF_X:
            valid = true;
            break;
        case BPF_ALU | BPF_DIV | BPF_K:
        case BPF_ALU | BPF_MOD | BPF_K:
            valid = insn.k != 0;
            break;
        case BPF_ALU | BPF_LSH | BPF_K:
        case BPF_ALU | BPF_RSH | BPF_K:
            valid = insn.k < 32;
            break;
        case BPF_JMP | BPF_JA:
            valid = ULONG64{pc} + 1 + insn.k < count;
            break;
        case BPF_JMP | BPF_JEQ | BPF_K:
        case BPF_JMP | BPF_JEQ | BPF_X:
        case BPF_JMP | BPF_JGT | BPF_K:
        case BPF_JMP | BPF_JGT | BPF_X:
        case BPF_JMP | BPF_JGE | BPF_K:
        case BPF_JMP | BPF_JGE | BPF_X:
        case BPF_JMP | BPF_JSET | BPF_K:
        case BPF_JMP | BPF_JSET | BPF_X:
            valid = ULONG64{pc} + 1 + insn.jt < count && ULONG64{pc} + 1 + insn.jf < count;
            break;
        default:
            valid = false;
            break;
        }
        if (!valid) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Seccomp filter instruction %u (code 0x%x, k 0x%x) is not accepted", pc,
                     insn.code, insn.k);
            return STATUS_BAD_CONFIGURATION;
        }
        if (pc + 1 == count && BPF_CLASS(insn.code) != BPF_RET) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Seccomp filter does not end with a return");
            return STATUS_BAD_CONFIGURATION;
        }
    }
    return STATUS_SUCCESS;
}

bool SeccompProgramChecksArch(const UCHAR *program, ULONG length)
{
    const ULONG count = length / sizeof(sock_filter);
    auto at = [&](ULONG pc) {
        sock_filter insn;
        memcpy(&insn, program + ULONG64{pc} * sizeof(insn), sizeof(insn));
        return insn;
    };
    auto kills = [&](ULONG pc) {
        if (pc >= count) {
            return false;
        }
        const sock_filter insn = at(pc);
        const ULONG action = insn.k & SECCOMP_RET_ACTION_FULL;
        return insn.code == (BPF_RET | BPF_K) &&
               (action == SECCOMP_RET_KILL_PROCESS || action == SECCOMP_RET_KILL_THREAD);
    };
    if (count < 6) {
        return false;
    }
    const sock_filter load = at(0);
    const sock_filter compare = at(1);
    if (load.code != (BPF_LD | BPF_W | BPF_ABS) || load.k != 4 || compare.code != (BPF_JMP | BPF_JEQ | BPF_K) ||
        compare.k != AUDIT_ARCH_X86_64 || compare.jt == compare.jf) {
        return false;
    }
    // The other architectures' branch must end in a kill.
    if (!kills(2 + compare.jf)) {
        return false;
    }
    // x32 numbers come with the x86-64 architecture: the native branch must
    // load the number and kill it when it carries the x32 bit, or a program
    // that refuses by number is passed by the same call's x32 number.
    const ULONG native = 2 + compare.jt;
    if (native + 1 >= count) {
        return false;
    }
    const sock_filter number = at(native);
    const sock_filter x32 = at(native + 1);
    return number.code == (BPF_LD | BPF_W | BPF_ABS) && number.k == 0 && x32.code == (BPF_JMP | BPF_JSET | BPF_K) &&
           (x32.k & 0x40000000) != 0 && x32.jt != x32.jf && kills(native + 2 + x32.jt);
}

// ---- Host description -------------------------------------------------------

NTSTATUS ParseDistributionFile(const IdentificationInfo *info, const char *text, MachineFilter *filter)
{
    if (info->FixedId != nullptr) {
        if (!SetDistroId(filter, info->FixedId, strlen(info->FixedId))) {
            return STATUS_INVALID_LOCAL_PORT;
        }
    } else {
        const char *id = strstr(text, info->IdPrefix);
        if (id == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to find distro name prefix: %s in distro conf file", info->IdPrefix);
            return STATUS_NOT_FOUND;
        }
        id += strlen(info->IdPrefix);
        if (*id == '"') {
            ++id;
        }
        const size_t length = strcspn(id, "\"\n");
        if (!SetDistroId(filter, id, length)) {
            return STATUS_INVALID_LOCAL_PORT;
        }
    }
    const char *version = text;
    if (info->VersionPrefix != nullptr) {
        version = strstr(text, info->VersionPrefix);
        if (version == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to find distro version prefix in distro conf file");
            return STATUS_NOT_FOUND;
        }
        version += strlen(info->VersionPrefix);
    }
    if (!ConvertVersion(version, &filter->DistroVersion)) {
        return STATUS_DATA_ERROR;
    }
    filter->HasDistroId = true;
    filter->DistroUnknown = false;
    return STATUS_SUCCESS;
}

NTSTATUS BuildMachineFilter(MachineFilter *filter, const IdentificationInfo *files, ULONG count)
{
    memset(filter, 0, sizeof(*filter));
    filter->DistroUnknown = true;
    struct utsname host;
    if (uname(&host) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failure in uname: %!ERRNO!", errno);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create machine filter: %!STATUS!", STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    snprintf(filter->Architecture, sizeof(filter->Architecture), "%s", host.machine);
    for (ULONG i = 0; i < count; ++i) {
        MachineFilter candidate = *filter;
        NTSTATUS status;
        if (files == SandboxDistributionFiles && i == kOsReleaseRow) {
            // The system release file, with its quoting rules and test redirection.
            OsRelease release;
            if (!NT_SUCCESS(ReadSystemOsRelease(&release)) || !release.IdFound || !release.VersionIdFound) {
                continue;
            }
            status = SetDistroId(&candidate, release.Id, strlen(release.Id)) &&
                             ConvertVersion(release.VersionId, &candidate.DistroVersion)
                         ? STATUS_SUCCESS
                         : STATUS_DATA_ERROR;
            candidate.HasDistroId = NT_SUCCESS(status);
            candidate.DistroUnknown = !NT_SUCCESS(status);
        } else {
            char text[kDistributionFileMax + 1];
            if (!ReadDistributionText(files[i].File, text)) {
                continue;
            }
            status = ParseDistributionFile(&files[i], text, &candidate);
        }
        if (NT_SUCCESS(status)) {
            *filter = candidate;
            break;
        }
    }
    return STATUS_SUCCESS;
}

bool MatchSandboxFilter(const char *filter, USHORT length, const MachineFilter *machine)
{
    if (length == 1) {
        return true;
    }
    FilterTokens tokens;
    if (!SplitFilter(filter, length, &tokens) || machine->Architecture[0] == '\0') {
        QV_TRACE(TRACE_LEVEL_WARNING, "Record filter or machine architecture attribute is malformed for a match "
                                      "during filter application");
        return false;
    }
    if (strcmp(tokens.Token[0], "ArchNone") != 0 && strcmp(tokens.Token[0], machine->Architecture) != 0) {
        return false;
    }
    if (strcmp(tokens.Token[1], "DistroNone") == 0) {
        return true;
    }
    if (!machine->HasDistroId || strcmp(tokens.Token[1], machine->DistroId) != 0) {
        return false;
    }
    if (strcmp(tokens.Token[2], "VersionNone") == 0) {
        return true;
    }
    errno = 0;
    const double version = strtod(tokens.Token[2], nullptr);
    if (version == 0 || errno != 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Could not convert distro version to numeric form while applying filter");
        return false;
    }
    if (machine->DistroUnknown) {
        return false;
    }
    return version <= machine->DistroVersion;
}

// ---- The file -------------------------------------------------------------

NTSTATUS ValidateSandboxChannelFile(UCHAR *buffer, ULONG64 size)
{
    SandboxFileView view(buffer, size);
    NTSTATUS status = ValidateHeader(buffer, size, &view);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not validate sandbox channel file headers during processing: %!STATUS!",
                 status);
        return status == STATUS_INSUFFICIENT_RESOURCES ? status : STATUS_BAD_CONFIGURATION;
    }
    ULONG64 records = 0;
    if (!view.Slot(SANDBOX_FILE_RECORDS_SLOT, &records) || records == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Sandbox channel record is not within channel file range");
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG count = LoadAt<ULONG>(buffer, 24);
    for (ULONG i = 0; i < count; ++i) {
        status = ValidateRecord(view, records + ULONG64{i} * SANDBOX_RECORD_SIZE);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

SandboxProviderHelper::~SandboxProviderHelper()
{
    if (m_LockInitialized) {
        m_Lock.AcquireExclusive();
    }
    ExFreePoolWithTag(m_File, QV_TAG_SANDBOX_FILE);
    m_File = nullptr;
    if (m_LockInitialized) {
        m_Lock.ReleaseExclusive();
        m_Lock.Destroy();
    }
    ExFreePoolWithTag(m_Machine, QV_TAG_SANDBOX_FILTER);
}

NTSTATUS SandboxProviderHelper::InitializeLock()
{
    const NTSTATUS status = m_Lock.Initialize();
    m_LockInitialized = NT_SUCCESS(status);
    return status;
}

NTSTATUS SandboxProviderHelper::Initialize()
{
    m_Machine = static_cast<MachineFilter *>(ExAllocatePoolWithTag(0, sizeof(MachineFilter), QV_TAG_SANDBOX_FILTER));
    if (m_Machine == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate sandbox filter");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = BuildMachineFilter(m_Machine, SandboxDistributionFiles, 6);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize sandbox filter: %!STATUS!", status);
        return status;
    }
    return InitializeLock();
}

NTSTATUS SandboxProviderHelper::InitializeForTest(const MachineFilter &machine)
{
    if (m_Machine == nullptr) {
        m_Machine =
            static_cast<MachineFilter *>(ExAllocatePoolWithTag(0, sizeof(MachineFilter), QV_TAG_SANDBOX_FILTER));
        if (m_Machine == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    *m_Machine = machine;
    return m_LockInitialized ? STATUS_SUCCESS : InitializeLock();
}

bool SandboxProviderHelper::HasFile()
{
    m_Lock.AcquireShared();
    const bool has = m_File != nullptr;
    m_Lock.ReleaseShared();
    return has;
}

NTSTATUS SandboxProviderHelper::LoadChannelFile(const void *data, ULONG64 length)
{
    auto *buffer = static_cast<UCHAR *>(ExAllocatePoolWithTag(0, length, QV_TAG_SANDBOX_FILE));
    if (buffer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate sandbox channel file buffer");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memcpy(buffer, data, length);
    const NTSTATUS status = ValidateSandboxChannelFile(buffer, length);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(buffer, QV_TAG_SANDBOX_FILE);
        return status;
    }
    m_Lock.AcquireExclusive();
    UCHAR *old = m_File;
    m_File = buffer;
    m_FileSize = length;
    m_Lock.ReleaseExclusive();
    ExFreePoolWithTag(old, QV_TAG_SANDBOX_FILE);
    return STATUS_SUCCESS;
}

void SandboxProviderHelper::FreeSandboxInfo(SandboxInfo *info)
{
    info->SeccompProgramLength = 0;
    info->HasSeccompProgram = false;
    if (info->Paths.Paths == nullptr) {
        QV_TRACE(TRACE_LEVEL_VERBOSE, "PathsInfo is not initialized");
    } else {
        for (char **path = info->Paths.Paths; *path != nullptr; ++path) {
            ExFreePoolWithTag(*path, QV_TAG_SANDBOX_PATHS);
        }
        ExFreePoolWithTag(info->Paths.Paths, QV_TAG_SANDBOX_PATHS);
    }
    info->Paths.Paths = nullptr;
    info->Paths.EntryCount = 0;
    info->HasPaths = false;
}

NTSTATUS SandboxProviderHelper::GetSandboxInfo(SandboxInfo *out, const char *useCase)
{
    out->SeccompProgramLength = 0;
    out->HasSeccompProgram = false;
    out->Paths = {};
    out->HasPaths = false;
    m_Lock.AcquireShared();
    NTSTATUS status = STATUS_SUCCESS;
    if (m_File == nullptr) {
        QV_TRACE(TRACE_LEVEL_WARNING, "No sandboxing channel info to cater sandboxing requests");
        status = STATUS_NOT_FOUND;
    }
    const UCHAR *best[3] = {};
    USHORT bestPriority[3] = {};
    const ULONG count = status == STATUS_SUCCESS ? LoadAt<ULONG>(m_File, 24) : 0;
    for (ULONG i = 0; i < count; ++i) {
        const RecordView record = ReadRecord(m_File, i);
        if (record.Name == nullptr || record.Filter == nullptr || strcmp(record.Name, useCase) != 0 ||
            !MatchSandboxFilter(record.Filter, record.FilterLength, m_Machine)) {
            continue;
        }
        if (best[record.Kind] == nullptr || record.Priority > bestPriority[record.Kind]) {
            best[record.Kind] = record.Info;
            bestPriority[record.Kind] = record.Priority;
        }
    }
    const UCHAR *seccomp = best[SANDBOX_INFO_SECCOMP];
    const UCHAR *mounts = best[SANDBOX_INFO_MOUNT_PATHS];
    if (NT_SUCCESS(status) && seccomp == nullptr && mounts == nullptr) {
        QV_TRACE(TRACE_LEVEL_WARNING, "No sandboxing info could be found or selected for usecase %s", useCase);
        status = STATUS_NOT_FOUND;
    } else if (NT_SUCCESS(status) && mounts == nullptr) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Could not found mount namespacing info for usecase %s", useCase);
        status = STATUS_UNSUCCESSFUL;
    } else if (NT_SUCCESS(status)) {
        status = CopyPaths(mounts, &out->Paths);
        if (NT_SUCCESS(status)) {
            out->HasPaths = true;
            if (seccomp != nullptr) {
                CopyProgram(seccomp, out);
            } else {
                QV_TRACE(TRACE_LEVEL_WARNING, "Could not found seccomp info for usecase %s", useCase);
            }
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, "Error in getting mount namespacing info for usecase %s", useCase);
            QV_TRACE(TRACE_LEVEL_ERROR, "Sandboxing record info allocation failed");
        }
    }
    m_Lock.ReleaseShared();
    if (!NT_SUCCESS(status)) {
        FreeSandboxInfo(out);
        QV_TRACE(TRACE_LEVEL_WARNING, "Sandbox provider is unable to fetch sandboxing info for use case %s", useCase);
    }
    return status;
}

// ---- The component ----------------------------------------------------------

SandboxProvider::SandboxProvider(ComponentContext *context) : SharedObjectBase(context) {}

SandboxProvider::~SandboxProvider()
{
    if (m_Registration != nullptr) {
        if (m_RegistrationHandle != nullptr) {
            m_Registration->UnregisterChannelNotification(m_RegistrationHandle);
        }
        ReleaseInterface(m_Registration);
    }
}

NTSTATUS SandboxProvider::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(static_cast<SharedObjectBase *>(this)), object);
    case IID_IChannelNotificationSink:
        return GiveInterface(static_cast<IChannelNotificationSink *>(this), object);
    case IID_ISandboxProvider:
        return GiveInterface(static_cast<ISandboxProvider *>(this), object);
    default:
        return RefuseInterface(object);
    }
}

NTSTATUS SandboxProvider::Initialize()
{
    NTSTATUS status = m_Helper.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get SandboxProviderHelper interface: %!STATUS!", status);
        return status;
    }
    status = ComponentContextOps.CreateInstance(m_Context, CLID_ChannelManager, IID_IChannelNotificationRegistration,
                                                reinterpret_cast<void **>(&m_Registration));
    if (!NT_SUCCESS(status)) {
        m_Registration = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get ChannelNotificationReg interface: %!STATUS!", status);
        return status;
    }
    status = m_Registration->RegisterChannelNotification(SANDBOX_CHANNEL_ID, this, &m_RegistrationHandle);
    if (!NT_SUCCESS(status)) {
        m_RegistrationHandle = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't register sandbox provider channel notification: %!STATUS!", status);
    }
    return status;
}

NTSTATUS SandboxProvider::OnChannelData(IEventBus *bus, ULONG channel, const void *content, ULONG64 size)
{
    if (content == nullptr || size == 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Channel content is empty");
        return STATUS_INVALID_BUFFER_SIZE;
    }
    if (size < SANDBOX_FILE_RECORDS_SLOT) {
        QV_TRACE(TRACE_LEVEL_WARNING, "ContentSize is invalid: 0x%I64x", size);
        if (IErrorManager *errors = GetErrorManager(IID_IErrorManager)) {
            errors->ReportError(CLID_SandboxProvider, STATUS_REPORT_CONTENT_SIZE, 0, 190, channel,
                                static_cast<ULONG64>(-1), 1, nullptr);
        }
        return STATUS_INVALID_BUFFER_SIZE;
    }
    if (channel != SANDBOX_CHANNEL_ID) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Channel Id mismatch, cannot process sandbox channel file: %!STATUS!",
                 STATUS_BAD_CONFIGURATION);
        return STATUS_BAD_CONFIGURATION;
    }
    const NTSTATUS loaded = m_Helper.LoadChannelFile(content, size);
    if (!NT_SUCCESS(loaded)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not process cloud sent sandbox channel file");
        return loaded;
    }
    const NTSTATUS status = FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_SANDBOX_CHANNEL_LOADED, bus, 0);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw sandbox channel loaded event: %!STATUS!", status);
    }
    return STATUS_SUCCESS;
}

NTSTATUS SandboxProvider::GetSandboxInfo(SandboxInfo *out, const char *useCase)
{
    return m_Helper.GetSandboxInfo(out, useCase);
}

void SandboxProvider::FreeSandboxInfo(SandboxInfo *info) { SandboxProviderHelper::FreeSandboxInfo(info); }
