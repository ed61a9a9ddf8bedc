#define QV_TRACE_FACILITY 8
#include "sensor/blocklist/bpf_blocklist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "runtime/base/pool.h"
#include "runtime/base/product_roots.h"
#include "runtime/base/trace.h"
#include "runtime/files/file.h"
#include "runtime/formats/fixup.h"
#include "runtime/host/host_facts.h"
#include "runtime/sync/locks.h"
#include "sensor/blocklist/rule_file_writer.h"
#include "sensor/stores/settings_store.h"

#ifndef QV_SENSOR_VERSION_MAJOR
#define QV_SENSOR_VERSION_MAJOR 7
#define QV_SENSOR_VERSION_MINOR 1
#define QV_SENSOR_VERSION_PATCH 0
#define QV_SENSOR_VERSION_BUILD 1
#endif

namespace {

constexpr ULONG kPathMax = 4096;
constexpr char kPidNamespacePath[] = "/proc/self/ns/pid";
constexpr char kSchedPreemptPath[] = "/sys/kernel/debug/sched/preempt";
constexpr char kSchedPreemptOldPath[] = "/sys/kernel/debug/sched_preempt";

constexpr BPF_RULE_VERSION kSensorVersion = {QV_SENSOR_VERSION_MAJOR, QV_SENSOR_VERSION_MINOR,
                                             QV_SENSOR_VERSION_BUILD};

// The process's one blocklist. Everything but the lock pointer is guarded by
// the lock.
struct BpfBlocklist {
    RwLock *m_Lock = nullptr;
    UCHAR m_LockCreated = 0;
    ULONG64 m_BlobSize = 0;
    UCHAR *m_Blob = nullptr;
    BPF_BLOCKLIST_RULES m_Rules{};
};
BpfBlocklist g_Blocklist;

std::mutex g_TestFactsLock;
bool g_HaveTestUname = false;
struct utsname g_TestUname;
bool g_HaveTestSensorVersion = false;
BPF_RULE_VERSION g_TestSensorVersion;

template <typename T>
T Load(ULONG64 address)
{
    T value;
    memcpy(&value, reinterpret_cast<const void *>(static_cast<ULONG_PTR>(address)), sizeof(value));
    return value;
}

ULONG64 AddressOf(const void *p) { return static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(p)); }

// ---- Validation ---------------------------------------------------------------------

struct Validation {
    ULONG64 Start;
    ULONG64 End;
    // Conditions one validation may still visit: a tree of conditions visits
    // each once, and every condition takes at least one byte of the file.
    ULONG64 Budget;
    ULONG64 Ancestors[BPF_BLOCKLIST_MAX_NESTING];
    ULONG Depth;
};

bool Inside(const Validation &v, ULONG64 address, ULONG64 length)
{
    return address >= v.Start && address <= v.End && length <= v.End - address;
}

// A text of a condition: Length bytes ending with their NUL, plus the one
// byte past the length that the format has always required to be inside.
// Length 0 is the empty text.
NTSTATUS CheckText(const Validation &v, ULONG64 text, USHORT length, const char *rangeMessage,
                   const char *terminatorMessage)
{
    if (length == 0) {
        return STATUS_SUCCESS;
    }
    if (!Inside(v, text, ULONG64{length} + 1)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "%s", rangeMessage);
        return STATUS_BAD_CONFIGURATION;
    }
    if (Load<UCHAR>(text + length - 1) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "%s", terminatorMessage);
        return STATUS_BAD_CONFIGURATION;
    }
    return STATUS_SUCCESS;
}

constexpr ULONG64 kFixedSize[] = {0,
                                  sizeof(BPF_KCONFIG_CONDITION),
                                  sizeof(BPF_FILE_CONDITION),
                                  sizeof(BPF_COMPOSITE_CONDITION),
                                  sizeof(BPF_VERSION_RANGE_CONDITION),
                                  sizeof(BPF_VERSION_COMPONENT_CONDITION),
                                  1,
                                  sizeof(BPF_PREEMPT_CONDITION)};

NTSTATUS ValidateCondition(Validation &v, ULONG64 condition);

