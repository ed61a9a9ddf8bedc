// The settings store file: one 8192-byte image read whole before every
// operation and written back whole, synced, on every change. A process mutex
// serialises this process's callers; flock on the file serialises processes.

#define QV_TRACE_FACILITY 7

#include "sensor/stores/settings_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "runtime/base/pool.h"
#include "runtime/base/product_roots.h"
#include "runtime/base/status.h"

namespace {

struct SimpleStoreState {
    UCHAR *Image = nullptr; // SIMPLE_STORE_FILE_SIZE bytes, tag QV_TAG_SIMPLE_STORE
    char *Path = nullptr;   // NUL-terminated, tag QV_TAG_SIMPLE_STORE
    int Fd = -1;
};

// Taken first by every operation, then the file lock; it outlives the store so
// that a caller racing SimpleStoreClose finds the store closed, not freed.
std::mutex g_StoreLock;
SimpleStoreState g_Store;

USHORT LoadU16(const UCHAR *p) { return static_cast<USHORT>(p[0] | (p[1] << 8)); }

void StoreU16(UCHAR *p, USHORT value)
{
    p[0] = static_cast<UCHAR>(value);
    p[1] = static_cast<UCHAR>(value >> 8);
}

UCHAR *Slot(UCHAR *image, ULONG index) { return image + index * SIMPLE_STORE_SLOT_SIZE; }

bool SlotCarriesName(const UCHAR *slot, PCUNICODE_STRING name)
{
    USHORT length = LoadU16(slot + SIMPLE_STORE_NAME_LENGTH_OFFSET);
    // An empty slot carries no name, not even the empty one.
    return length != 0 && length == name->Length && memcmp(slot + SIMPLE_STORE_NAME_OFFSET, name->Buffer, length) == 0;
}

bool SameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

int FlockRetry(int fd, int operation)
{
    int result;
    do {
        result = flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    return result;
}

// Locks the store file. A repair elsewhere replaces the file by rename, so
// after locking, the descriptor must still name the file at the path;
// otherwise the current file is opened and locked instead. A failed flock is
// logged and the operation goes on unlocked.
void LockStoreFile(int operation)
{
    for (;;) {
        if (FlockRetry(g_Store.Fd, operation) != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "flock() failed:%d", errno);
            return;
        }
        struct stat held {};
        struct stat current {};
        if (fstat(g_Store.Fd, &held) != 0 || stat(g_Store.Path, &current) != 0 || SameFile(held, current)) {
            return;
        }
        int fd = open(g_Store.Path, O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            return; // replaced and gone again: keep the file we hold
        }
        close(g_Store.Fd); // releases the lock on the replaced file
        g_Store.Fd = fd;
    }
}

void UnlockStoreFile()
{
    if (flock(g_Store.Fd, LOCK_UN) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unlock attempt failed:%d", errno);
    }
}

// Reads the whole file into the image. A file shorter than the image (cut by
// something outside the store) is damaged content, not a partial image.
NTSTATUS ReadSimpleStore(int fd, UCHAR *image)
{
    ULONG done = 0;
    while (done < SIMPLE_STORE_FILE_SIZE) {
        ssize_t n = pread(fd, image + done, SIMPLE_STORE_FILE_SIZE - done, done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            NTSTATUS status = n < 0 ? QvErrnoToStatus(errno) : STATUS_DATA_ERROR;
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed read to store: %!STATUS!", status);
            return status;
        }
        done += static_cast<ULONG>(n);
    }
    return STATUS_SUCCESS;
}

// Writes the whole image and waits until it is on disk.
NTSTATUS WriteSimpleStore(int fd, const UCHAR *image)
{
    ULONG done = 0;
    while (done < SIMPLE_STORE_FILE_SIZE) {
        ssize_t n = pwrite(fd, image + done, SIMPLE_STORE_FILE_SIZE - done, done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed write to store: %!STATUS!", STATUS_UNSUCCESSFUL);
            return STATUS_UNSUCCESSFUL;
        }
        done += static_cast<ULONG>(n);
    }
    if (fsync(fd) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to flush file: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

bool ValidateSimpleStore(UCHAR *image)
{
    USHORT version = LoadU16(image);
    if (version != SIMPLE_STORE_VERSION) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Version validation failed: %d", version);
        return false;
    }
    for (ULONG i = 1; i < SIMPLE_STORE_SLOT_COUNT; i++) {
        const UCHAR *slot = Slot(image, i);
        USHORT nameLength = LoadU16(slot + SIMPLE_STORE_NAME_LENGTH_OFFSET);
        if ((nameLength & 1) != 0 || nameLength > SIMPLE_STORE_MAX_NAME) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ValidateName failed");
            return false;
        }
        if (LoadU16(slot + SIMPLE_STORE_DATA_LENGTH_OFFSET) > SIMPLE_STORE_MAX_DATA) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ValidateData failed");
            return false;
        }
    }
    return true;
}

