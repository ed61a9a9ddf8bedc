// The collection and query actors' shared pieces.

#define QV_TRACE_FACILITY 13

#include "response/collection/collection_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "core/component_manager.h"
#include "core/error_manager.h"
#include "core/event_bus.h"
#include "core/populate_event.h"
#include "core/throw_event.h"
#include "runtime/base/status.h"
#include "runtime/base/trace.h"
#include "runtime/host/host_facts.h"

namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

} // namespace

std::string FormatCollectionRequestId(const UCHAR id[16])
{
    static const char digits[] = "0123456789abcdef";
    std::string text = "{";
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        text += digits[id[i] >> 4];
        text += digits[id[i] & 15];
    }
    text += '}';
    return text;
}

const UCHAR *RequestIdField(IEvent *event, USHORT field)
{
    const auto *buffer = static_cast<const SIZED_BUFFER *>(event->GetFieldData(field));
    if (buffer == nullptr || buffer->Data == nullptr || buffer->Size != 16) {
        return nullptr;
    }
    return buffer->Data;
}

bool StringField(IEvent *event, USHORT field, std::string *text)
{
    text->clear();
    const auto *value = static_cast<const UNICODE_STRING *>(event->GetFieldData(field));
    if (value == nullptr) {
        return false;
    }
    const ULONG units = value->Buffer != nullptr ? value->Length / 2 : 0;
    for (ULONG i = 0; i < units; ++i) {
        ULONG c = value->Buffer[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < units && value->Buffer[i + 1] >= 0xDC00 &&
            value->Buffer[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (value->Buffer[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            *text += static_cast<char>(c);
        } else if (c < 0x800) {
            *text += static_cast<char>(0xC0 | (c >> 6));
            *text += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *text += static_cast<char>(0xE0 | (c >> 12));
            *text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *text += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            *text += static_cast<char>(0xF0 | (c >> 18));
            *text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            *text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *text += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return true;
}

bool Utf16EqualIgnoringCase(const std::string &a, const std::string &b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

bool HasPrefixIgnoringCase(const std::string &text, const std::string &prefix)
{
    return text.size() >= prefix.size() && Utf16EqualIgnoringCase(text.substr(0, prefix.size()), prefix);
}

ULONG &CollectionProcessorCountForTest()
{
    static ULONG count = 0;
    return count;
}

ULONG &CollectionFirstSweepDelayForTest()
{
    static ULONG delay = 0;
    return delay;
}

ULONG ConcurrencyLimitForProcessors(ULONG processors)
{
    if (processors > 99) {
        return 10;
    }
    if (processors < 10) {
        return 1;
    }
    return processors / 10;
}

ULONG64 MonotonicMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<ULONG64>(now.tv_sec) * 1000 + static_cast<ULONG64>(now.tv_nsec) / 1000000;
}

ULONG64 SystemTime1601()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return (static_cast<ULONG64>(now.tv_sec) + 11644473600ull) * 10000000ull + static_cast<ULONG64>(now.tv_nsec) / 100;
}

NTSTATUS CheckDirectories(const std::vector<std::string> &paths)
{
    for (const std::string &path : paths) {
        std::string trimmed = path;
        while (trimmed.size() > 1 && trimmed.back() == '/') {
            trimmed.pop_back();
        }
        struct stat info {};
        if (lstat(trimmed.c_str(), &info) != 0) {
            return static_cast<NTSTATUS>(0xC0000103);
        }
        if (S_ISLNK(info.st_mode)) {
            return static_cast<NTSTATUS>(0xC0000903);
        }
        if (!S_ISDIR(info.st_mode)) {
            return static_cast<NTSTATUS>(0xC0000103);
        }
    }
    return STATUS_SUCCESS;
}

bool PrepareExecutable(const std::string &path, int *fd)
{
    *fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (*fd < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not open file '%s': %!STATUS!", path.c_str(), QvErrnoToStatus(errno));
        return false;
    }
    struct stat info {};
    bool ok = true;
    if (fstat(*fd, &info) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "fstat failed for %s: %!ERRNO!", path.c_str(), errno);
        ok = false;
    } else if (!S_ISREG(info.st_mode)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "%s is not a regular file: %d", path.c_str(), static_cast<int>(info.st_mode));
        ok = false;
    } else if (info.st_size == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "%s is empty file", path.c_str());
        ok = false;
    } else if ((info.st_mode & S_IXUSR) == 0 && fchmod(*fd, 0740) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "could not chmod %s: %!ERRNO!", path.c_str(), errno);
        ok = false;
    }
    if (!ok) {
        close(*fd);
        *fd = -1;
    }
    return ok;
}

