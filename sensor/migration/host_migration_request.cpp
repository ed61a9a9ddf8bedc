#define QV_TRACE_FACILITY 3
#include "sensor/migration/host_migration_request.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "runtime/base/product_roots.h"
#include "runtime/base/trace.h"
#include "runtime/files/directory.h"
#include "runtime/tables/checksums.h"
#include "sensor/migration/host_migration_system_tags.h"
#include "sensor/stores/registry_store.h"
#include "sensor/stores/settings_store.h"

namespace {

bool IsAbsent(NTSTATUS status) { return status == STATUS_NOT_FOUND || status == STATUS_OBJECT_NAME_NOT_FOUND; }

// Strict UTF-16 to UTF-8: an unpaired surrogate fails.
bool Utf16ToUtf8(const char16_t *text, size_t units, std::string *out)
{
    out->clear();
    for (size_t i = 0; i < units; ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= units || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
                return false;
            }
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
        if (c < 0x80) {
            out->push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (c >> 6)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out->push_back(static_cast<char>(0xE0 | (c >> 12)));
            out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xF0 | (c >> 18)));
            out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return true;
}

ULONG HashItem(ULONG crc, ULONG *total, const void *data, ULONG length)
{
    crc = RtlComputeCrc32(crc, &length, sizeof(length));
    crc = RtlComputeCrc32(crc, data, length);
    *total += 4 + length;
    return crc;
}

UNICODE_STRING KeyOf(const UNICODE_STRING &key) { return key; }

NTSTATUS WriteKey(const UNICODE_STRING &key, const void *data, ULONG length)
{
    UNICODE_STRING name = KeyOf(key);
    return SimpleStoreWrite(&name, data, length);
}

NTSTATUS DeleteKey(const UNICODE_STRING &key)
{
    UNICODE_STRING name = KeyOf(key);
    const NTSTATUS status = SimpleStoreDelete(&name);
    return IsAbsent(status) ? STATUS_SUCCESS : status;
}

// Reads a value of unknown size in two steps; absence is returned as is.
NTSTATUS ReadVariable(const UNICODE_STRING &key, std::vector<UCHAR> *value)
{
    UNICODE_STRING name = KeyOf(key);
    UCHAR probe = 0;
    ULONG size = 0;
    NTSTATUS status = SimpleStoreRead(&name, &probe, &size);
    if (status != STATUS_BUFFER_TOO_SMALL && !NT_SUCCESS(status)) {
        if (!IsAbsent(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not retrieve simple store value size: %!STATUS!", status);
        }
        return status;
    }
    value->assign(size, 0);
    if (size == 0) {
        return STATUS_SUCCESS;
    }
    ULONG read = size;
    status = SimpleStoreRead(&name, value->data(), &read);
    if (!NT_SUCCESS(status)) {
        if (status == STATUS_BUFFER_TOO_SMALL) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Simple store value changed size unexpectedly");
            return STATUS_INVALID_LOCAL_PORT;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not retrive simple store value: %!STATUS!", status);
        return status;
    }
    if (read != size) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Simple store value changed size unexpectedly");
        return STATUS_INVALID_LOCAL_PORT;
    }
    return STATUS_SUCCESS;
}

// Reads a value of exactly `length` bytes; *actual gets the stored size.
NTSTATUS ReadFixed(const UNICODE_STRING &key, void *data, ULONG length, ULONG *actual)
{
    UNICODE_STRING name = KeyOf(key);
    *actual = length;
    NTSTATUS status = SimpleStoreRead(&name, data, actual);
    if (status == STATUS_BUFFER_TOO_SMALL) {
        return STATUS_SUCCESS; // *actual holds the larger size
    }
    return status;
}

NTSTATUS CompareCurrentId(const UNICODE_STRING &key, const CloudId &target, const char *readFailure,
                          const char *lengthFailure)
{
    CloudId current{};
    ULONG length = 0;
    const NTSTATUS status = ReadFixed(key, current.data(), sizeof(current), &length);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "%s: %!STATUS!", readFailure, status);
        return status;
    }
    if (length != sizeof(current)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "%s", lengthFailure);
        return STATUS_INVALID_LOCAL_PORT;
    }
    return current == target ? STATUS_SUCCESS : STATUS_NAMESPACE_NOT_FOUND;
}

