#pragma once
// Test doubles of the event bus and the error manager: a bus that answers the
// manifest queries from a given EventInfoManifest (every other operation is
// a stub) and an error manager that records the reports it hears. Both live
// on the test's stack; their counts are kept but never destroy them.

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/error_manager.h"
#include "core/event_bus.h"
#include "core/event_codec.h"
#include "core/event_manifest.h"
#include "runtime/text/field_types.h"

namespace qv::testing {

// IObject for a double that the test owns.
template <typename Interface>
class TestObject : public Interface {
public:
    ULONG AddRef() override { return ++m_RefCount; }
    ULONG Release() override { return --m_RefCount; }
    ULONG GetRefCount() override { return m_RefCount; }
    ComponentContext *GetContext() override { return m_Context; }

    void SetContext(ComponentContext *context) { m_Context = context; }

protected:
    std::atomic<ULONG> m_RefCount{1};
    ComponentContext *m_Context = nullptr;
};

class ManifestBus : public TestObject<IEventBus> {
public:
    explicit ManifestBus(const EventInfoManifest *manifest) : m_Manifest(manifest)
    {
        if (manifest != nullptr) {
            (void)m_CodecPlans.Initialize(ManifestEventCount(manifest));
        }
    }

    const EventInfoManifest *Manifest() const { return m_Manifest; }
    // Events handed to the throw operations; the bus keeps their references.
    const std::vector<IEvent *> &Thrown() const { return m_Thrown; }
    ~ManifestBus()
    {
        for (IEvent *event : m_Thrown) {
            event->Release();
        }
    }

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_IObject || interfaceId == IID_IEventBus) {
            AddRef();
            *object = static_cast<IEventBus *>(this);
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }

    void ThrowEvent(IEvent *event) override { m_Thrown.push_back(event); }
    void ThrowEventNow(IEvent *event) override { m_Thrown.push_back(event); }
    NTSTATUS MarshalEvent(IEvent *event, USHORT) override
    {
        m_Thrown.push_back(event);
        return STATUS_SUCCESS;
    }
    ULONG GetQueueDepth(ULONG) override { return 0; }
    BOOLEAN IsDispatching() override { return FALSE; }
    NTSTATUS IsEventNeeded(ULONG) override { return STATUS_EVENT_NEEDED; }

    USHORT GetEventCount() override { return ManifestEventCount(m_Manifest); }
    NTSTATUS GetEventFieldDataByIndex(ULONG index, EventTypeDescriptor *descriptor) override
    {
        return ManifestGetEventFieldDataByIndex(m_Manifest, index, descriptor);
    }
    NTSTATUS GetEventFieldData(ULONG eventId, EventTypeDescriptor *descriptor) override
    {
        return ManifestGetEventFieldData(m_Manifest, eventId, descriptor);
    }
    const MANIFEST_FIELD_ENTRY *GetFieldData(USHORT fieldId) override
    {
        return ManifestFieldEntry(m_Manifest, fieldId);
    }
    NTSTATUS GetEventAttributes(ULONG eventId, UCHAR *attribute, UCHAR *flag) override
    {
        return ManifestGetEventAttributes(m_Manifest, eventId, attribute, flag);
    }
    ULONG GetBaseFieldTypeSize(ULONG fieldType) override { return ::GetBaseFieldTypeSize(fieldType); }
    LONG GetFieldDataSize(USHORT fieldId, LONG *size) override
    {
        *size = 0;
        const MANIFEST_FIELD_ENTRY *entry = GetFieldData(fieldId);
        if (entry == nullptr) {
            return 0;
        }
        *size = static_cast<LONG>(GetBaseFieldTypeSize(entry->Type));
        return *size;
    }
    NTSTATUS GetFieldType(USHORT fieldId, USHORT *type) override
    {
        const MANIFEST_FIELD_ENTRY *entry = GetFieldData(fieldId);
        if (entry == nullptr) {
            *type = 0x805A;
            return STATUS_UNKNOWN_FIELD;
        }
        *type = entry->Type;
        return STATUS_SUCCESS;
    }
    BOOLEAN IsFieldOptional(IEvent *event, USHORT fieldId) override
    {
        return ManifestIsFieldOptional(m_Manifest, event, fieldId);
    }