NTSTATUS ValidateComposite(Validation &v, ULONG64 condition)
{
    const auto composite = Load<BPF_COMPOSITE_CONDITION>(condition);
    const ULONG64 children = condition + sizeof(BPF_COMPOSITE_CONDITION);
    if (!Inside(v, children, ULONG64{composite.Count} * sizeof(ULONG64))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Composite condition subconditions array out of range");
        return STATUS_BAD_CONFIGURATION;
    }
    for (ULONG i = 0; i < v.Depth; ++i) {
        if (v.Ancestors[i] == condition) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Composite condition refers to itself");
            return STATUS_BAD_CONFIGURATION;
        }
    }
    if (v.Depth == BPF_BLOCKLIST_MAX_NESTING) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Composite conditions nested deeper than %u", BPF_BLOCKLIST_MAX_NESTING);
        return STATUS_BAD_CONFIGURATION;
    }
    v.Ancestors[v.Depth++] = condition;
    NTSTATUS status = STATUS_SUCCESS;
    for (USHORT i = 0; i < composite.Count; ++i) {
        status = ValidateCondition(v, Load<ULONG64>(children + ULONG64{i} * sizeof(ULONG64)));
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid sub-condition: %u", static_cast<ULONG>(i));
            break;
        }
    }
    --v.Depth;
    return status;
}

NTSTATUS ValidateCondition(Validation &v, ULONG64 condition)
{
    if (v.Budget == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Rule file reaches too many conditions");
        return STATUS_BAD_CONFIGURATION;
    }
    --v.Budget;
    if (!Inside(v, condition, 1)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Condition pointer out of range");
        return STATUS_BAD_CONFIGURATION;
    }
    const UCHAR kind = Load<UCHAR>(condition);
    if (kind == 0 || kind > BPF_CONDITION_FULLY_PREEMPTIBLE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unknown condition type: %u", static_cast<ULONG>(kind));
        return STATUS_BAD_CONFIGURATION;
    }
    if (!Inside(v, condition, kFixedSize[kind])) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Complete condition structure out of range");
        return STATUS_BAD_CONFIGURATION;
    }
    switch (kind) {
    case BPF_CONDITION_KCONFIG: {
        const auto c = Load<BPF_KCONFIG_CONDITION>(condition);
        return CheckText(v, c.Text, c.Length, "KConfig condition key out of range",
                         "KConfig condition key is not null-terminated");
    }
    case BPF_CONDITION_FILE: {
        const auto c = Load<BPF_FILE_CONDITION>(condition);
        NTSTATUS status = CheckText(v, c.Path, c.PathLength, "File condition strings out of range",
                                    "File condition strings are not null-terminated");
        if (NT_SUCCESS(status)) {
            status = CheckText(v, c.Text, c.TextLength, "File condition strings out of range",
                               "File condition strings are not null-terminated");
        }
        return status;
    }
    case BPF_CONDITION_COMPOSITE:
        return ValidateComposite(v, condition);
    case BPF_CONDITION_VERSION_RANGE: {
        const auto c = Load<BPF_VERSION_RANGE_CONDITION>(condition);
        return CheckText(v, c.Flavours, c.FlavourLength, "Version range condition release string out of range",
                         "Version range condition release string is not null-terminated");
    }
    default:
        return STATUS_SUCCESS;
    }
}

bool IsHeaderValid(const UCHAR *blob)
{
    BPF_BLOCKLIST_HEADER header;
    memcpy(&header, blob, sizeof(header));
    return header.Magic == BPF_BLOCKLIST_MAGIC && header.Format == BPF_BLOCKLIST_FORMAT &&
           header.ChannelId == BPF_BLOCKLIST_CHANNEL_ID && header.FileKind == BPF_BLOCKLIST_FILE_KIND;
}

USHORT HeaderVersion(const UCHAR *blob)
{
    USHORT version;
    memcpy(&version, blob + offsetof(BPF_BLOCKLIST_HEADER, Version), sizeof(version));
    return version;
}