// Reads and checks the file under the locks the caller holds.
NTSTATUS LoadImage()
{
    NTSTATUS status = ReadSimpleStore(g_Store.Fd, g_Store.Image);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ReadSimpleStore failed:%!STATUS!", status);
        return status;
    }
    if (!ValidateSimpleStore(g_Store.Image)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ValidateSimpleStore failed");
        return STATUS_DATA_ERROR;
    }
    return STATUS_SUCCESS;
}

NTSTATUS StoreImage()
{
    NTSTATUS status = WriteSimpleStore(g_Store.Fd, g_Store.Image);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed write to store:%x", status);
    }
    return status;
}

// Holds the process lock and the file lock for one value operation.
class StoreOperation {
public:
    explicit StoreOperation(int flockOperation) : m_Guard(g_StoreLock)
    {
        if (g_Store.Fd >= 0) {
            LockStoreFile(flockOperation);
        }
    }
    ~StoreOperation()
    {
        if (g_Store.Fd >= 0) {
            UnlockStoreFile();
        }
    }
    StoreOperation(const StoreOperation &) = delete;
    StoreOperation &operator=(const StoreOperation &) = delete;

    bool IsOpen() const { return g_Store.Fd >= 0; }

private:
    std::lock_guard<std::mutex> m_Guard;
};

NTSTATUS NotOpen()
{
    QV_TRACE(TRACE_LEVEL_ERROR, "Settings store is not open");
    return STATUS_INVALID_HANDLE;
}

void SyncDirectoryOf(const char *path)
{
    std::string directory(path);
    size_t slash = directory.rfind('/');
    directory.resize(slash == std::string::npos ? 0 : slash + 1);
    int fd = open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        if (fsync(fd) != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to flush store folder: %!ERRNO!", errno);
        }
        close(fd);
    }
}

// Recreates the store empty. The new image goes to a temporary file in the
// same folder, locked and synced before it replaces the old file by rename, so
// a crash during the repair leaves either file whole. On success the store's
// descriptor is the new file's (locked); the old one is closed.
NTSTATUS RepairSimpleStore()
{
    char temporary[4096];
    int length = snprintf(temporary, sizeof(temporary), "%s.%d.tmp", g_Store.Path, static_cast<int>(getpid()));
    if (length < 0 || static_cast<size_t>(length) >= sizeof(temporary)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed retrieving store path");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    unlink(temporary); // left over from a crashed repair by a process of the same id
    int fd = open(temporary, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        NTSTATUS status = QvErrnoToStatus(errno);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed opening simple store file %s: %!STATUS!", temporary, status);
        return status;
    }
    if (FlockRetry(fd, LOCK_EX) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "flock() failed:%d", errno);
    }

    memset(g_Store.Image, 0, SIMPLE_STORE_FILE_SIZE);
    StoreU16(g_Store.Image, SIMPLE_STORE_VERSION);
    NTSTATUS status = WriteSimpleStore(fd, g_Store.Image);
    if (NT_SUCCESS(status) && rename(temporary, g_Store.Path) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error renaming file '%s' to '%s;: %!ERRNO!", temporary, g_Store.Path, errno);
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        unlink(temporary);
        close(fd);
        return status;
    }
    SyncDirectoryOf(g_Store.Path);
    close(g_Store.Fd);
    g_Store.Fd = fd;
    return STATUS_SUCCESS;
}