int OpenInstallRoot() { return open(QvInstallRoot().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// Removes everything below the open directory, then nothing else; links are
// removed, never followed; the first failure is kept.
int RemoveContentsAt(int dirFd, ULONG depth)
{
    if (depth > QV_REMOVE_MAX_NESTING) {
        return ELOOP;
    }
    const int listFd = dup(dirFd);
    if (listFd < 0) {
        return errno;
    }
    DIR *dir = fdopendir(listFd);
    if (dir == nullptr) {
        const int error = errno;
        close(listFd);
        return error;
    }
    int first = 0;
    std::vector<std::string> names;
    while (dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(dir);
    for (const std::string &name : names) {
        struct stat st {};
        if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            first = first != 0 ? first : errno;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            const int child = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                first = first != 0 ? first : errno;
                continue;
            }
            const int inner = RemoveContentsAt(child, depth + 1);
            close(child);
            first = first != 0 ? first : inner;
            if (unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) {
                first = first != 0 ? first : errno;
            }
        } else if (unlinkat(dirFd, name.c_str(), 0) != 0) {
            first = first != 0 ? first : errno;
        }
    }
    return first;
}

NTSTATUS StatusFromErrno(int error)
{
    switch (error) {
    case 0:
        return STATUS_SUCCESS;
    case ENOENT:
        return STATUS_OBJECT_NAME_NOT_FOUND;
    case EACCES:
    case EPERM:
        return STATUS_ACCESS_DENIED;
    case ENOMEM:
        return STATUS_INSUFFICIENT_RESOURCES;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

} // namespace

bool MigrationUtf16ToUtf8(const std::u16string &text, std::string *utf8)
{
    return Utf16ToUtf8(text.data(), text.size(), utf8);
}

NTSTATUS DeleteInstallFileBeneath(const std::string &relative)
{
    if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string::npos) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    size_t start = 0;
    while (start <= relative.size()) {
        const size_t end = relative.find('/', start);
        const std::string part = relative.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part == "..") {
            return STATUS_OBJECT_NAME_INVALID;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    const size_t slash = relative.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : relative.substr(0, slash);
    const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    if (name.empty() || name == ".") {
        return STATUS_OBJECT_NAME_INVALID;
    }
    const int root = OpenInstallRoot();
    if (root < 0) {
        return StatusFromErrno(errno);
    }
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const int dir = static_cast<int>(syscall(SYS_openat2, root, parent.c_str(), &how, sizeof(how)));
    const int openError = errno;
    close(root);
    if (dir < 0) {
        return openError == EXDEV ? STATUS_OBJECT_NAME_INVALID : StatusFromErrno(openError);
    }
    const NTSTATUS status = unlinkat(dir, name.c_str(), 0) == 0 ? STATUS_SUCCESS : StatusFromErrno(errno);
    close(dir);
    return status;
}

NTSTATUS ValidateHostMigrationId(const void *id, ULONG bytes, std::string *utf8)
{
    if (id == nullptr || bytes == 0 || (bytes & 1) != 0 || bytes > HOST_MIGRATION_MAX_ID_BYTES) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unicode string is zero/invalid length");
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string text(bytes / 2, u'\0');
    memcpy(text.data(), id, bytes);
    std::string converted;
    bool usable = Utf16ToUtf8(text.data(), text.size(), &converted);
    for (const char16_t unit : text) {
        usable = usable && unit >= 0x20 && unit != 0x7F && unit != u'/' && unit != u'\\';
    }
    // The id becomes a directory name: nothing that climbs or separates.
    usable = usable && converted.find("..") == std::string::npos;
    if (!usable) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Migration id cannot name a staging directory");
        return STATUS_INVALID_PARAMETER;
    }
    if (utf8 != nullptr) {
        *utf8 = std::move(converted);
    }
    return STATUS_SUCCESS;
}

NTSTATUS HostMigrationRequest::Create(const void *migrationId, ULONG migrationIdBytes, const void *customerId,
                                      ULONG customerIdBytes, const void *agentId, ULONG agentIdBytes, ULONG state,
                                      const void *cloudRequestId, ULONG cloudRequestIdBytes,
                                      HostMigrationRequest **request)
{
    *request = nullptr;
    std::string utf8;
    NTSTATUS status = ValidateHostMigrationId(migrationId, migrationIdBytes, &utf8);
    if (NT_SUCCESS(status) && (customerId == nullptr || customerIdBytes != HOST_MIGRATION_CLOUD_ID_BYTES ||
                               agentId == nullptr || agentIdBytes != HOST_MIGRATION_CLOUD_ID_BYTES)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Sized buffer is not the correct length for a cloud ID");
        status = STATUS_INVALID_PARAMETER;
    }
    if (NT_SUCCESS(status) && cloudRequestId != nullptr && cloudRequestIdBytes != HOST_MIGRATION_CLOUD_ID_BYTES) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CloudRequestId is not the required length");
        status = STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize HostMigrationRequest: %!STATUS!", status);
        return status;
    }
    auto *made = new (std::nothrow) HostMigrationRequest();
    if (made == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to allocate HostMigrationRequest");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    made->m_MigrationId.assign(migrationIdBytes / 2, u'\0');
    memcpy(made->m_MigrationId.data(), migrationId, migrationIdBytes);
    made->m_MigrationIdUtf8 = std::move(utf8);
    memcpy(made->m_TargetCustomerId.data(), customerId, HOST_MIGRATION_CLOUD_ID_BYTES);
    memcpy(made->m_TargetAgentId.data(), agentId, HOST_MIGRATION_CLOUD_ID_BYTES);
    if (cloudRequestId != nullptr) {
        CloudId id{};
        memcpy(id.data(), cloudRequestId, HOST_MIGRATION_CLOUD_ID_BYTES);
        made->m_CloudRequestId = id;
    }
    made->m_State = state;
    made->m_Hash = ComputeHostMigrationHash(*made);
    *request = made;
    return STATUS_SUCCESS;
}

void HostMigrationRequest::Release()
{
    if (m_RefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete this;
    }
}

bool HostMigrationRequest::SameMigrationId(const void *id, ULONG bytes) const
{
    return id != nullptr && bytes == m_MigrationId.size() * 2 && memcmp(id, m_MigrationId.data(), bytes) == 0;
}

NTSTATUS HostMigrationRequest::SetResult(NTSTATUS result)
{
    if (m_HasResult && m_Result == result) {
        return STATUS_SUCCESS;
    }
    m_HasResult = true;
    m_Result = result;
    m_Hash = ComputeHostMigrationHash(*this);
    return STATUS_SUCCESS;
}

ULONG ComputeHostMigrationHash(const HostMigrationRequest &request)
{
    ULONG total = 0;
    ULONG crc = HOST_MIGRATION_HASH_SEED;
    crc = HashItem(crc, &total, request.MigrationId().data(), static_cast<ULONG>(request.MigrationId().size() * 2));
    crc = HashItem(crc, &total, request.TargetCustomerId().data(), HOST_MIGRATION_CLOUD_ID_BYTES);
    crc = HashItem(crc, &total, request.TargetAgentId().data(), HOST_MIGRATION_CLOUD_ID_BYTES);
    const auto &cloudRequestId = request.CloudRequestId();
    crc = HashItem(crc, &total, cloudRequestId ? cloudRequestId->data() : nullptr,
                   cloudRequestId ? HOST_MIGRATION_CLOUD_ID_BYTES : 0);
    const NTSTATUS result = request.Result();
    crc = HashItem(crc, &total, &result, request.HasResult() ? sizeof(result) : 0);
    return RtlComputeCrc32(crc, &total, sizeof(total));
}

NTSTATUS SaveHostMigrationRequest(const HostMigrationRequest &request, bool resultOnly)
{
    NTSTATUS status = DeleteKey(SettingsKey::MigrationHash);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to delete MigrationHash from simple store: %!STATUS!", status);
        return status;
    }
    if (!resultOnly) {
        status = WriteKey(SettingsKey::MigrationId, request.MigrationId().data(),
                          static_cast<ULONG>(request.MigrationId().size() * 2));
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to save MigrationId to simple store: %!STATUS!", status);
            return status;
        }
        status = WriteKey(SettingsKey::MigrationCustomerId, request.TargetCustomerId().data(),
                          HOST_MIGRATION_CLOUD_ID_BYTES);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to save TargetCustomerId to simple store: %!STATUS!", status);
            return status;
        }
        status = WriteKey(SettingsKey::MigrationAgentId, request.TargetAgentId().data(), HOST_MIGRATION_CLOUD_ID_BYTES);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to save MigrationAgentId to simple store: %!STATUS!", status);
            return status;
        }
        const ULONG state = request.State();
        status = WriteKey(SettingsKey::MigrationState, &state, sizeof(state));
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to save Migration state to simple store: %!STATUS!", status);
            return status;
        }
        if (request.CloudRequestId()) {
            status = WriteKey(SettingsKey::MigrationRequestId, request.CloudRequestId()->data(),
                              HOST_MIGRATION_CLOUD_ID_BYTES);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to save CloudRequestId to simple store: %!STATUS!", status);
                return status;
            }
        } else {
            status = DeleteKey(SettingsKey::MigrationRequestId);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to delete CloudRequestId from simple store: %!STATUS!", status);
                return status;
            }
        }
    }
    if (request.HasResult()) {
        const NTSTATUS result = request.Result();
        status = WriteKey(SettingsKey::MigrationResult, &result, sizeof(result));
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to save MigrationResult to simple store: %!STATUS!", status);
            return status;
        }
    } else {
        status = DeleteKey(SettingsKey::MigrationResult);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to delete MigrationResult from simple store: %!STATUS!", status);
            return status;
        }
    }
    const ULONG hash = request.Hash();
    status = WriteKey(SettingsKey::MigrationHash, &hash, sizeof(hash));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to save MigrationHash to simple store: %!STATUS!", status);
    }
    return status;
}