NTSTATUS ValidateStructure(const UCHAR *blob, ULONG64 size)
{
    if (size < sizeof(BPF_BLOCKLIST_HEADER)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!IsHeaderValid(blob)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid BpfBlocklist Channel header");
        return STATUS_BAD_CONFIGURATION;
    }
    Validation v{};
    v.Start = AddressOf(blob);
    v.End = v.Start + size;
    v.Budget = size;
    BPF_BLOCKLIST_HEADER header;
    memcpy(&header, blob, sizeof(header));
    const ULONG64 sensorBlocks = v.Start + sizeof(BPF_BLOCKLIST_HEADER);
    if (!Inside(v, sensorBlocks, ULONG64{header.SensorBlockCount} * sizeof(BPF_SENSOR_BLOCK))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SensorBlocks array out of range");
        return STATUS_BAD_CONFIGURATION;
    }
    for (USHORT s = 0; s < header.SensorBlockCount; ++s) {
        const auto block = Load<BPF_SENSOR_BLOCK>(sensorBlocks + ULONG64{s} * sizeof(BPF_SENSOR_BLOCK));
        if (!Inside(v, block.BaseBlocks, ULONG64{block.BaseBlockCount} * sizeof(BPF_BASE_BLOCK))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "BaseBlocks array out of range in SensorBlock %u", static_cast<ULONG>(s));
            return STATUS_BAD_CONFIGURATION;
        }
        for (USHORT b = 0; b < block.BaseBlockCount; ++b) {
            const auto base = Load<BPF_BASE_BLOCK>(block.BaseBlocks + ULONG64{b} * sizeof(BPF_BASE_BLOCK));
            NTSTATUS status = ValidateCondition(v, base.Condition);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Invalid condition, BaseBlock: %u %!STATUS!", static_cast<ULONG>(b),
                         status);
                return status;
            }
        }
    }
    return STATUS_SUCCESS;
}

// ---- Evaluation -------------------------------------------------------------------------

// A text of a validated condition: its bytes up to the NUL, empty for length 0.
const char *TextAt(ULONG64 text, USHORT length)
{
    return length == 0 ? "" : reinterpret_cast<const char *>(static_cast<ULONG_PTR>(text));
}

// Reads up to BPF_BLOCKLIST_FILE_READ_SIZE bytes of a regular file below the
// host facts root into Buffer (terminated). Opened without blocking so that
// a FIFO or device named by a rule cannot stall the caller; anything but a
// regular file is refused (errno EINVAL). *OpenFailed tells which step failed.
bool ReadSmallRegularFile(const char *path, char *buffer, ULONG *length, bool *openFailed)
{
    *length = 0;
    *openFailed = true;
    buffer[0] = 0;
    char rooted[kPathMax];
    if (!NT_SUCCESS(QvHostFactsPath(path, rooted, sizeof(rooted)))) {
        errno = ENAMETOOLONG;
        return false;
    }
    int fd = open(rooted, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int error = S_ISREG(st.st_mode) ? errno : EINVAL;
        close(fd);
        errno = error;
        return false;
    }
    *openFailed = false;
    ULONG done = 0;
    while (done < BPF_BLOCKLIST_FILE_READ_SIZE) {
        ssize_t n = read(fd, buffer + done, BPF_BLOCKLIST_FILE_READ_SIZE - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            close(fd);
            errno = error;
            return false;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<ULONG>(n);
    }
    close(fd);
    buffer[done] = 0;
    *length = done;
    return true;
}

bool FileContains(const char *path, const char *text)
{
    char buffer[BPF_BLOCKLIST_FILE_READ_SIZE + 1];
    ULONG length = 0;
    bool openFailed = false;
    if (!ReadSmallRegularFile(path, buffer, &length, &openFailed)) {
        if (openFailed) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Couldn't open file - %s, %!ERRNO!", path, errno);
        } else {
            QV_TRACE(TRACE_LEVEL_WARNING, "Couldn't read file - %s, %!ERRNO!", path, errno);
        }
        return false;
    }
    return memmem(buffer, length, text, strlen(text)) != nullptr;
}

bool KernelConfigHas(const char *line, const struct utsname *uts)
{
    const char *lines[] = {line};
    return KernelConfigHasAny(lines, 1, uts) != 0;
}

