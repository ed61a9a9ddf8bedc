#pragma once
// What the resource watcher actor's tests stand in for: an extension manager
// that records the tasks it is asked for (configuration, environment,
// allow list) and hands out the events the test queues as the watcher's, an
// event with fields the test sets, and a context collection of labels.

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/cc_model.h"
#include "core/context_collection.h"
#include "core/event.h"
#include "health/telemetry.h"
#include "response/extensions/extension_manager.h"

namespace qv::testing {

class FakeExtensionManager final : public ISarnelExtensionManager {
public:
    struct Launch {
        LONG PolicyComponentId;
        LONG NetworkMode;
        ULONG CpuPercent;
        ULONG64 MemoryMax;
        ULONG64 MemoryMin;
        std::vector<std::string> Environment;
        std::vector<std::string> Argv;
        std::vector<std::string> ReadOnlyPaths;
        std::vector<LONG> AllowedTypes;
        std::vector<std::string> Ipv4;
        std::vector<std::string> Ipv6;
        bool MountNamespace;
    };

    ULONG AddRef() override { return ++m_Refs; }
    ULONG Release() override { return --m_Refs; }
    ULONG GetRefCount() override { return m_Refs; }
    ComponentContext *GetContext() override { return nullptr; }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_ISarnelExtensionManager || interfaceId == IID_IObject) {
            AddRef();
            *object = static_cast<ISarnelExtensionManager *>(this);
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }

    NTSTATUS CreateExtensionTask(SarnelExtensionTaskHandle *handle, ExtensionTaskConfig *config,
                                 TaskParameters **parameters) override
    {
        std::lock_guard lock(m_Lock);
        Launch launch{};
        launch.PolicyComponentId = config->PolicyComponentId;
        launch.NetworkMode = config->NetworkMode;
        launch.CpuPercent = config->Limits.CpuPercent;
        launch.MemoryMax = config->Limits.MemoryMax;
        launch.MemoryMin = config->Limits.MemoryMin;
        for (char **entry = (*parameters)->Envp; entry != nullptr && *entry != nullptr; ++entry) {
            launch.Environment.emplace_back(*entry);
        }
        for (char **entry = (*parameters)->Argv; entry != nullptr && *entry != nullptr; ++entry) {
            launch.Argv.emplace_back(*entry);
        }
        for (char **entry = (*parameters)->ReadOnlyPaths; entry != nullptr && *entry != nullptr; ++entry) {
            launch.ReadOnlyPaths.emplace_back(*entry);
        }
        for (ULONG64 i = 0; i < config->AllowedEventTypes.Count; ++i) {
            launch.AllowedTypes.push_back(config->AllowedEventTypes.Entries[i]);
        }
        char text[64];
        for (ULONG64 i = 0; i < config->IpAllowlist.Ipv4.Count; ++i) {
            inet_ntop(AF_INET, &config->IpAllowlist.Ipv4.Entries[i].sin_addr, text, sizeof(text));
            launch.Ipv4.emplace_back(text);
        }
        for (ULONG64 i = 0; i < config->IpAllowlist.Ipv6.Count; ++i) {
            inet_ntop(AF_INET6, &config->IpAllowlist.Ipv6.Entries[i].sin6_addr, text, sizeof(text));
            launch.Ipv6.emplace_back(text);
        }
        launch.MountNamespace = (*parameters)->MountNamespaceFd >= 0;
        m_Launches.push_back(launch);
        // The task owns what it took.
        FreeExtensionLists(config);
        FreeTaskParameters(*parameters);
        *parameters = nullptr;
        handle->Task = reinterpret_cast<SarnelExtensionTask *>(this);
        m_Stopped = false;
        return STATUS_SUCCESS;
    }
    NTSTATUS StartExtensionTask(SarnelExtensionTaskHandle *) override
    {
        std::lock_guard lock(m_Lock);
        ++m_Starts;
        return STATUS_SUCCESS;
    }
    NTSTATUS StopExtensionTask(SarnelExtensionTaskHandle *) override
    {
        std::lock_guard lock(m_Lock);
        ++m_Stops;
        m_Stopped = true;
        m_Changed.notify_all();
        return STATUS_SUCCESS;
    }
    NTSTATUS CloseExtensionTask(SarnelExtensionTaskHandle *handle) override
    {
        std::lock_guard lock(m_Lock);
        ++m_Closes;
        handle->Task = nullptr;
        for (IEvent *event : m_Queue) {
            event->Release();
        }
        m_Queue.clear();
        return STATUS_SUCCESS;
    }
    NTSTATUS SendEvent(SarnelExtensionTaskHandle *, IEvent *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS ReceiveEvent(SarnelExtensionTaskHandle *, const struct timespec *, IEvent **event) override
    {
        std::unique_lock lock(m_Lock);
        m_Changed.wait(lock, [&] { return m_Stopped || !m_Queue.empty(); });
        if (m_Queue.empty()) {
            *event = nullptr;
            return STATUS_CANCELLED;
        }
        *event = m_Queue.front();
        m_Queue.pop_front();
        ++m_Delivered;
        m_Changed.notify_all();
        return STATUS_SUCCESS;
    }
    NTSTATUS SetIpAllowlist(SarnelExtensionTaskHandle *, const TaskNetworkAllowList *) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS ReadTaskStdout(SarnelExtensionTaskHandle *, void *, ULONG, ULONG *) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS ReadTaskStderr(SarnelExtensionTaskHandle *, void *, ULONG, ULONG *) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS WaitForTaskStdout(SarnelExtensionTaskHandle *, int, LONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS WaitForTaskStderr(SarnelExtensionTaskHandle *, int, LONG) override { return STATUS_NOT_IMPLEMENTED; }

    // The watcher sends an event (the manager takes the reference).
    void Queue(IEvent *event)
    {
        std::lock_guard lock(m_Lock);
        m_Queue.push_back(event);
        m_Changed.notify_all();
    }
    std::vector<Launch> Launches()
    {
        std::lock_guard lock(m_Lock);
        return m_Launches;
    }
    int Starts()
    {
        std::lock_guard lock(m_Lock);
        return m_Starts;
    }
    int Stops()
    {
        std::lock_guard lock(m_Lock);
        return m_Stops;
    }
    size_t Delivered()
    {
        std::lock_guard lock(m_Lock);
        return m_Delivered;
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::deque<IEvent *> m_Queue;
    std::vector<Launch> m_Launches;
    bool m_Stopped = true;
    int m_Starts = 0;
    int m_Stops = 0;
    int m_Closes = 0;
    size_t m_Delivered = 0;
    ULONG m_Refs = 1;
};

// An event whose fields point at values the test keeps alive.
class FieldEvent final : public IEvent {
public:
    explicit FieldEvent(ULONG eventId) : m_EventId(eventId) {}
    FieldEvent *Set(USHORT field, const void *value)
    {
        m_Fields[field] = value;
        return this;
    }
    ULONG AddRef() override { return ++m_Refs; }
    ULONG Release() override { return --m_Refs; }
    ULONG GetRefCount() override { return m_Refs; }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    ComponentContext *GetContext() override { return nullptr; }
    ULONG GetEventId() override { return m_EventId; }
    const void *GetFieldData(USHORT field) override
    {
        const auto found = m_Fields.find(field);
        return found != m_Fields.end() ? found->second : nullptr;
    }
    NTSTATUS Marshal() override { return STATUS_SUCCESS; }
    LONG GetEventKind() override { return 0; }

private:
    ULONG m_EventId;
    std::map<USHORT, const void *> m_Fields;
    std::atomic<ULONG> m_Refs{1};
};

// A collection of labels, each a list of elements; a format id of its own.
class LabelCollection final : public IContextCollection {
public:
    explicit LabelCollection(ULONG64 formatId) : m_FormatId(formatId) {}
    LabelCollection *Add(USHORT label, CC_ELEMENT element)
    {
        if (m_Labels.size() <= label) {
            m_Labels.resize(label + 1);
        }
        m_Labels[label].push_back(element);
        return this;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    ULONG GetRefCount() override { return 1; }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    ComponentContext *GetContext() override { return nullptr; }
    IContextCollectionFormat *GetFormat() override { return nullptr; }
    NTSTATUS GetElement(USHORT label, ULONG index, CC_ELEMENT *element) override
    {
        if (label >= m_Labels.size() || index >= m_Labels[label].size()) {
            return STATUS_NOT_FOUND;
        }
        *element = m_Labels[label][index];
        return STATUS_SUCCESS;
    }
    NTSTATUS GetFieldElementAt(USHORT, ULONG, CC_ELEMENT *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetElementByLabelOrFieldId(USHORT label, ULONG index, CC_ELEMENT *element) override
    {
        return GetElement(label, index, element);
    }
    NTSTATUS GetElementCount(USHORT label, ULONG *count) override
    {
        *count = label < m_Labels.size() ? static_cast<ULONG>(m_Labels[label].size()) : 0;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetElementCountByLabelOrFieldId(USHORT label, ULONG *count) override
    {
        return GetElementCount(label, count);
    }
    NTSTATUS GetLabelAttribute(USHORT, USHORT *attribute) override
    {
        *attribute = 0;
        return STATUS_SUCCESS;
    }
    NTSTATUS Serialize(UCHAR *, ULONG, ULONG *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS Reserved9(ULONG64 *output) override
    {
        *output = 0;
        return STATUS_NOT_IMPLEMENTED;
    }
    BOOLEAN FulfillsInterface(ComponentContext *, ULONG64) override { return FALSE; }
    ULONG64 GetFormatId() override { return m_FormatId; }

private:
    ULONG64 m_FormatId;
    std::vector<std::vector<CC_ELEMENT>> m_Labels;
};

// The bus's own controller ("QVT/EventBus/") of a new generation, as a bus
// makes it when it is set up; the watcher's telemetry hangs off it.
inline ULONG MakeBusTelemetry(ITelemetryController **controller)
{
    static const bool root = NT_SUCCESS(InitializeTelemetryRoot());
    ITelemetryNamespace *space = nullptr;
    if (!root || !NT_SUCCESS(QvGetTelemetryRootNamespace(&space))) {
        return 0;
    }
    static constexpr UNICODE_STRING kName = RTL_CONSTANT_STRING(u"EventBus");
    (void)QvMakeTelemetryController(&kName, controller);
    space->IncrementGeneration();
    const ULONG generation = space->GetGeneration();
    if (*controller != nullptr) {
        (void)space->GetRootController()->AttachChild(*controller);
    }
    space->Release();
    return generation;
}

} // namespace qv::testing