NTSTATUS SaveHostMigrationState(ULONG state)
{
    const NTSTATUS status = WriteKey(SettingsKey::MigrationState, &state, sizeof(state));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to save Migration State to simple store: %!STATUS!", status);
    }
    return status;
}

NTSTATUS DeleteHostMigrationRequest(bool hashOnly)
{
    if (!hashOnly) {
        struct Step {
            const UNICODE_STRING *Key;
            const char *Message;
        };
        static constexpr Step steps[] = {
            {&SettingsKey::MigrationId, "Failed to delete MigrationId from simple store: %!STATUS!"},
            {&SettingsKey::MigrationCustomerId, "Failed to delete TargetCustomerId from simple store: %!STATUS!"},
            {&SettingsKey::MigrationAgentId, "Failed to delete TargetAgentId from simple store: %!STATUS!"},
            {&SettingsKey::MigrationState, "Failed to delete Host migration state from simple store: %!STATUS!"},
            {&SettingsKey::MigrationRequestId, "Failed to delete CloudRequestId from simple store: %!STATUS!"},
            {&SettingsKey::MigrationResult, "Failed to delete MigrationResult from simple store: %!STATUS!"},
        };
        for (const Step &step : steps) {
            const NTSTATUS status = DeleteKey(*step.Key);
            if (!NT_SUCCESS(status)) {
                QvTrace(TRACE_LEVEL_WARNING, QV_TRACE_FACILITY, nullptr, nullptr, 0, step.Message, status);
            }
        }
    }
    const NTSTATUS status = DeleteKey(SettingsKey::MigrationHash);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to delete MigrationHash from simple store: %!STATUS!", status);
    }
    return status;
}