    NTSTATUS Reserved16() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS Reserved17() override { return STATUS_NOT_IMPLEMENTED; }
    USHORT GetConfigurationId() override { return 0xFFFF; }
    BOOLEAN IsSafeModeConfiguration() override { return FALSE; }
    void GetStopEvent(QV_EVENT **event) override { *event = nullptr; }
    BOOLEAN IsStopSignalled() override { return FALSE; }
    NTSTATUS Reserved22(ULONG64, ULONG64 *out1, USHORT *out2, ULONG *out3) override
    {
        *out1 = 0;
        if (out2 != nullptr) {
            *out2 = 0;
        }
        if (out3 != nullptr) {
            *out3 = 0;
        }
        return STATUS_NOT_IMPLEMENTED;
    }
    ULONG GetTelemetryGeneration() override { return 0; }
    EventCodecPlans *GetCodecPlans() override { return m_Manifest != nullptr ? &m_CodecPlans : nullptr; }
    NTSTATUS Reserved24() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS Activate() override { return STATUS_NOT_IMPLEMENTED; }
    void Deactivate() override {}
    void SetStopping() override {}
    NTSTATUS InitializeEventBus(IComponentManager *, struct MODULE_HANDLE_TAG *, ComponentContext *,
                                const void *, USHORT, const ComponentEntry *, const EventInfoManifest *,
                                const void *) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    void CommitConfiguration(UCHAR) override {}
    void SignalStop() override {}
    void Finalize() override {}

private:
    const EventInfoManifest *m_Manifest;
    EventCodecPlans m_CodecPlans;
    std::vector<IEvent *> m_Thrown;
};

// Records every report, with its detail bytes; installed as the process-wide
// error manager while it lives. Reports may come from any thread.
class RecordingErrorManager : public TestObject<IErrorManager> {
public:
    struct Report {
        ULONG Facility;
        NTSTATUS Status;
        ULONG File;
        ULONG Line;
        ULONG64 Parameters[3];
        std::string Detail;
    };

    RecordingErrorManager() { m_Previous = SetErrorManagerInstance(this); }
    ~RecordingErrorManager() override { SetErrorManagerInstance(m_Previous); }
    RecordingErrorManager(const RecordingErrorManager &) = delete;
    RecordingErrorManager &operator=(const RecordingErrorManager &) = delete;

    const std::vector<Report> &Reports() const { return m_Reports; }
    // A copy taken under the lock, for reports made on other threads.
    std::vector<Report> Snapshot() const
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Reports;
    }
    const std::vector<std::string> &Messages() const { return m_Messages; }
    // Reports of one status.
    size_t Count(NTSTATUS status) const
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        size_t count = 0;
        for (const Report &report : m_Reports) {
            count += report.Status == status ? 1 : 0;
        }
        return count;
    }

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_IObject || interfaceId == IID_IErrorManager) {
            AddRef();
            *object = static_cast<IErrorManager *>(this);
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    ULONG ReportError(ULONG facility, NTSTATUS status, ULONG file, ULONG line, ULONG64 parameter1, ULONG64 parameter2,
                      ULONG64 parameter3, const SIZED_BUFFER *buffer) override
    {
        std::string detail;
        if (buffer != nullptr && buffer->Data != nullptr) {
            detail.assign(reinterpret_cast<const char *>(buffer->Data), buffer->Size);
        }
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Reports.push_back({facility, status, file, line, {parameter1, parameter2, parameter3}, std::move(detail)});
        return 0;
    }
    void LogMessage(ULONG level, ULONG facility, const char *format, ...) override
        __attribute__((format(printf, 4, 5)))
    {
        va_list args;
        va_start(args, format);
        LogMessageV(level, facility, format, args);
        va_end(args);
    }
    void LogMessageV(ULONG, ULONG, const char *format, va_list args) override __attribute__((format(printf, 4, 0)))
    {
        char text[1048];
        vsnprintf(text, sizeof(text), format, args);
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Messages.emplace_back(text);
    }
    NTSTATUS SetConfiguration(const void *, SIZE_T) override { return STATUS_SUCCESS; }

private:
    mutable std::mutex m_Lock;
    std::vector<Report> m_Reports;
    std::vector<std::string> m_Messages;
    IErrorManager *m_Previous = nullptr;
};

} // namespace qv::testing