// "preempt=full" as a word of the command line: its first occurrence starts
// the line or follows white space, and white space or the end follows it.
bool CommandLineAsksFullPreemption(const char *commandLine)
{
    static constexpr char kWord[] = "preempt=full";
    const char *found = strstr(commandLine, kWord);
    if (found == nullptr) {
        return false;
    }
    const bool startsWord = found == commandLine || isspace(static_cast<unsigned char>(found[-1]));
    const char after = found[sizeof(kWord) - 1];
    return startsWord && (after == 0 || isspace(static_cast<unsigned char>(after)));
}

bool IsFullyPreemptible(const struct utsname *uts)
{
    if (KernelConfigHas("CONFIG_PREEMPT_DYNAMIC=y", uts)) {
        char buffer[BPF_BLOCKLIST_FILE_READ_SIZE + 1];
        ULONG length = 0;
        bool openFailed = false;
        bool read = ReadSmallRegularFile(kSchedPreemptPath, buffer, &length, &openFailed);
        if (!read && openFailed && errno == ENOENT) {
            read = ReadSmallRegularFile(kSchedPreemptOldPath, buffer, &length, &openFailed);
        }
        if (read) {
            return strstr(buffer, "(full)") != nullptr;
        }
        const char *commandLine = nullptr;
        NTSTATUS status = GetKernelCommandLine(&commandLine);
        if (NT_SUCCESS(status)) {
            return CommandLineAsksFullPreemption(commandLine);
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to retrieve /proc/cmdline: %!STATUS!", status);
    }
    static constexpr const char *kNotFull[] = {"CONFIG_PREEMPT_NONE=y", "CONFIG_PREEMPT_NONE_BEHAVIOUR=y",
                                               "CONFIG_PREEMPT_VOLUNTARY=y", "CONFIG_PREEMPT_VOLUNTARY_BEHAVIOUR=y"};
    if (KernelConfigHasAny(kNotFull, 4, uts) != 0) {
        return false;
    }
    static constexpr const char *kFull[] = {"CONFIG_PREEMPT=y", "CONFIG_PREEMPT_RT=y"};
    return KernelConfigHasAny(kFull, 2, uts) != 0;
}

const char *KernelFlavour(const char *release)
{
    for (const char *flavour : {"azure", "aws", "default"}) {
        if (strstr(release, flavour) != nullptr) {
            return flavour;
        }
    }
    return "unknown";
}

bool FlavourListAccepts(const char *list, const char *release)
{
    if (*list == 0) {
        return true;
    }
    const char *flavour = KernelFlavour(release);
    const size_t flavourLength = strlen(flavour);
    const char *token = list;
    for (;;) {
        const char *end = strchr(token, ',');
        const size_t length = end == nullptr ? strlen(token) : static_cast<size_t>(end - token);
        if (length > 0 && token[0] == '!') {
            return !(length - 1 == flavourLength && memcmp(token + 1, flavour, flavourLength) == 0);
        }
        if (length == flavourLength && memcmp(token, flavour, flavourLength) == 0) {
            return true;
        }
        if (end == nullptr) {
            return false;
        }
        token = end + 1;
    }
}

// The components of a packed record, which may lie at any address.
KernelVersion VersionOf(const void *components)
{
    KernelVersion version;
    memcpy(version.m_Components, components, sizeof(version.m_Components));
    version.m_Valid = TRUE;
    return version;
}

struct Facts {
    const struct utsname *Uname;
    const KernelVersion &Kernel;
};

bool EvaluateCondition(const Facts &facts, ULONG64 condition)
{
    switch (Load<UCHAR>(condition)) {
    case BPF_CONDITION_KCONFIG: {
        const auto c = Load<BPF_KCONFIG_CONDITION>(condition);
        return KernelConfigHas(TextAt(c.Text, c.Length), facts.Uname);
    }
    case BPF_CONDITION_FILE: {
        const auto c = Load<BPF_FILE_CONDITION>(condition);
        return FileContains(TextAt(c.Path, c.PathLength), TextAt(c.Text, c.TextLength));
    }
    case BPF_CONDITION_COMPOSITE: {
        const auto c = Load<BPF_COMPOSITE_CONDITION>(condition);
        const ULONG64 children = condition + sizeof(BPF_COMPOSITE_CONDITION);
        for (USHORT i = 0; i < c.Count; ++i) {
            const bool value = EvaluateCondition(facts, Load<ULONG64>(children + ULONG64{i} * sizeof(ULONG64)));
            if (c.Operator == BPF_COMPOSITE_ANY && value) {
                return true;
            }
            if (c.Operator == BPF_COMPOSITE_ALL && !value) {
                return false;
            }
        }
        return c.Operator != BPF_COMPOSITE_ANY;
    }
    case BPF_CONDITION_VERSION_RANGE: {
        const auto c = Load<BPF_VERSION_RANGE_CONDITION>(condition);
        const KernelVersion minimum = VersionOf(c.Minimum);
        const KernelVersion maximum = VersionOf(c.Maximum);
        const bool aboveMinimum =
            c.MinimumInclusive != 0 ? IsGreaterOrEqual(facts.Kernel, minimum) : IsGreater(facts.Kernel, minimum);
        const bool belowMaximum =
            c.MaximumInclusive != 0 ? IsLessOrEqual(facts.Kernel, maximum) : IsLess(facts.Kernel, maximum);
        return aboveMinimum && belowMaximum &&
               FlavourListAccepts(TextAt(c.Flavours, c.FlavourLength), facts.Uname->release);
    }
    case BPF_CONDITION_VERSION_COMPONENT: {
        const auto c = Load<BPF_VERSION_COMPONENT_CONDITION>(condition);
        return c.Index < QV_KERNEL_VERSION_COMPONENTS && facts.Kernel.m_Components[c.Index] == c.Value;
    }
    case BPF_CONDITION_ALWAYS:
        return true;
    case BPF_CONDITION_FULLY_PREEMPTIBLE:
        return IsFullyPreemptible(facts.Uname);
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Unknown condition type during deserialization.");
        return false;
    }
}

int CompareVersions(const BPF_RULE_VERSION &a, const BPF_RULE_VERSION &b)
{
    if (a.Major != b.Major) {
        return a.Major < b.Major ? -1 : 1;
    }
    if (a.Minor != b.Minor) {
        return a.Minor < b.Minor ? -1 : 1;
    }
    if (a.Build != b.Build) {
        return a.Build < b.Build ? -1 : 1;
    }
    return 0;
}

bool SensorBlockApplies(const BPF_SENSOR_BLOCK &block, const BPF_RULE_VERSION &sensor)
{
    switch (block.Kind) {
    case BPF_SENSOR_BLOCK_EQUAL:
        return CompareVersions(block.Version1, sensor) == 0 || CompareVersions(block.Version1, {0, 0, 0}) == 0;
    case BPF_SENSOR_BLOCK_BELOW:
        return CompareVersions(block.Version1, sensor) < 0;
    case BPF_SENSOR_BLOCK_ABOVE:
        return CompareVersions(block.Version1, sensor) > 0;
    case BPF_SENSOR_BLOCK_BETWEEN:
        return CompareVersions(block.Version1, sensor) <= 0 && CompareVersions(sensor, block.Version2) <= 0;
    default:
        return false;
    }
}

UCHAR ArchitectureBit(const char *machine)
{
    if (strcmp(machine, "x86_64") == 0) {
        return BPF_ARCH_X86_64;
    }
    if (strcmp(machine, "aarch64") == 0) {
        return BPF_ARCH_AARCH64;
    }
    if (strcmp(machine, "s390x") == 0) {
        return BPF_ARCH_S390X;
    }
    return 0;
}

// ---- Blobs in force -----------------------------------------------------------------

UCHAR *CopyBlob(const void *data, ULONG64 size)
{
    auto *blob = static_cast<UCHAR *>(ExAllocatePoolWithTag(0, size == 0 ? 1 : size, QV_TAG_BPF_BLOCKLIST));
    if (blob != nullptr && size != 0) {
        memcpy(blob, data, size);
    }
    return blob;
}

void FreeBlob(UCHAR *blob)
{
    if (blob != nullptr) {
        ExFreePoolWithTag(blob, QV_TAG_BPF_BLOCKLIST);
    }
}

// The saved rule file, or null (logged) when it cannot be read whole.
UCHAR *ReadSavedRuleFile(const char *name, ULONG64 *size)
{
    const std::string path = QvInstallPath(name);
    int fd = -1;
    NTSTATUS status = QvOpenFileAnsi(path.c_str(), QV_FILE_ACCESS_READ, 0, &fd);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Couldn't open file - %s, %!ERRNO!", name, errno);
        return nullptr;
    }
    ULONG64 fileSize = 0;
    if (!NT_SUCCESS(QvGetFileSize(fd, &fileSize))) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Couldn't get file size - %s", name);
        QvCloseFile(fd);
        return nullptr;
    }
    auto *blob = static_cast<UCHAR *>(ExAllocatePoolWithTag(0, fileSize == 0 ? 1 : fileSize, QV_TAG_BPF_BLOCKLIST));
    if (blob == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate memory for file content!");
        QvCloseFile(fd);
        return nullptr;
    }
    ULONG64 count = 0;
    status = QvReadFileFully(fd, blob, fileSize, &count);
    const int error = errno;
    QvCloseFile(fd);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Couldn't read file - %s, %!ERRNO!", name, error);
        FreeBlob(blob);
        return nullptr;
    }
    if (count != fileSize) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Read %lu from %s, file size %lu", static_cast<unsigned long>(count), name,
                 static_cast<unsigned long>(fileSize));
    }
    *size = count;
    return blob;
}