NTSTATUS LoadHostMigrationRequest(HostMigrationRequest **request)
{
    *request = nullptr;
    ULONG storedHash = 0;
    ULONG length = 0;
    NTSTATUS status = ReadFixed(SettingsKey::MigrationHash, &storedHash, sizeof(storedHash), &length);
    if (IsAbsent(status)) {
        return STATUS_NOT_FOUND;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to load MigrationHash from simple store: %!STATUS!", status);
        return status;
    }
    if (length != sizeof(storedHash)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "MigrationHash is not the expected length");
        return STATUS_INVALID_LOCAL_PORT;
    }

    std::vector<UCHAR> id;
    CloudId customer{};
    CloudId agent{};
    CloudId cloudRequest{};
    bool hasCloudRequest = false;
    ULONG state = 0;
    NTSTATUS result = STATUS_SUCCESS;
    bool hasResult = false;
    HostMigrationRequest *made = nullptr;
    do {
        status = ReadVariable(SettingsKey::MigrationId, &id);
        if (NT_SUCCESS(status) && id.empty()) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Simple store string value is zero length");
            status = STATUS_INVALID_LOCAL_PORT;
        } else if (NT_SUCCESS(status) && ((id.size() & 1) != 0 || id.size() > 0xFFFC)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid size calculated for unicode string");
            status = STATUS_INVALID_BUFFER_SIZE;
        }
        if (IsAbsent(status)) {
            status = STATUS_HOST_MIGRATION_RECORD_INCOMPLETE;
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to load MigrationId from simple store: %!STATUS!", status);
            break;
        }

        struct Fixed {
            const UNICODE_STRING *Key;
            void *Data;
            ULONG Length;
            const char *Failure;
            const char *WrongLength;
        };
        const Fixed fixed[] = {
            {&SettingsKey::MigrationCustomerId, customer.data(), HOST_MIGRATION_CLOUD_ID_BYTES,
             "Failed to load TargetCustomerId from simple store: %!STATUS!",
             "TargetCustomerId is not the expected length"},
            {&SettingsKey::MigrationAgentId, agent.data(), HOST_MIGRATION_CLOUD_ID_BYTES,
             "Failed to load TargetAgentId from simple store: %!STATUS!", "TargetAgentId is not the expected length"},
            {&SettingsKey::MigrationState, &state, sizeof(state),
             "Failed to load Host migration state from simple store: %!STATUS!",
             "Host migration state is not the expected length"},
        };
        for (const Fixed &item : fixed) {
            status = ReadFixed(*item.Key, item.Data, item.Length, &length);
            if (IsAbsent(status)) {
                status = STATUS_HOST_MIGRATION_RECORD_INCOMPLETE;
            } else if (NT_SUCCESS(status) && length != item.Length) {
                QvTrace(TRACE_LEVEL_ERROR, QV_TRACE_FACILITY, nullptr, nullptr, 0, "%s", item.WrongLength);
                status = STATUS_HOST_MIGRATION_RECORD_INCOMPLETE;
            }
            if (!NT_SUCCESS(status)) {
                QvTrace(TRACE_LEVEL_ERROR, QV_TRACE_FACILITY, nullptr, nullptr, 0, item.Failure, status);
                break;
            }
        }
        if (!NT_SUCCESS(status)) {
            break;
        }

        std::vector<UCHAR> value;
        status = ReadVariable(SettingsKey::MigrationRequestId, &value);
        if (NT_SUCCESS(status)) {
            if (value.size() != HOST_MIGRATION_CLOUD_ID_BYTES) {
                QV_TRACE(TRACE_LEVEL_ERROR, value.empty() ? "Simple store sized buffer value is zero length"
                                                          : "CloudRequestId is not the expected length");
                status = STATUS_HOST_MIGRATION_RECORD_INCOMPLETE;
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to load CloudRequestId from simple store: %!STATUS!", status);
                break;
            }
            memcpy(cloudRequest.data(), value.data(), value.size());
            hasCloudRequest = true;
        } else if (!IsAbsent(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to load CloudRequestId from simple store: %!STATUS!", status);
            break;
        }

        status = ReadFixed(SettingsKey::MigrationResult, &result, sizeof(result), &length);
        if (NT_SUCCESS(status)) {
            if (length != sizeof(result)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "MigrationResult is not the expected length");
                status = STATUS_HOST_MIGRATION_RECORD_INCOMPLETE;
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to load MigrationResult from simple store: %!STATUS!", status);
                break;
            }
            hasResult = true;
        } else if (!IsAbsent(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to load MigrationResult from simple store: %!STATUS!", status);
            break;
        }

        status = HostMigrationRequest::Create(id.data(), static_cast<ULONG>(id.size()), customer.data(),
                                              sizeof(customer), agent.data(), sizeof(agent), state,
                                              hasCloudRequest ? cloudRequest.data() : nullptr,
                                              hasCloudRequest ? HOST_MIGRATION_CLOUD_ID_BYTES : 0, &made);
        if (!NT_SUCCESS(status)) {
            break;
        }
        if (hasResult) {
            (void)made->SetResult(result);
        }
        if (made->Hash() != storedHash) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Computed and expected hash values do not match");
            status = STATUS_INVALID_SIGNATURE;
            break;
        }
    } while (false);

    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to load HostMigrationRequest: %!STATUS!", status);
        if (made != nullptr) {
            made->Release();
        }
        return status;
    }
    *request = made;
    return STATUS_SUCCESS;
}

