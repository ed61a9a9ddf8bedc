// Content tracking of monitored files: the tracker and its enhancer.

#define QV_TRACE_FACILITY 11
#include "files/tracking/fim_content_tracker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event_bus.h"
#include "core/event_throw.h"
#include "core/populate_event.h"
#include "core/throw_event.h"
#include "runtime/base/holders.h"
#include "runtime/base/pool.h"
#include "runtime/base/status.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

namespace {

constexpr ULONG kTypeRuleMatched = EVENT_FIM_RULE_MATCHED_EVENT & 0xFFFF;
constexpr ULONG kTypeHelper = EVENT_FIM_HELPER_EVENT & 0xFFFF;
constexpr ULONG kTypeConfigurationUpdate = EVENT_FIM_CONFIGURATION_UPDATE_EVENT & 0xFFFF;
constexpr ULONG kContentEventVersion = 1;
constexpr ULONG kUtf8PathTag = 424;

struct ByteOrderMark {
    UCHAR Bytes[4];
    ULONG Size;
};

// UTF-8, UTF-16 BE and LE (LE also starts UTF-32 LE), UTF-32 BE, UTF-7,
// UTF-1, UTF-EBCDIC, SCSU, BOCU-1, GB 18030.
constexpr ByteOrderMark kMarks[] = {
    {{0xEF, 0xBB, 0xBF}, 3},       {{0xFE, 0xFF}, 2},       {{0xFF, 0xFE}, 2},
    {{0x00, 0x00, 0xFE, 0xFF}, 4}, {{0x2B, 0x2F, 0x76}, 3}, {{0xF7, 0x64, 0x4C}, 3},
    {{0xDD, 0x73, 0x66, 0x73}, 4}, {{0x0E, 0xFE, 0xFF}, 3}, {{0xFB, 0xEE, 0x28}, 3},
    {{0x84, 0x31, 0x95, 0x33}, 4},
};

bool StartsWithMark(const UCHAR *data, ULONG size)
{
    for (const ByteOrderMark &mark : kMarks) {
        if (size >= mark.Size && memcmp(data, mark.Bytes, mark.Size) == 0) {
            return true;
        }
    }
    return false;
}

bool IsWellFormedUtf8(const UCHAR *data, ULONG size)
{
    ULONG at = 0;
    while (at < size) {
        const UCHAR lead = data[at];
        if (lead < 0x80) {
            ++at;
            continue;
        }
        ULONG length = 0;
        UCHAR low = 0x80;
        UCHAR high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (size - at < length) {
            return false;
        }
        if (data[at + 1] < low || data[at + 1] > high) {
            return false;
        }
        for (ULONG i = 2; i < length; ++i) {
            if (data[at + i] < 0x80 || data[at + i] > 0xBF) {
                return false;
            }
        }
        at += length;
    }
    return true;
}

const UNICODE_STRING kQueueName = RTL_CONSTANT_STRING(u"FimActorQueue");

} // namespace