void ReportCollectionError(ULONG classId, NTSTATUS code, ULONG location, NTSTATUS status)
{
    if (IErrorManager *errors = GetErrorManager(IID_IErrorManager)) {
        (void)errors->ReportError(classId, code, 0, location, static_cast<ULONG>(status), 0, 0, nullptr);
    }
}

NTSTATUS ThrowOnActiveBus(ComponentContext *context, ULONG eventId, const EventField *fields, ULONG count)
{
    void *object = nullptr;
    NTSTATUS status = ComponentContextOps.GetActiveEventBus(context, IID_IEventBus, &object);
    if (!NT_SUCCESS(status) || object == nullptr) {
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    auto *bus = static_cast<IEventBus *>(object);
    IPopulateEvent *populate = nullptr;
    status = CreateEventPopulator(bus->GetContext(), &populate);
    if (NT_SUCCESS(status) && populate != nullptr) {
        status = populate->InitializeEvent(eventId, bus);
        for (ULONG i = 0; NT_SUCCESS(status) && i < count; ++i) {
            if (fields[i].Value != nullptr) {
                status = populate->SetFieldData(fields[i].Id, fields[i].Value);
            }
        }
        IEvent *event = nullptr;
        if (NT_SUCCESS(status)) {
            status = populate->CompleteEvent(&event, COMPLETE_EVENT_REPORT);
        }
        populate->Release();
        if (NT_SUCCESS(status)) {
            ThrowCompletedEvent(THROW_EVENT_QUEUED, bus, event);
        }
    } else if (NT_SUCCESS(status)) {
        status = STATUS_UNSUCCESSFUL;
    }
    bus->Release();
    return status;
}

// ---- contexts --------------------------------------------------------------------

RunContext::~RunContext()
{
    if (m_Task != nullptr) {
        m_Task->Stop();
        m_Task->Release();
        m_Task = nullptr;
    }
    auto remove = [&](int &fd, const std::string &name, const char *failure) {
        if (fd < 0) {
            return;
        }
        close(fd);
        fd = -1;
        const int folder = open(m_Folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0 || (unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT)) {
            QV_TRACE(TRACE_LEVEL_ERROR, failure, QvErrnoToStatus(errno));
        }
        if (folder >= 0) {
            close(folder);
        }
    };
    remove(m_ResultsFd, m_ResultsName, "Failed to clean up results path - status %!STATUS!");
    remove(m_UploadFd, m_UploadName, "Failed to clean up upload path - status %!STATUS!");
}

ULONG RunContext::Release()
{
    const ULONG left = --m_References;
    if (left == 0) {
        delete this;
    }
    return left;
}

int RunContext::OpenInFolder(const std::string &name, const char *failure)
{
    const int folder = open(m_Folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int fd = -1;
    if (folder >= 0) {
        fd = openat(folder, name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    }
    if (fd < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, failure, QvErrnoToStatus(errno));
    }
    if (folder >= 0) {
        close(folder);
    }
    return fd;
}

NTSTATUS RunContextCollection::Add(RunContext *context, ULONG limit)
{
    std::unique_lock lock(m_Lock);
    if (m_Items.size() >= limit) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    for (RunContext *item : m_Items) {
        if (memcmp(item->m_RequestId, context->m_RequestId, 16) == 0) {
            return static_cast<NTSTATUS>(255);
        }
    }
    context->AddRef();
    m_Items.push_back(context);
    return STATUS_SUCCESS;
}

NTSTATUS RunContextCollection::FindByUploadPath(const std::string &path, RunContext **context)
{
    std::shared_lock lock(m_Lock);
    for (RunContext *item : m_Items) {
        if (Utf16EqualIgnoringCase(item->m_Folder + item->m_UploadName, path)) {
            item->AddRef();
            *context = item;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NOT_FOUND;
}

void RunContextCollection::Remove(const UCHAR id[16])
{
    RunContext *removed = nullptr;
    {
        std::unique_lock lock(m_Lock);
        for (auto it = m_Items.begin(); it != m_Items.end(); ++it) {
            if (memcmp((*it)->m_RequestId, id, 16) == 0) {
                removed = *it;
                m_Items.erase(it);
                break;
            }
        }
    }
    // Released outside the lock: the last reference stops the child and
    // waits for its poll thread, which may be reporting through this
    // collection.
    if (removed != nullptr) {
        removed->Release();
    }
}

void RunContextCollection::Clear()
{
    std::vector<RunContext *> items;
    {
        std::unique_lock lock(m_Lock);
        items.swap(m_Items);
    }
    for (RunContext *item : items) {
        item->Release();
    }
}

std::vector<RunContext *> RunContextCollection::Snapshot()
{
    std::shared_lock lock(m_Lock);
    for (RunContext *item : m_Items) {
        item->AddRef();
    }
    return m_Items;
}

size_t RunContextCollection::Count()
{
    std::shared_lock lock(m_Lock);
    return m_Items.size();
}