NTSTATUS CheckCurrentCustomerId(const HostMigrationRequest &request)
{
    return CompareCurrentId(SettingsKey::CustomerId, request.TargetCustomerId(), "Failed to read current CID",
                            "Current CID is not the correct length");
}

NTSTATUS CheckCurrentAgentId(const HostMigrationRequest &request)
{
    return CompareCurrentId(SettingsKey::AgentId, request.TargetAgentId(), "Failed to read current Agent Id",
                            "Current Agent Id is not the correct length");
}

std::string GetMigrationStagingName(const HostMigrationRequest &request) { return "HM-" + request.MigrationIdUtf8(); }

std::string GetMigrationStagingPath(const HostMigrationRequest &request)
{
    return QvInstallRoot() + GetMigrationStagingName(request) + "/";
}

NTSTATUS CreateMigrationStagingDirectory(const HostMigrationRequest &request)
{
    const std::string name = GetMigrationStagingName(request);
    if (mkdir(QvInstallRoot().c_str(), 0755) != 0 && errno != EEXIST) {
        const NTSTATUS status = StatusFromErrno(errno);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create staging directory: %!STATUS!", status);
        return status;
    }
    const int root = OpenInstallRoot();
    if (root < 0) {
        const NTSTATUS status = StatusFromErrno(errno);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create staging directory: %!STATUS!", status);
        return status;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (mkdirat(root, name.c_str(), 0700) != 0 && errno != EEXIST) {
        status = StatusFromErrno(errno);
    } else {
        // An existing entry must be a directory of its own, not a link.
        const int staged = openat(root, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (staged < 0) {
            status = STATUS_OBJECT_TYPE_MISMATCH;
        } else {
            close(staged);
        }
    }
    close(root);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create staging directory: %!STATUS!", status);
    }
    return status;
}

NTSTATUS RemoveInstallSubdirectory(const std::string &name)
{
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        return STATUS_INVALID_PARAMETER;
    }
    const int root = OpenInstallRoot();
    if (root < 0) {
        return errno == ENOENT ? STATUS_SUCCESS : StatusFromErrno(errno);
    }
    NTSTATUS status = STATUS_SUCCESS;
    const int dir = openat(root, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        if (errno == ELOOP || errno == ENOTDIR) {
            // A link or a file in its place is removed itself.
            status = unlinkat(root, name.c_str(), 0) == 0 ? STATUS_SUCCESS : StatusFromErrno(errno);
        } else if (errno != ENOENT) {
            status = StatusFromErrno(errno);
        }
    } else {
        const int error = RemoveContentsAt(dir, 0);
        close(dir);
        status = StatusFromErrno(error);
        if (unlinkat(root, name.c_str(), AT_REMOVEDIR) != 0 && NT_SUCCESS(status)) {
            status = StatusFromErrno(errno);
        }
    }
    close(root);
    return status;
}