void SaveRuleFileName(const UCHAR *blob)
{
    BPF_BLOCKLIST_HEADER header;
    memcpy(&header, blob, sizeof(header));
    char name[BPF_BLOCKLIST_NAME_SIZE];
    int n = snprintf(name, sizeof(name), "C-%08u-%08u-%08u.sys", header.ChannelId, header.NameNumber2,
                     header.NameNumber3);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(name)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to generate channel filename");
        return;
    }
    NTSTATUS status = SimpleStoreWrite(&SettingsKey::BpfBlocklistFile, name, static_cast<ULONG>(n) + 1);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to save channel filename to SimpleStore: %!STATUS!", status);
    }
}

} // namespace

NTSTATUS BpfBlocklistFixupAndValidate(UCHAR *Blob, ULONG64 Size, BPF_BLOCKLIST_RULES *Rules)
{
    if (Blob == nullptr || Size == 0 || Rules == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Rules = {};
    if (Size < sizeof(BPF_BLOCKLIST_HEADER) || !IsHeaderValid(Blob)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid BpfBlocklist Channel header");
        return STATUS_BAD_CONFIGURATION;
    }
    NTSTATUS status = ValidateFixupObject(Blob, Size, BPF_BLOCKLIST_FIRST_REFERENCE);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not fixup channel file blob: %!STATUS!", status);
        return status;
    }
    status = ValidateStructure(Blob, Size);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not validate BpfExclusion channel file config: %!STATUS!", status);
        return status;
    }
    BPF_BLOCKLIST_HEADER header;
    memcpy(&header, Blob, sizeof(header));
    Rules->SensorBlocks = Blob + sizeof(BPF_BLOCKLIST_HEADER);
    Rules->SensorBlockCount = header.SensorBlockCount;
    return STATUS_SUCCESS;
}