// Reads a regular file of at most FIM_CONTENT_READ_LIMIT bytes whole. The
// path is opened without following a final link and without blocking, so a
// FIFO or device planted under a tracked name costs nothing.
ULONG ReadFimContent(PCUNICODE_STRING path, UCHAR *buffer, ULONG *size)
{
    *size = 0;
    char *narrow = nullptr;
    ULONG length = 0;
    NTSTATUS status = UnicodeStringToUTF8String(&narrow, &length, path);
    if (NT_SUCCESS(status) && strlen(narrow) != length) {
        status = STATUS_OBJECT_NAME_INVALID;
    }
    const int fd = NT_SUCCESS(status) ? open(narrow, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) : -1;
    if (NT_SUCCESS(status) && fd < 0) {
        status = QvErrnoToStatus(errno);
    }
    if (narrow != nullptr) {
        ExFreePoolWithTag(narrow, kUtf8PathTag);
    }
    if (fd < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open file: %!STATUS!", status);
        return FIM_CONTENT_FAILED;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get file size: %!STATUS!", STATUS_OBJECT_TYPE_MISMATCH);
        close(fd);
        return FIM_CONTENT_FAILED;
    }
    if (info.st_size > static_cast<off_t>(FIM_CONTENT_READ_LIMIT)) {
        close(fd);
        return FIM_CONTENT_TOO_LARGE;
    }
    ULONG got = 0;
    while (got < FIM_CONTENT_READ_LIMIT) {
        const ssize_t n = read(fd, buffer + got, FIM_CONTENT_READ_LIMIT - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read file: %!STATUS!", QvErrnoToStatus(errno));
            close(fd);
            return FIM_CONTENT_FAILED;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<ULONG>(n);
    }
    close(fd);
    // A file that grew past the limit since fstat is as large as it now is.
    if (got == FIM_CONTENT_READ_LIMIT && static_cast<ULONG64>(info.st_size) < FIM_CONTENT_READ_LIMIT) {
        return FIM_CONTENT_TOO_LARGE;
    }
    *size = got;
    return got != 0 && !IsTextData(buffer, got) ? FIM_CONTENT_NOT_TEXT : FIM_CONTENT_READ;
}

bool IsTextData(const UCHAR *data, ULONG size)
{
    if (StartsWithMark(data, size) || IsWellFormedUtf8(data, size)) {
        return true;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Diff data not a text data.");
    return false;
}

// ---- tracker -----------------------------------------------------------------

FimContentChangeTracker::FimContentChangeTracker(ComponentContext *context) : ObjectBase(context), m_Queue(FALSE, 1) {}

FimContentChangeTracker::~FimContentChangeTracker()
{
    m_TagRegistration.Release();
    if (m_Interval != nullptr) {
        m_Queue.DeleteWorkItem(m_Interval);
    }
}

NTSTATUS FimContentChangeTracker::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(static_cast<IEventReceiver *>(this)), object);
    case IID_IEventReceiver:
        return GiveInterface(static_cast<IEventReceiver *>(this), object);
    case IID_ISystemTagReceiver:
        return GiveInterface(static_cast<ISystemTagReceiver *>(this), object);
    case IID_FimFCMQuery:
        return GiveInterface(static_cast<FimFCMQuery *>(this), object);
    default:
        return RefuseInterface(object);
    }
}

NTSTATUS FimContentChangeTracker::Initialize()
{
    const ULONG64 *tags[] = {MakeTagRef(&FIM_CONTENT_TRACKING_TAG)};
    NTSTATUS status =
        m_TagRegistration.ProduceTagCollectionFromTagSet(static_cast<IEventReceiver *>(this), this, tags, 1);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize FCC tag, %!STATUS!", status);
        return status;
    }
    status = m_Table.Initialize(FIM_CONTENT_MAX_ENTRIES);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize FCC accounting, %!STATUS!", status);
        return status;
    }
    status = m_Queue.Initialize(&kQueueName);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize work queue, %!STATUS!", status);
        return status;
    }
    status = m_Queue.CreateWorkItem(IntervalScan, nullptr, this, &m_Interval);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create work queue interval scan work item, %!STATUS!", status);
        m_Interval = nullptr;
        return status;
    }
    return STATUS_SUCCESS;
}

void FimContentChangeTracker::OnSystemTagsChanged(ITagCollection *tags)
{
    const bool enabled = tags->ContainsTag(&FIM_CONTENT_TRACKING_TAG);
    if (m_Enabled.exchange(enabled) == enabled) {
        return;
    }
    if (m_Interval == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, enabled ? "No handle to start interval for" : "No handle to stop interval for");
        return;
    }
    if (enabled) {
        const NTSTATUS status = m_Queue.ActivateWorkItem(m_Interval, FIM_CONTENT_SCAN_INTERVAL_MS);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to activate interval work item: %!STATUS!", status);
        }
    } else {
        const NTSTATUS status = m_Queue.CancelWorkItem(m_Interval);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to de-activate interval work item: %!STATUS!", status);
        }
    }
}