NTSTATUS RemoveStaleStagingDirectories()
{
    const int root = OpenInstallRoot();
    if (root < 0) {
        if (errno == ENOENT) {
            return STATUS_SUCCESS;
        }
        const NTSTATUS status = StatusFromErrno(errno);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to obtain handle to results directory: %!STATUS!", status);
        return status;
    }
    DIR *dir = fdopendir(root);
    if (dir == nullptr) {
        const NTSTATUS status = StatusFromErrno(errno);
        close(root);
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get directory listing: %!STATUS!", status);
        return status;
    }
    std::vector<std::string> names;
    while (dirent *entry = readdir(dir)) {
        if (strncmp(entry->d_name, "HM-", 3) == 0) {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(dir);
    NTSTATUS first = STATUS_SUCCESS;
    for (const std::string &name : names) {
        const NTSTATUS status = RemoveInstallSubdirectory(name);
        if (!NT_SUCCESS(status) && NT_SUCCESS(first)) {
            first = status;
        }
    }
    return first;
}

NTSTATUS InstallStagedRegistryStores(const char *kind)
{
    bool failed = false;
    NTSTATUS status = QvRegistryReplaceStore(&REGISTRY_CHANNEL_STORE_ID, &REGISTRY_STAGED_CHANNEL_STORE_ID);
    if (!NT_SUCCESS(status)) {
        if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
            status = STATUS_SUCCESS;
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to install %s staged channel store: %!STATUS!", kind, status);
            failed = true;
        }
        // The old customer's channel store never outlives a migration.
        NTSTATUS deleted = QvRegistryDeleteStore(&REGISTRY_CHANNEL_STORE_ID);
        if (!NT_SUCCESS(deleted) && !IsAbsent(deleted)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to delete %s channel store: %!STATUS!", kind, deleted);
            failed = true;
        }
        deleted = QvRegistryDeleteStore(&REGISTRY_STAGED_CHANNEL_STORE_ID);
        if (!NT_SUCCESS(deleted) && !IsAbsent(deleted)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to delete %s staged channel store: %!STATUS!", kind, deleted);
            failed = true;
        }
    }
    const GUID *keep[] = {&REGISTRY_SYSTEM_TAG_COLLECTION_ID};
    status = QvRegistryDeleteCollectionsExcept(&REGISTRY_PERSISTENT_STORE_ID, 1, keep);
    if (!NT_SUCCESS(status) && !IsAbsent(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to delete %s persistent store collections: %!STATUS!", kind, status);
        failed = true;
    }
    if (strcmp(kind, "UM") == 0) {
        HostMigrationSystemTags tags;
        status = tags.Initialize();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize HostMigrationSystemTags: %!STATUS!", status);
            failed = true;
        } else {
            status = tags.InstallStagedSystemTags();
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to install %s staged system tags: %!STATUS!", kind, status);
                failed = true;
            }
        }
    }
    return failed ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

NTSTATUS ApplyHostMigrationRegistryChanges()
{
    HostMigrationRequest *request = nullptr;
    NTSTATUS status = LoadHostMigrationRequest(&request);
    if (status == STATUS_NOT_FOUND) {
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to load host migration request from SimpleStore: %!STATUS!", status);
        return status;
    }
    do {
        if (!request->HasResult()) {
            QV_TRACE(TRACE_LEVEL_ERROR, "No host migration result in SimpleStore");
            status = STATUS_HOST_MIGRATION_NOT_APPLIED;
            break;
        }
        const NTSTATUS mismatch = request->Result() < 0 ? request->Result() : STATUS_HOST_MIGRATION_NOT_APPLIED;
        if (CheckCurrentCustomerId(*request) == STATUS_NAMESPACE_NOT_FOUND) {
            status = mismatch;
            QV_TRACE(TRACE_LEVEL_ERROR, "CID mismatch: %!STATUS!", status);
            break;
        }
        if (CheckCurrentAgentId(*request) == STATUS_NAMESPACE_NOT_FOUND) {
            status = mismatch;
            QV_TRACE(TRACE_LEVEL_ERROR, "AID mismatch: %!STATUS!", status);
            break;
        }
        status = InstallStagedRegistryStores("UM");
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to apply host migration changes to UM registry: %!STATUS!", status);
            status = STATUS_UNSUCCESSFUL;
            break;
        }
#ifdef QV_KERNEL_MODULE_BUILD
        NTSTATUS km = QvRegistryReinitialize(REGISTRY_MODE_KM);
        if (!NT_SUCCESS(km)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to init kernel mode registry: %!STATUS!", km);
        } else {
            km = InstallStagedRegistryStores("KM");
            if (!NT_SUCCESS(km)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to apply host migration changes to KM registry: %!STATUS!", km);
            }
        }
        km = QvRegistryReinitialize(REGISTRY_MODE_DEFAULT);
        if (!NT_SUCCESS(km)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to reinit user mode registry: %!STATUS!", km);
        }
#endif
    } while (false);
    request->Release();
    return status;
}