UCHAR BpfBlocklistEvaluate(const BPF_BLOCKLIST_RULES *Rules, const struct utsname *Uname,
                           const KernelVersion &Kernel)
{
    if (Rules == nullptr || Rules->SensorBlocks == nullptr || Uname == nullptr) {
        return BPF_RULE_ALLOW;
    }
    const BPF_RULE_VERSION sensor = BpfBlocklistSensorVersion();
    const UCHAR architecture = ArchitectureBit(Uname->machine);
    const Facts facts{Uname, Kernel};
    for (USHORT s = 0; s < Rules->SensorBlockCount; ++s) {
        const auto block = Load<BPF_SENSOR_BLOCK>(AddressOf(Rules->SensorBlocks) + ULONG64{s} * sizeof(BPF_SENSOR_BLOCK));
        if (!SensorBlockApplies(block, sensor)) {
            continue;
        }
        for (USHORT b = 0; b < block.BaseBlockCount; ++b) {
            const auto base = Load<BPF_BASE_BLOCK>(block.BaseBlocks + ULONG64{b} * sizeof(BPF_BASE_BLOCK));
            if ((base.Architectures & architecture) != 0 && EvaluateCondition(facts, base.Condition)) {
                return base.Result;
            }
        }
    }
    return BPF_RULE_ALLOW;
}