void FimContentChangeTracker::HandleEvent(const EVENT_DISPATCH_INFO *, IEvent *event, ULONG)
{
    const ULONG type = event->GetEventId() & 0xFFFF;
    if (type == kTypeRuleMatched) {
        const auto *operation = static_cast<const USHORT *>(event->GetFieldData(FIELD_FIM_OPERATION));
        if (operation == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to retrieve operation type");
        } else if (*operation == FIM_OPERATION_OPEN_FOR_WRITE) {
            OnOpenForWrite(event);
        } else {
            QV_TRACE(TRACE_LEVEL_WARNING, "Unexpected operation type");
        }
        return;
    }
    if (type == kTypeConfigurationUpdate) {
        m_Table.Clear();
        return;
    }
    QV_TRACE(TRACE_LEVEL_WARNING, "Unsupported event type: %d (0x%08x)", static_cast<int>(type),
             static_cast<unsigned>(event->GetEventId()));
}

void FimContentChangeTracker::OnOpenForWrite(IEvent *event)
{
    if (!m_Enabled.load(std::memory_order_relaxed)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Content changed disabled but open for write still received");
        return;
    }
    const auto *path = static_cast<PCUNICODE_STRING>(event->GetFieldData(FIELD_FIM_OBJECT_NAME));
    if (path == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to retrieve ObjectName");
        return;
    }
    UCHAR previousId[FILE_IMAGE_ID_SIZE];
    UCHAR currentId[FILE_IMAGE_ID_SIZE];
    ULONG previousStatus = 0;
    ULONG previousKind = 0;
    NTSTATUS status = m_Table.GetOrCreateImageInfo(path, previousId, currentId, &previousStatus, &previousKind);
    if (status == STATUS_FILE_IMAGE_TABLE_FULL) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Maximum number of FCC entries reached");
        return;
    }
    if (!NT_SUCCESS(status)) {
        return;
    }
    const auto *statusField = static_cast<const ULONG *>(event->GetFieldData(FIELD_FIM_CONTENT_STATUS));
    ULONG contentStatus = statusField != nullptr ? *statusField : FIM_CONTENT_READ;
    const auto *diff = static_cast<const SIZED_BUFFER *>(event->GetFieldData(FIELD_FIM_CONTENT_DATA));
    const UCHAR *content = nullptr;
    ULONG size = 0;
    if (contentStatus != FIM_CONTENT_TOO_LARGE) {
        if (diff == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Diff data not received on open for write");
            return;
        }
        if (diff->Size != 0 && !IsTextData(diff->Data, diff->Size)) {
            contentStatus = FIM_CONTENT_NOT_TEXT;
        } else {
            content = diff->Data;
            size = diff->Size;
        }
    }
    FileImageAdvance advance{};
    status = m_Table.AdvanceImage(path, contentStatus, FIM_CONTENT_KIND, &advance);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to advance image data: %!STATUS!", status);
        return;
    }
    ThrowContentChange(path, contentStatus, advance, content, size);
}

NTSTATUS FimContentChangeTracker::GetImageInfo(PCUNICODE_STRING path, UCHAR previousId[FILE_IMAGE_ID_SIZE],
                                               UCHAR currentId[FILE_IMAGE_ID_SIZE], ULONG *contentStatus)
{
    ULONG kind = 0;
    NTSTATUS status = m_Table.GetOrCreateImageInfo(path, previousId, currentId, contentStatus, &kind);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get image info: %!STATUS!", status);
        return status;
    }
    return m_Table.MarkImageInfoHandedOut(path);
}