void FreeStoreMemory()
{
    ExFreePoolWithTag(g_Store.Image, QV_TAG_SIMPLE_STORE);
    ExFreePoolWithTag(g_Store.Path, QV_TAG_SIMPLE_STORE);
    g_Store.Image = nullptr;
    g_Store.Path = nullptr;
}

class SimpleStoreReader final : public ISettingsReader {
public:
    NTSTATUS SimpleStoreRead(PCUNICODE_STRING name, void *buffer, ULONG *length) override
    {
        return ::SimpleStoreRead(name, buffer, length);
    }
};

SimpleStoreReader g_Reader;

} // namespace

bool ValidateSimpleStoreName(PCUNICODE_STRING Name)
{
    if (Name == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid name length:%d", -1);
        return false;
    }
    if ((Name->Length & 1) != 0 || Name->Length > SIMPLE_STORE_MAX_NAME ||
        (Name->Length != 0 && Name->Buffer == nullptr)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid name length:%d", Name->Length);
        return false;
    }
    return true;
}

NTSTATUS SimpleStoreInitialize()
{
    std::lock_guard<std::mutex> guard(g_StoreLock);
    if (g_Store.Fd >= 0) {
        return STATUS_SUCCESS;
    }

    g_Store.Image = static_cast<UCHAR *>(ExAllocatePoolWithTag(NonPagedPool, SIMPLE_STORE_FILE_SIZE, QV_TAG_SIMPLE_STORE));
    if (g_Store.Image == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed store buffer allocation");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::string path = QvInstallPath("sarnelstore");
    g_Store.Path = static_cast<char *>(ExAllocatePoolWithTag(NonPagedPool, path.size() + 1, QV_TAG_SIMPLE_STORE));
    if (g_Store.Path == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed retrieving store path");
        FreeStoreMemory();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memcpy(g_Store.Path, path.c_str(), path.size() + 1);

    // 0600: the store holds the provisioning token and the customer and agent ids.
    // A store this open creates is empty by nature: its first image is
    // written without a complaint about its length.
    g_Store.Fd = open(g_Store.Path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool created = g_Store.Fd >= 0;
    if (!created && errno == EEXIST) {
        g_Store.Fd = open(g_Store.Path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    }
    if (g_Store.Fd < 0) {
        NTSTATUS status = QvErrnoToStatus(errno);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed opening simple store file %s: %!STATUS!", g_Store.Path, status);
        FreeStoreMemory();
        return status;
    }
    LockStoreFile(LOCK_EX);

    NTSTATUS status = STATUS_SUCCESS;
    struct stat st {};
    if (fstat(g_Store.Fd, &st) != 0) {
        status = QvErrnoToStatus(errno);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to retrievefile %s length: %!STATUS!", g_Store.Path, status);
    }
    long long size = st.st_size;
    if (NT_SUCCESS(status) && size == SIMPLE_STORE_FILE_SIZE) {
        status = ReadSimpleStore(g_Store.Fd, g_Store.Image);
        if (NT_SUCCESS(status) && !ValidateSimpleStore(g_Store.Image)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ValidateData failed");
            size = 0;
        }
    }
    if (NT_SUCCESS(status) && size != SIMPLE_STORE_FILE_SIZE) {
        if (!(created && size == 0)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid file %s length: %lld", g_Store.Path, size);
        }
        status = RepairSimpleStore();
    }
    UnlockStoreFile();
    if (!NT_SUCCESS(status)) {
        close(g_Store.Fd);
        g_Store.Fd = -1;
        FreeStoreMemory();
    }
    return status;
}

void SimpleStoreClose()
{
    std::lock_guard<std::mutex> guard(g_StoreLock);
    if (g_Store.Fd < 0) {
        return;
    }
    close(g_Store.Fd);
    g_Store.Fd = -1;
    FreeStoreMemory();
}

NTSTATUS SimpleStoreRead(PCUNICODE_STRING Name, void *Buffer, ULONG *Length)
{
    if (Length == nullptr || (Buffer == nullptr && *Length != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    StoreOperation operation(LOCK_SH);
    if (!operation.IsOpen()) {
        return NotOpen();
    }
    if (!ValidateSimpleStoreName(Name)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Name is invalid");
        return STATUS_INVALID_PARAMETER_1;
    }
    NTSTATUS status = LoadImage();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    for (ULONG i = 1; i < SIMPLE_STORE_SLOT_COUNT; i++) {
        const UCHAR *slot = Slot(g_Store.Image, i);
        if (!SlotCarriesName(slot, Name)) {
            continue;
        }
        ULONG dataLength = LoadU16(slot + SIMPLE_STORE_DATA_LENGTH_OFFSET);
        ULONG copied = dataLength < *Length ? dataLength : *Length;
        if (copied != 0) {
            memcpy(Buffer, slot + SIMPLE_STORE_DATA_OFFSET, copied);
        }
        status = copied < dataLength ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
        *Length = dataLength;
        return status;
    }
    return STATUS_NOT_FOUND;
}

NTSTATUS SimpleStoreWrite(PCUNICODE_STRING Name, const void *Data, ULONG Length)
{
    if (Data == nullptr && Length != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    StoreOperation operation(LOCK_EX);
    if (!operation.IsOpen()) {
        return NotOpen();
    }
    // An empty name would land in a slot that stays marked empty.
    if (!ValidateSimpleStoreName(Name) || Name->Length == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Name is invalid");
        return STATUS_INVALID_PARAMETER_1;
    }
    if (Length > SIMPLE_STORE_MAX_DATA) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Data is invalid");
        return STATUS_INVALID_PARAMETER_2;
    }
    NTSTATUS status = LoadImage();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UCHAR *target = nullptr;
    UCHAR *firstEmpty = nullptr;
    for (ULONG i = 1; i < SIMPLE_STORE_SLOT_COUNT && target == nullptr; i++) {
        UCHAR *slot = Slot(g_Store.Image, i);
        if (SlotCarriesName(slot, Name)) {
            target = slot;
        } else if (firstEmpty == nullptr && LoadU16(slot + SIMPLE_STORE_NAME_LENGTH_OFFSET) == 0) {
            firstEmpty = slot;
        }
    }
    if (target == nullptr) {
        if (firstEmpty == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "No empty records in store:%x", STATUS_INSUFFICIENT_RESOURCES);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        target = firstEmpty;
        memset(target, 0, SIMPLE_STORE_SLOT_SIZE);
        StoreU16(target + SIMPLE_STORE_NAME_LENGTH_OFFSET, Name->Length);
        memcpy(target + SIMPLE_STORE_NAME_OFFSET, Name->Buffer, Name->Length);
    }
    StoreU16(target + SIMPLE_STORE_DATA_LENGTH_OFFSET, static_cast<USHORT>(Length));
    // A shorter value must not leave the tail of a longer (secret) one behind.
    memset(target + SIMPLE_STORE_DATA_OFFSET, 0, SIMPLE_STORE_MAX_DATA);
    if (Length != 0) {
        memcpy(target + SIMPLE_STORE_DATA_OFFSET, Data, Length);
    }
    return StoreImage();
}

NTSTATUS SimpleStoreDelete(PCUNICODE_STRING Name)
{
    // No record can carry a malformed name.
    if (!ValidateSimpleStoreName(Name)) {
        return STATUS_SUCCESS;
    }
    StoreOperation operation(LOCK_EX);
    if (!operation.IsOpen()) {
        return NotOpen();
    }
    NTSTATUS status = LoadImage();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    bool found = false;
    for (ULONG i = 1; i < SIMPLE_STORE_SLOT_COUNT; i++) {
        UCHAR *slot = Slot(g_Store.Image, i);
        if (SlotCarriesName(slot, Name)) {
            memset(slot, 0, SIMPLE_STORE_SLOT_SIZE);
            found = true;
        }
    }
    return found ? StoreImage() : STATUS_NOT_FOUND;
}

ISettingsReader *GetSimpleStoreSettingsReader() { return &g_Reader; }

const SETTINGS_KEY_INFO g_SettingsKeys[] = {
    {&SettingsKey::AgentFlags, 4},
    {&SettingsKey::TraceLevel, 99},
    {&SettingsKey::SensorBackend, 4},
    {&SettingsKey::RestrictedKmOverride, 4},
    {&SettingsKey::FuzzyKernelMatch, 4},
    {&SettingsKey::CustomerId, 16},
    {&SettingsKey::AgentId, 16},
    {&SettingsKey::LinkedAgentId, 16},
    {&SettingsKey::ProvisioningToken, 8},
    {&SettingsKey::CloudId, 4},
    {&SettingsKey::CloudSelectionTimeLimit, 8},
    {&SettingsKey::LinkResendLimit, 4},
    {&SettingsKey::LogFileMaxMiB, 4},
    {&SettingsKey::LogFileKeep, 4},
    {&SettingsKey::LinkResendAge, 8},
    {&SettingsKey::LinkKeepAliveIdle, 4},
    {&SettingsKey::LinkKeepAliveInterval, 4},
    {&SettingsKey::LinkKeepAliveCount, 4},
    {&SettingsKey::AddressFamilyPreference, 4},
    {&SettingsKey::ProxyDisabled, 4},
    {&SettingsKey::ProxyHost, 0},
    {&SettingsKey::ProxyPort, 5},
    {&SettingsKey::GroupTags, 256},
    {&SettingsKey::K8sClusterId, 37},
    {&SettingsKey::K8sNodeUid, 37},
    {&SettingsKey::BillingType, 4},
    {&SettingsKey::MetadataQuery, 4},
    {&SettingsKey::HostFirewallState, 4},
    {&SettingsKey::DisableCloudUpdates, 1},
    {&SettingsKey::LargeFileCompression, 4},
    {&SettingsKey::DisableCrashLoopProtection, 1},
    {&SettingsKey::PanicTimes, 48},
    {&SettingsKey::CrashTimes, 48},
    {&SettingsKey::BpfBlocklistFile, 64},
    {&SettingsKey::CaptureProvisioningState, 4},
    {&SettingsKey::CaptureProvisioningComplete, 4},
    {&SettingsKey::GoldenCustomerId, 16},
    {&SettingsKey::GoldenVersion, 0},
    {&SettingsKey::GoldenArchitecture, 4},
    {&SettingsKey::RfmHistory, 0},
    {&SettingsKey::SfmNextState, 16},
    {&SettingsKey::SfmCurrentState, 16},
    {&SettingsKey::CrashRecordBpf, 40},
    {&SettingsKey::CrashRecordKm, 40},
    {&SettingsKey::PreviousSensorVersion, 16},
    {&SettingsKey::CurrentVersionCrashes, 4},
    {&SettingsKey::MigrationId, 0},
    {&SettingsKey::MigrationCustomerId, 16},
    {&SettingsKey::MigrationAgentId, 16},
    {&SettingsKey::MigrationRequestId, 16},
    {&SettingsKey::MigrationState, 4},
    {&SettingsKey::MigrationResult, 4},
    {&SettingsKey::MigrationHash, 4},
    {&SettingsKey::NextProcessId, 8},
    {&SettingsKey::NextThreadId, 8},
    {&SettingsKey::NextTreeId, 8},
    {&SettingsKey::LogCollectorIbs, 1},
    {&SettingsKey::LogCollectorNoif, 4},
    {&SettingsKey::LogCollectorCfv, 4},
    {&SettingsKey::LogCollectorLmrt, 8},
    {&SettingsKey::LogCounters, 4},
    {&SettingsKey::LogCountersKm, 4},
    {&SettingsKey::LogInterval, 4},
    {&SettingsKey::LogDuration, 4},
    {&SettingsKey::DzInstructionCeiling, 4},
};
const ULONG g_SettingsKeyCount = sizeof(g_SettingsKeys) / sizeof(g_SettingsKeys[0]);