bool IsInInitialPidNamespace()
{
    char path[kPathMax];
    if (!NT_SUCCESS(QvHostFactsPath(kPidNamespacePath, path, sizeof(path)))) {
        return false;
    }
    struct stat st {};
    if (stat(path, &st) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't stat /proc/self/ns/pid: %!ERRNO!", errno);
        return false;
    }
    return st.st_ino == BPF_BLOCKLIST_INITIAL_PID_NS_INODE;
}

BPF_RULE_VERSION BpfBlocklistSensorVersion()
{
    std::lock_guard<std::mutex> guard(g_TestFactsLock);
    return g_HaveTestSensorVersion ? g_TestSensorVersion : kSensorVersion;
}

void BpfBlocklistSetUnameForTest(const struct utsname *Uname)
{
    std::lock_guard<std::mutex> guard(g_TestFactsLock);
    g_HaveTestUname = Uname != nullptr;
    if (Uname != nullptr) {
        g_TestUname = *Uname;
    }
}

void BpfBlocklistSetSensorVersionForTest(const BPF_RULE_VERSION *Version)
{
    std::lock_guard<std::mutex> guard(g_TestFactsLock);
    g_HaveTestSensorVersion = Version != nullptr;
    if (Version != nullptr) {
        g_TestSensorVersion = *Version;
    }
}

NTSTATUS BpfBlocklistInitialize()
{
    BpfBlocklist &list = g_Blocklist;
    if (list.m_LockCreated == 0) {
        auto *lock = new (QvNonPaged, QV_TAG_BPF_BLOCKLIST_LOCK) RwLock();
        if (lock == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create bpf channel Lock");
            return STATUS_NO_MEMORY;
        }
        NTSTATUS status = lock->Initialize();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to intialize Bpf Channel Lock %!STATUS!", status);
            lock->~RwLock();
            ExFreePoolWithTag(lock, QV_TAG_BPF_BLOCKLIST_LOCK);
            return status;
        }
        list.m_Lock = lock;
        list.m_LockCreated = 1;
    }

    list.m_Lock->AcquireExclusive();
    char name[BPF_BLOCKLIST_NAME_SIZE];
    ULONG length = sizeof(name);
    UCHAR *blob = nullptr;
    ULONG64 size = 0;
    NTSTATUS status = SimpleStoreRead(&SettingsKey::BpfBlocklistFile, name, &length);
    if (NT_SUCCESS(status)) {
        if (length == 0 || name[length - 1] != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Channel file name is not null-terminated");
        } else {
            blob = ReadSavedRuleFile(name, &size);
        }
    }
    if (blob == nullptr && list.m_Blob != nullptr) {
        // Nothing to load; the rules in force stay.
        list.m_Lock->ReleaseExclusive();
        return STATUS_SUCCESS;
    }
    if (blob == nullptr) {
        const std::vector<UCHAR> &builtIn = BpfBlocklistBuiltInRules();
        size = builtIn.size();
        blob = CopyBlob(builtIn.data(), size);
        if (blob == nullptr) {
            list.m_Lock->ReleaseExclusive();
            return STATUS_NO_MEMORY;
        }
    }
    BPF_BLOCKLIST_RULES rules{};
    status = BpfBlocklistFixupAndValidate(blob, size, &rules);
    if (NT_SUCCESS(status)) {
        FreeBlob(list.m_Blob);
        list.m_Blob = blob;
        list.m_BlobSize = size;
        list.m_Rules = rules;
    } else {
        FreeBlob(blob);
    }
    list.m_Lock->ReleaseExclusive();
    return status;
}