NTSTATUS FimContentChangeTracker::ThrowContentChange(PCUNICODE_STRING path, ULONG status,
                                                     const FileImageAdvance &advance, const UCHAR *content, ULONG size)
{
    IEventBus *bus = m_TestBus;
    NTSTATUS result = STATUS_SUCCESS;
    if (bus == nullptr) {
        result = ComponentContextOps.GetActiveEventBus(GetContext(), IID_IEventBus, reinterpret_cast<void **>(&bus));
        if (!NT_SUCCESS(result) || bus == nullptr) {
            result = NT_SUCCESS(result) ? STATUS_UNSUCCESSFUL : result;
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot get active event bus: %!STATUS!", result);
            return result;
        }
    } else {
        bus->AddRef();
    }
    const SIZED_BUFFER id{FILE_IMAGE_ID_SIZE, const_cast<UCHAR *>(advance.MovedId)};
    static const UCHAR kNoContent = 0;
    const SIZED_BUFFER data{content != nullptr ? size : 0,
                            const_cast<UCHAR *>(content != nullptr ? content : &kNoContent)};
    const ULONG kind = FIM_CONTENT_KIND;
    const ULONG version = kContentEventVersion;
    result = FastPopulateAndThrowEvent(
        THROW_EVENT_QUEUED, EVENT_FIM_CONTENT_CHANGE, bus, ULONG{FIELD_FIM_OBJECT_NAME}, path,
        ULONG{FIELD_FIM_CONTENT_STATUS}, &status, ULONG{FIELD_FIM_CURRENT_IMAGE_ID}, &id, ULONG{FIELD_FIM_IMAGE_KIND},
        &kind, ULONG{FIELD_FIM_CONTENT_DATA}, &data, ULONG{FIELD_FIM_PREVIOUS_IMAGE_TIME}, &advance.PreviousTime,
        ULONG{FIELD_FIM_CONTENT_EVENT_VERSION}, &version, ULONG{0});
    bus->Release();
    if (!NT_SUCCESS(result)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw event: %!STATUS!", result);
    }
    return result;
}

NTSTATUS FimContentChangeTracker::RescanFile(PCUNICODE_STRING path, UCHAR *buffer)
{
    ULONG size = 0;
    const ULONG status = ReadFimContent(path, buffer, &size);
    FileImageAdvance advance{};
    NTSTATUS result = m_Table.AdvanceImage(path, status, FIM_CONTENT_KIND, &advance);
    if (!NT_SUCCESS(result)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to update accounting entry: %!STATUS!", result);
        return result;
    }
    const bool withContent = status == FIM_CONTENT_READ;
    return ThrowContentChange(path, status, advance, withContent ? buffer : nullptr, withContent ? size : 0);
}

NTSTATUS FimContentChangeTracker::ScanFiles()
{
    // Due paths are taken under the bucket locks; the files are read and the
    // images advanced after, so no lock is held across file reads.
    const ULONG64 now = FileImageTimeNow();
    std::vector<std::u16string> due;
    NTSTATUS status = m_Table.VisitEntries([&](PCUNICODE_STRING path, FileImagePair *pair) {
        const ULONG64 time = pair->Previous.GetTime();
        if ((now > time && now - time > FIM_CONTENT_STALE_AGE) || pair->IsHandedOut()) {
            pair->ClearHandedOut();
            try {
                due.emplace_back(reinterpret_cast<const char16_t *>(path->Buffer), path->Length / sizeof(WCHAR));
            } catch (const std::bad_alloc &) {
                return STATUS_NO_MEMORY;
            }
        }
        return STATUS_SUCCESS;
    });
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to scan files: %!STATUS!", status);
        return status;
    }
    if (due.empty()) {
        return STATUS_SUCCESS;
    }
    auto *buffer =
        static_cast<UCHAR *>(ExAllocatePoolWithTag(PagedPool, FIM_CONTENT_READ_LIMIT, QV_TAG_FIM_CONTENT_BUFFER));
    if (buffer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to scan files: %!STATUS!", STATUS_NO_MEMORY);
        return STATUS_NO_MEMORY;
    }
    for (const std::u16string &name : due) {
        UNICODE_STRING path{static_cast<USHORT>(name.size() * sizeof(WCHAR)),
                            static_cast<USHORT>(name.size() * sizeof(WCHAR)),
                            const_cast<PWSTR>(reinterpret_cast<const WCHAR *>(name.data()))};
        status = RescanFile(&path, buffer);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to scan files: %!STATUS!", status);
            break;
        }
    }
    ExFreePoolWithTag(buffer, QV_TAG_FIM_CONTENT_BUFFER);
    return status;
}

void FimContentChangeTracker::IntervalScan(WORK_ITEM_HANDLE handle, void *context)
{
    auto *self = static_cast<FimContentChangeTracker *>(context);
    self->ScanFiles();
    if (self->m_Enabled.load(std::memory_order_relaxed)) {
        const NTSTATUS status = self->m_Queue.ActivateWorkItem(handle, FIM_CONTENT_SCAN_INTERVAL_MS);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to activate interval work item: %!STATUS!", status);
        }
    }
}