namespace {

NTSTATUS CommitHostMigrationIds(HostMigrationRequest *request)
{
    NTSTATUS status =
        WriteKey(SettingsKey::CustomerId, request->TargetCustomerId().data(), HOST_MIGRATION_CLOUD_ID_BYTES);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to write target customer ID to simple store: %!STATUS!", status);
        return status;
    }
    status = DeleteKey(SettingsKey::AgentId);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to delete previous agent ID from simple store: %!STATUS!", status);
        return status;
    }
    status = WriteKey(SettingsKey::AgentId, request->TargetAgentId().data(), HOST_MIGRATION_CLOUD_ID_BYTES);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to write target agent ID to simple store: %!STATUS!", status);
        return status;
    }
    status = request->SetResult(STATUS_SUCCESS);
    if (NT_SUCCESS(status)) {
        status = SaveHostMigrationRequest(*request, true);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to save Host migration result to simple store: %!STATUS!", status);
    }
    return status;
}

// Moves the staged "C-" files (exact case, regular files only) into the
// install root, replacing what is there.
NTSTATUS InstallStagedChannelFiles(const HostMigrationRequest &request)
{
    const std::string name = GetMigrationStagingName(request);
    const int root = OpenInstallRoot();
    if (root < 0) {
        const NTSTATUS status = StatusFromErrno(errno);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open migration staging directory '%s': %!STATUS!", name.c_str(), status);
        return status;
    }
    const int staged = openat(root, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (staged < 0) {
        const NTSTATUS status = StatusFromErrno(errno);
        close(root);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open migration staging directory '%s': %!STATUS!", name.c_str(), status);
        return status;
    }
    const int listFd = dup(staged);
    DIR *dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    if (dir == nullptr) {
        status = StatusFromErrno(errno);
        if (listFd >= 0) {
            close(listFd);
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to query directory: %!STATUS!", status);
    } else {
        std::vector<std::string> names;
        errno = 0;
        while (dirent *entry = readdir(dir)) {
            if (strncmp(entry->d_name, "C-", 2) == 0) {
                names.emplace_back(entry->d_name);
            }
        }
        closedir(dir);
        for (const std::string &file : names) {
            struct stat st {};
            if (fstatat(staged, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
                continue;
            }
            if (renameat(staged, file.c_str(), root, file.c_str()) != 0) {
                status = StatusFromErrno(errno);
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to move file '%s: %!STATUS!", file.c_str(), status);
            }
        }
    }
    close(staged);
    close(root);
    return status;
}

} // namespace

NTSTATUS ApplyHostMigrationAtStart()
{
    HostMigrationRequest *request = nullptr;
    NTSTATUS status = LoadHostMigrationRequest(&request);
    if (status == STATUS_NOT_FOUND) {
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to load host migration request: %!STATUS!", status);
        return status;
    }
    // Applied already, or stopped before the cut-over: the actor resumes the
    // staging on its first event instead.
    if (request->HasResult() || request->State() < HOST_STATE_CUT_OVER) {
        request->Release();
        return STATUS_SUCCESS;
    }
    status = CommitHostMigrationIds(request);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to apply host migration request: %!STATUS!", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to migrate to new CID: %!STATUS!", status);
        request->Release();
        return status;
    }
    NTSTATUS step = ApplyHostMigrationRegistryChanges();
    if (!NT_SUCCESS(step)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to apply host migration registry changes: %!STATUS!", step);
    }
    static constexpr UNICODE_STRING channelPrefix = RTL_CONSTANT_STRING(u"C-");
    step = DeleteProductFiles(&channelPrefix, nullptr, 0, nullptr, nullptr, FALSE);
    if (!NT_SUCCESS(step)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to clean up channel files: %!STATUS!", step);
    }
    step = InstallStagedChannelFiles(*request);
    if (!NT_SUCCESS(step)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to install staged channel files: %!STATUS!", step);
    }
    QV_TRACE(TRACE_LEVEL_WARNING, "Migrated to new CID");
    request->Release();
    return STATUS_SUCCESS;
}