void BpfBlocklistUninitialize()
{
    BpfBlocklist &list = g_Blocklist;
    if (list.m_LockCreated == 0) {
        return;
    }
    list.m_Lock->AcquireExclusive();
    FreeBlob(list.m_Blob);
    list.m_Blob = nullptr;
    list.m_BlobSize = 0;
    list.m_Rules = {};
    list.m_Lock->ReleaseExclusive();
    list.m_Lock->Destroy();
    list.m_Lock->~RwLock();
    ExFreePoolWithTag(list.m_Lock, QV_TAG_BPF_BLOCKLIST_LOCK);
    list.m_Lock = nullptr;
    list.m_LockCreated = 0;
}

NTSTATUS BpfBlocklistUpdateChannelFile(const void *File, ULONG64 Size)
{
    if (File == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ChannelFile is null");
        return STATUS_INVALID_PARAMETER;
    }
    if (Size < sizeof(BPF_BLOCKLIST_HEADER)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ChannelSize too small: %lu", static_cast<unsigned long>(Size));
        return STATUS_INVALID_PARAMETER;
    }
    BpfBlocklist &list = g_Blocklist;
    if (list.m_LockCreated == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "BpfBlocklist is not initialized");
        return STATUS_LOCK_NOT_INITIALIZED;
    }
    list.m_Lock->AcquireExclusive();
    const USHORT newVersion = HeaderVersion(static_cast<const UCHAR *>(File));
    if (list.m_Blob != nullptr && HeaderVersion(list.m_Blob) >= newVersion) {
        list.m_Lock->ReleaseExclusive();
        return STATUS_SUCCESS;
    }
    UCHAR *blob = CopyBlob(File, Size);
    if (blob == nullptr) {
        list.m_Lock->ReleaseExclusive();
        return STATUS_NO_MEMORY;
    }
    BPF_BLOCKLIST_RULES rules{};
    NTSTATUS status = BpfBlocklistFixupAndValidate(blob, Size, &rules);
    if (!NT_SUCCESS(status)) {
        FreeBlob(blob);
        list.m_Lock->ReleaseExclusive();
        return status;
    }
    FreeBlob(list.m_Blob);
    list.m_Blob = blob;
    list.m_BlobSize = Size;
    list.m_Rules = rules;
    SaveRuleFileName(blob);
    list.m_Lock->ReleaseExclusive();
    return STATUS_SUCCESS;
}

bool IsBpfAllowedOnKernel()
{
    if (!IsInInitialPidNamespace()) {
        return false;
    }
    struct utsname uts {};
    bool haveUname = false;
    {
        std::lock_guard<std::mutex> guard(g_TestFactsLock);
        if (g_HaveTestUname) {
            uts = g_TestUname;
            haveUname = true;
        }
    }
    if (!haveUname && uname(&uts) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Call to uname failed: %!ERRNO!", errno);
    }
    char signature[kPathMax];
    const bool rooted = NT_SUCCESS(QvHostFactsPath(QV_KERNEL_VERSION_SIGNATURE_PATH, signature, sizeof(signature)));
    const KernelVersion kernel = GetDistributionKernelVersion(&uts, rooted ? signature : nullptr);
    if (!kernel.m_Valid) {
        QV_TRACE(TRACE_LEVEL_WARNING, "kernel-version doesn't correctly parse - no BPF blocking rules checked");
        return true;
    }

    BpfBlocklist &list = g_Blocklist;
    UCHAR result = BPF_RULE_ALLOW;
    if (list.m_LockCreated == 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "No Bpf Blocklist data");
        return true;
    }
    list.m_Lock->AcquireShared();
    if (list.m_Blob == nullptr || list.m_Rules.SensorBlockCount == 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "No Bpf Blocklist data");
    } else {
        result = BpfBlocklistEvaluate(&list.m_Rules, &uts, kernel);
    }
    list.m_Lock->ReleaseShared();
    return result != BPF_RULE_BLOCK;
}

USHORT BpfBlocklistCurrentVersion()
{
    BpfBlocklist &list = g_Blocklist;
    if (list.m_LockCreated == 0) {
        return 0;
    }
    list.m_Lock->AcquireShared();
    const USHORT version = list.m_Blob != nullptr ? HeaderVersion(list.m_Blob) : 0;
    list.m_Lock->ReleaseShared();
    return version;
}