// ---- enhancer ----------------------------------------------------------------

FimFCMEnhancer::~FimFCMEnhancer() { ReleaseInterface(m_Query); }

NTSTATUS FimFCMEnhancer::Initialize()
{
    void *view = nullptr;
    const NTSTATUS status =
        ComponentContextOps.CreateInstance(GetContext(), CLID_FimContentChangeTracker, IID_FimFCMQuery, &view);
    if (!NT_SUCCESS(status) || view == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "FimFCMEnhancer get reference to FimFCMQuery failed: %!STATUS!", status);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    m_Query = static_cast<FimFCMQuery *>(view);
    return STATUS_SUCCESS;
}

void FimFCMEnhancer::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    const ULONG type = event->GetEventId() & 0xFFFF;
    if (type != kTypeRuleMatched) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Unsupported event type: %d (0x%08x)", static_cast<int>(type),
                 static_cast<unsigned>(event->GetEventId()));
        return;
    }
    const auto *operation = static_cast<const USHORT *>(event->GetFieldData(FIELD_FIM_OPERATION));
    if (operation == nullptr || *operation != FIM_OPERATION_CONTENT_WRITTEN) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Unexpected operation type");
        return;
    }
    if (event->GetFieldData(FIELD_FIM_CURRENT_IMAGE_ID) != nullptr ||
        event->GetFieldData(FIELD_FIM_PREVIOUS_IMAGE_ID) != nullptr ||
        event->GetFieldData(FIELD_FIM_CONTENT_STATUS) != nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Fields to be added for enhancement already present");
        return;
    }
    const auto *path = static_cast<PCUNICODE_STRING>(event->GetFieldData(FIELD_FIM_OBJECT_NAME));
    UCHAR previousId[FILE_IMAGE_ID_SIZE];
    UCHAR currentId[FILE_IMAGE_ID_SIZE];
    ULONG contentStatus = 0;
    NTSTATUS status = m_Query != nullptr ? m_Query->GetImageInfo(path, previousId, currentId, &contentStatus)
                                         : STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get image data: %!STATUS!", status);
        return;
    }
    void *view = nullptr;
    status = event->QueryInterface(IID_IEnhanceEvent, &view);
    if (!NT_SUCCESS(status) || view == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "IEnhanceEvent not implemented by event %x: %!STATUS!", event->GetEventId(),
                 NT_SUCCESS(status) ? STATUS_NOINTERFACE : status);
        return;
    }
    auto *enhance = static_cast<IEnhanceEvent *>(view);
    const SIZED_BUFFER previous{FILE_IMAGE_ID_SIZE, previousId};
    const SIZED_BUFFER current{FILE_IMAGE_ID_SIZE, currentId};
    status = enhance->EnhanceFieldData(dispatchInfo != nullptr ? dispatchInfo->Bus : nullptr,
                                       FIELD_FIM_PREVIOUS_IMAGE_ID, &previous, ULONG{FIELD_FIM_CURRENT_IMAGE_ID},
                                       &current, ULONG{FIELD_FIM_CONTENT_STATUS}, &contentStatus, ULONG{0});
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "IEnhanceEvent failed to enhance event: %!STATUS!", status);
    }
    enhance->Release();
}

// ---- relay -------------------------------------------------------------------

void FimRuleMatchedRelay::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    Relay(dispatchInfo->Bus, event);
}

namespace {

// What a content-written match keeps of the helper event: when and by whom,
// the file, and the rule that matched, so that the cloud can join the image
// ids the enhancer adds to the change it describes.
constexpr USHORT kWrittenFields[] = {
    FIELD_CONTEXT_TIME_STAMP, FIELD_CONTEXT_PROCESS_ID, FIELD_FIM_OBJECT_NAME,   FIELD_FIM_OBJECT_KIND,
    FIELD_HBFW_POLICY_ID,     FIELD_FIM_RULE_VALUE,     FIELD_FIM_RULE_GROUP_ID, FIELD_FIM_RULE_ID,
    FIELD_FIM_SEVERITY,       FIELD_REAL_USER_ID,
};

// The content-written rule-matched event of a helper event, thrown queued.
NTSTATUS ThrowContentWritten(IEventBus *bus, IEvent *helper)
{
    IPopulateEvent *created = nullptr;
    NTSTATUS status = CreateEventPopulator(bus->GetContext(), &created);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to instantiate IPopulateEvent: %!STATUS!", status);
        return status;
    }
    RefHolder<IPopulateEvent> populate(created);
    status = populate->InitializeEvent(EVENT_FIM_RULE_MATCHED_EVENT, bus);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set event type: %!STATUS!", status);
        return status;
    }
    const USHORT written = FIM_OPERATION_CONTENT_WRITTEN;
    status = populate->SetFieldData(FIELD_FIM_OPERATION, &written);
    for (const USHORT field : kWrittenFields) {
        const void *value = helper->GetFieldData(field);
        if (NT_SUCCESS(status) && value != nullptr) {
            status = populate->SetFieldData(field, value);
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate event: %!STATUS!", status);
        return status;
    }
    IEvent *event = nullptr;
    status = populate->CompleteEvent(&event, COMPLETE_EVENT_REPORT);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not complete populateEvent: %!STATUS!", status);
        return status;
    }
    ThrowCompletedEvent(THROW_EVENT_QUEUED, bus, event);
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS FimRuleMatchedRelay::Relay(IEventBus *bus, IEvent *event)
{
    const ULONG type = event->GetEventId() & 0xFFFF;
    if (type != kTypeHelper) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Unsupported event type: %d (0x%08x)", static_cast<int>(type),
                 static_cast<unsigned>(event->GetEventId()));
        return STATUS_NOT_SUPPORTED;
    }
    // Only a write the matched rule monitors the content of (the actor marks
    // it while the content-tracking tag is set) is the tracker's.
    const auto *operation = static_cast<const USHORT *>(event->GetFieldData(FIELD_FIM_OPERATION));
    const auto *monitored = static_cast<const UCHAR *>(event->GetFieldData(FIELD_FIM_CONTENT_MONITORING));
    if (operation == nullptr || *operation != FIM_OPERATION_CONTENT_WRITTEN || monitored == nullptr ||
        *monitored == 0) {
        return STATUS_SUCCESS;
    }
    const auto *path = static_cast<PCUNICODE_STRING>(event->GetFieldData(FIELD_FIM_OBJECT_NAME));
    if (path == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to retrieve ObjectName");
        return STATUS_INVALID_PARAMETER;
    }
    // The content-written match goes first: queued events run in the order
    // thrown, so the enhancer hands out the current image id before the
    // open for write records the content under it (the FimContentChange's
    // id is then the write's current one).
    const NTSTATUS written = ThrowContentWritten(bus, event);
    auto buffer = PoolHolder<UCHAR>::Allocate(FIM_CONTENT_READ_LIMIT, QV_TAG_FIM_CONTENT_BUFFER);
    if (!buffer) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read file: %!STATUS!", STATUS_NO_MEMORY);
        return STATUS_NO_MEMORY;
    }
    ULONG size = 0;
    const ULONG status = ReadFimContent(path, buffer.get(), &size);
    // The tracker takes the content as the event's diff data; every status
    // but "too large" needs the field, so one that has no content gets it
    // empty.
    static const UCHAR kNoContent = 0;
    const bool withContent = status == FIM_CONTENT_READ;
    const SIZED_BUFFER data{withContent ? size : 0, const_cast<UCHAR *>(withContent ? buffer.get() : &kNoContent)};
    const USHORT openForWrite = FIM_OPERATION_OPEN_FOR_WRITE;
    const NTSTATUS result = FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_FIM_RULE_MATCHED_EVENT, bus,
                                                      ULONG{FIELD_FIM_OBJECT_NAME}, path, ULONG{FIELD_FIM_OPERATION},
                                                      &openForWrite, ULONG{FIELD_FIM_CONTENT_STATUS}, &status,
                                                      ULONG{FIELD_FIM_CONTENT_DATA}, &data, ULONG{0});
    if (!NT_SUCCESS(result)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw event: %!STATUS!", result);
    }
    return NT_SUCCESS(written) ? result : written;
}
