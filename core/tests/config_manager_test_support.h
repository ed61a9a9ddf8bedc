#pragma once
// What the configuration manager's tests share: configurations written
// inline and handed to the manager by index, a class table with the bus test
// components and the real channel manager, a thread-safe recording error
// manager, a crash-loop guard host, and a fixture that starts and stops the
// manager and checks that every pool tag is back at zero.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/config_blob.h"
#include "core/config_manager.h"
#include "core/confc/config_compiler.h"
#include "cloud/channels/channel_manager.h"
#include "core/content_channels.h"
#include "core/crash_loop_guard.h"
#include "core/populate_event.h"
#include "core/testing/bus_test_fixture.h"

namespace qv::testing {

// ---- Configurations by index ---------------------------------------------------------

class TestConfigurations {
public:
    static TestConfigurations &Get()
    {
        static TestConfigurations configurations;
        return configurations;
    }
    void Reset()
    {
        std::lock_guard lock(m_Lock);
        m_Blobs.clear();
        m_Failures.clear();
    }
    // Compiles the source for the index; an empty string on success.
    std::string Set(ULONG index, const std::string &source)
    {
        std::vector<UCHAR> bytes;
        std::string error;
        if (!NT_SUCCESS(QvCompileConfiguration(source, &bytes, &error))) {
            return error.empty() ? "does not compile" : error;
        }
        std::lock_guard lock(m_Lock);
        m_Blobs[index] = std::move(bytes);
        m_Failures.erase(index);
        return {};
    }
    void Fail(ULONG index, NTSTATUS status)
    {
        std::lock_guard lock(m_Lock);
        m_Failures[index] = status;
    }
    // The manager's reader: a new fixed-up copy of the index's blob.
    static NTSTATUS Read(ULONG index, void **blob)
    {
        *blob = nullptr;
        TestConfigurations &self = Get();
        std::lock_guard lock(self.m_Lock);
        if (const auto failure = self.m_Failures.find(index); failure != self.m_Failures.end()) {
            return failure->second;
        }
        const auto found = self.m_Blobs.find(index);
        if (found == self.m_Blobs.end()) {
            return STATUS_INVALID_PARAMETER;
        }
        void *copy = ExAllocatePoolWithTag(PagedPool, found->second.size(), QV_TAG_CONFIG);
        if (copy == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        memcpy(copy, found->second.data(), found->second.size());
        const NTSTATUS status = ValidateAndFixupConfig(copy, static_cast<ULONG>(found->second.size()));
        if (!NT_SUCCESS(status)) {
            ExFreePoolWithTag(copy, QV_TAG_CONFIG);
            return status;
        }
        *blob = copy;
        return STATUS_SUCCESS;
    }

private:
    std::mutex m_Lock;
    std::map<ULONG, std::vector<UCHAR>> m_Blobs;
    std::map<ULONG, NTSTATUS> m_Failures;
};

// The configuration manager's fields and events, as the built-in
// configurations declare them.
inline const char kManagerManifest[] = R"(
    field 1    ContextTimeStamp              type 1      wire 0
    field 2    ContextProcessId              type 1      wire 0
    field 3    ContextReserved               type 1      wire 0
    field 4    Status                        type 3      wire 0
    field 15   ConfigurationName             type 0x2006 wire 2
    field 49   ConfigurationFormatVersion    type 3      wire 0
    field 127  ConfigurationHeaderValue      type 11     wire 0
    field 128  ConfigurationBuild            type 3      wire 0
    field 129  ConfigurationHeaderValue2     type 3      wire 0
    field 311  ConfigLocation                type 11     wire 0
    field 312  ConfigIndex                   type 11     wire 0
    field 600  RequestId                     type 0x400F wire 2
    field 6481 ConfigModeValue               type 3      wire 0
    field 6715 ConfigurationId               type 11     wire 0
    common ContextTimeStamp optional tag 1
    common ContextProcessId optional tag 2
    common ContextReserved  optional tag 3
    event 0x30800126 BusInitialization { }
    event 0x348000AA ConfigurationLoaded {
        ConfigurationFormatVersion ConfigurationId ConfigurationHeaderValue ConfigurationBuild
        ConfigurationHeaderValue2 ConfigurationName ConfigModeValue RequestId optional
    }
    event 0x3480038D UserModeConfigurationLoaded {
        ConfigurationFormatVersion ConfigurationHeaderValue ConfigurationBuild ConfigurationHeaderValue2
        ConfigurationName
    }
    event 0x31000E84 SafemodeActivated {
        ConfigModeValue ConfigurationHeaderValue ConfigurationBuild ConfigurationHeaderValue2
    }
    event 0x30800F68 ConfigurationLoadFailed {
        Status ConfigurationId ConfigModeValue RequestId optional
    }
    event 0x3100018B ConfigModeSwitch {
        ConfigLocation ConfigIndex ConfigModeValue optional RequestId optional
    }
)";

// A configuration of the given id whose recording receiver `name` sees every
// configuration event; ConfigModeSwitch goes to the manager first.
inline std::string ManagerSource(USHORT configurationId, const std::string &name, const std::string &more = "")
{
    const std::string filter = "F" + name;
    std::string source = "configuration-id " + std::to_string(configurationId) +
                         "\nbuild 18909\nheader-value-127 15\nheader-value-129 8\n"
                         "module \"sarnel-sensor\" version \"\" kind 1 flags 0 {\n"
                         "    class 0x3EB class 0x3EC class 0x3F9 class 0x7E000001 class 0x7E000004\n"
                         "    class 0x7E00000A class 0x40E\n}\n";
    source += kManagerManifest;
    source += Receiver(name) + "receiver loader 0x3EB\n" + Filter(filter);
    for (const char *event : {"BusInitialization", "ConfigurationLoaded", "UserModeConfigurationLoaded",
                              "SafemodeActivated", "ConfigurationLoadFailed"}) {
        source += std::string("route ") + event + " { node " + filter + " { yes { now " + name + " } } }\n";
    }
    source += "route ConfigModeSwitch { node " + filter + " { yes { now loader now " + name + " } } }\n";
    return source + more;
}

// ---- Doubles -----------------------------------------------------------------

inline const CLASS_TABLE_ENTRY kManagerTestClassTable[] = {
    {CLID_ConfigurationLoaderActor, CreateConfigurationLoaderActor},
    {CLID_EventBus, CreateEventBus},
    {CLID_PopulateEvent, CreatePopulateEvent},
    {CLID_TestReceiver, CreatePlain<TestBusComponent, CLID_TestReceiver>},
    {CLID_TestFilter, CreatePlain<TestBusComponent, CLID_TestFilter>},
    {CLID_TestFailing, CreateFailingTestComponent},
    {CLID_ChannelManager, CreateChannelManagerInstance},
};

// Operator messages from any thread, in order.
class LockedErrorManager final : public IErrorManager {
public:
    ULONG AddRef() override { return ++m_RefCount; }
    ULONG Release() override { return --m_RefCount; }
    ULONG GetRefCount() override { return m_RefCount; }
    ComponentContext *GetContext() override { return nullptr; }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_IObject || interfaceId == IID_IErrorManager) {
            AddRef();
            *object = static_cast<IErrorManager *>(this);
            return STATUS_SUCCESS;
        }
        return RefuseInterface(object);
    }
    ULONG ReportError(ULONG, NTSTATUS, ULONG, ULONG, ULONG64, ULONG64, ULONG64, const SIZED_BUFFER *) override
    {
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
        std::lock_guard lock(m_Lock);
        m_Messages.emplace_back(text);
    }
    NTSTATUS SetConfiguration(const void *, SIZE_T) override { return STATUS_SUCCESS; }

    bool Said(const std::string &text)
    {
        std::lock_guard lock(m_Lock);
        for (const std::string &message : m_Messages) {
            if (message.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    std::atomic<ULONG> m_RefCount{1};
    std::mutex m_Lock;
    std::vector<std::string> m_Messages;
};

// The crash state and the settings values the guard reads and writes.
class GuardHost final : public ICrashLoopGuardHost {
public:
    NTSTATUS SimpleStoreRead(PCUNICODE_STRING name, void *buffer, ULONG *length) override
    {
        std::lock_guard lock(m_Lock);
        const auto found = m_Values.find(std::u16string(name->Buffer, name->Length / sizeof(WCHAR)));
        if (found == m_Values.end()) {
            return STATUS_NOT_FOUND;
        }
        if (found->second.size() > *length) {
            *length = static_cast<ULONG>(found->second.size());
            return STATUS_BUFFER_TOO_SMALL;
        }
        if (!found->second.empty()) {
            memcpy(buffer, found->second.data(), found->second.size());
        }
        *length = static_cast<ULONG>(found->second.size());
        return STATUS_SUCCESS;
    }
    NTSTATUS SimpleStoreWrite(PCUNICODE_STRING name, const void *data, ULONG length) override
    {
        std::lock_guard lock(m_Lock);
        const auto *bytes = static_cast<const UCHAR *>(data);
        m_Values[std::u16string(name->Buffer, name->Length / sizeof(WCHAR))] = {bytes, bytes + length};
        return STATUS_SUCCESS;
    }
    ULONG GetSensorCrashBootState() override { return State; }

    void SetHistory(const std::u16string &key, const std::vector<LONG64> &entries)
    {
        std::vector<UCHAR> bytes(entries.size() * sizeof(LONG64));
        memcpy(bytes.data(), entries.data(), bytes.size());
        std::lock_guard lock(m_Lock);
        m_Values[key] = bytes;
    }

    std::atomic<ULONG> State{CRASH_BOOT_STATE_CLEAN};

private:
    std::mutex m_Lock;
    std::map<std::u16string, std::vector<UCHAR>> m_Values;
};

// ---- What the receivers saw -----------------------------------------------------

struct SeenEvent {
    std::string Receiver;
    ULONG EventId = 0;
    std::map<USHORT, ULONG64> Scalars;
    std::u16string Name;
    bool HasName = false;
    std::vector<UCHAR> RequestId;
    bool HasRequestId = false;
    IEventBus *Bus = nullptr;

    ULONG64 Scalar(USHORT field) const
    {
        const auto found = Scalars.find(field);
        return found != Scalars.end() ? found->second : ~0ull;
    }
    bool Has(USHORT field) const { return Scalars.count(field) != 0; }
};

class SeenEvents {
public:
    static SeenEvents &Get()
    {
        static SeenEvents events;
        return events;
    }
    void Reset()
    {
        std::lock_guard lock(m_Lock);
        m_Events.clear();
    }
    // Installs the recording hook for the receiver (before a bus dispatches).
    void Watch(const std::string &receiver)
    {
        BusTestState::Get().OnEvent(receiver, [this](const std::string &name, const EVENT_DISPATCH_INFO *info,
                                                     IEvent *event, ULONG64) { Record(name, info, event); });
    }
    std::vector<SeenEvent> Of(const std::string &receiver, ULONG eventId)
    {
        std::lock_guard lock(m_Lock);
        std::vector<SeenEvent> out;
        for (const SeenEvent &seen : m_Events) {
            if (seen.Receiver == receiver && seen.EventId == eventId) {
                out.push_back(seen);
            }
        }
        return out;
    }
    // Event ids a receiver saw, in order.
    std::vector<ULONG> Ids(const std::string &receiver)
    {
        std::lock_guard lock(m_Lock);
        std::vector<ULONG> out;
        for (const SeenEvent &seen : m_Events) {
            if (seen.Receiver == receiver) {
                out.push_back(seen.EventId);
            }
        }
        return out;
    }

private:
    void Record(const std::string &receiver, const EVENT_DISPATCH_INFO *info, IEvent *event)
    {
        static constexpr std::pair<USHORT, size_t> kScalars[] = {
            {1, 8}, {4, 4}, {49, 4}, {127, 2}, {128, 4}, {129, 4}, {311, 2}, {312, 2}, {6481, 4}, {6715, 2}};
        SeenEvent seen;
        seen.Receiver = receiver;
        seen.EventId = event->GetEventId();
        seen.Bus = info->Bus;
        for (const auto &[field, size] : kScalars) {
            if (const void *data = event->GetFieldData(field)) {
                ULONG64 value = 0;
                memcpy(&value, data, size);
                seen.Scalars[field] = value;
            }
        }
        if (const auto *name = static_cast<const UNICODE_STRING *>(event->GetFieldData(FIELD_CONFIGURATION_NAME))) {
            seen.Name.assign(name->Buffer, name->Length / sizeof(WCHAR));
            seen.HasName = true;
        }
        if (const auto *buffer = static_cast<const SIZED_BUFFER *>(event->GetFieldData(FIELD_REQUEST_ID))) {
            seen.RequestId.assign(buffer->Data, buffer->Data + buffer->Size);
            seen.HasRequestId = true;
        }
        std::lock_guard lock(m_Lock);
        m_Events.push_back(std::move(seen));
    }

    std::mutex m_Lock;
    std::vector<SeenEvent> m_Events;
};

// ---- Fixture ---------------------------------------------------------------------

class ConfigManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        InstallBusTelemetry();
        BusTestState::Get().Reset();
        TestConfigurations::Get().Reset();
        SeenEvents::Get().Reset();
        m_Trace = std::make_unique<TraceCapture>();
        // The channel manager's instance slot keeps its lock for the process.
        if (NT_SUCCESS(SingletonSlot<ChannelManager, CLID_ChannelManager>().Lock())) {
            SingletonSlot<ChannelManager, CLID_ChannelManager>().Unlock();
        }
        m_Counters = std::make_unique<PoolCounters>();
        m_PreviousErrorManager = SetErrorManagerInstance(&m_ErrorManager);
        m_PreviousHost = QvInstallCrashLoopGuardHost(&m_Host);
        ModuleDescription description{};
        RtlInitString(&description.EcbModuleName, "sarnel-sensor");
        description.MaxModuleNameLength = 64;
        description.ClassTable = {kManagerTestClassTable,
                                  sizeof(kManagerTestClassTable) / sizeof(kManagerTestClassTable[0])};
        ASSERT_EQ(ComponentManager::Create(&description, &m_ComponentManager, &m_Handle), STATUS_SUCCESS);
    }

    void TearDown() override
    {
        DestroyConfigurationManager();
        if (m_ComponentManager != nullptr) {
            m_ComponentManager->Release();
            m_ComponentManager = nullptr;
        }
        EXPECT_EQ(EventBusWaitForTeardowns(10000), STATUS_SUCCESS);
        const bool clean = WaitUntil([this] { return LeakedTags().empty(); });
        EXPECT_TRUE(clean) << "pool tags left: " << LeakedTags();
        EXPECT_EQ(BusTestState::Get().LiveComponents.load(), 0);
        QvInstallCrashLoopGuardHost(m_PreviousHost);
        SetErrorManagerInstance(m_PreviousErrorManager);
        m_Counters.reset();
        BusTestState::Get().Reset();
        m_Trace.reset();
    }

    // The two configurations most tests use: "Z" is ConfigZero, "S" Safemode.
    void SetBothConfigurations(const std::string &zeroMore = "", const std::string &safeMore = "")
    {
        ASSERT_EQ(TestConfigurations::Get().Set(EMBEDDED_CONFIG_ZERO, ManagerSource(1007, "Z", zeroMore)), "");
        ASSERT_EQ(TestConfigurations::Get().Set(EMBEDDED_CONFIG_SAFEMODE, ManagerSource(1, "S", safeMore)), "");
        SeenEvents::Get().Watch("Z");
        SeenEvents::Get().Watch("S");
    }

    NTSTATUS StartManager(ULONG busReleaseWaitMilliseconds = 0)
    {
        CONFIGURATION_MANAGER_OPTIONS options{TestConfigurations::Read, busReleaseWaitMilliseconds};
        return CreateConfigurationManager(&m_ErrorManager, m_ComponentManager, m_Handle, &options);
    }

    ConfigurationManager *Manager() { return GetConfigurationManager(); }

    // The current bus with a reference of the caller's, or null.
    IEventBus *CurrentBus()
    {
        IEventBus *bus = nullptr;
        return NT_SUCCESS(GetActiveEventBus(nullptr, IID_IEventBus, reinterpret_cast<void **>(&bus))) ? bus
                                                                                                       : nullptr;
    }
    USHORT CurrentConfigurationId()
    {
        IEventBus *bus = CurrentBus();
        if (bus == nullptr) {
            return 0;
        }
        const USHORT id = bus->GetConfigurationId();
        bus->Release();
        return id;
    }

    // A ConfigModeSwitch thrown on the current bus from outside a dispatch.
    NTSTATUS ThrowSwitch(USHORT index, ULONG mode, const std::vector<UCHAR> &requestId = {}, USHORT location = 0)
    {
        IEventBus *bus = CurrentBus();
        if (bus == nullptr) {
            return STATUS_EVENT_BUS_NOT_ACTIVE;
        }
        IPopulateEvent *populate = nullptr;
        NTSTATUS status = ComponentContextOps.CreateInstance(bus->GetContext(), CLID_PopulateEvent,
                                                             IID_IPopulateEvent, reinterpret_cast<void **>(&populate));
        if (NT_SUCCESS(status)) {
            status = populate->InitializeEvent(EVENT_CONFIG_MODE_SWITCH, bus);
            if (NT_SUCCESS(status)) {
                status = populate->FastPopulateField(FIELD_CONFIG_LOCATION, &location, ULONG{FIELD_CONFIG_INDEX},
                                                     &index, ULONG{FIELD_CONFIG_MODE_VALUE}, &mode, ULONG{0});
            }
            if (NT_SUCCESS(status) && !requestId.empty()) {
                SIZED_BUFFER buffer{static_cast<ULONG>(requestId.size()), const_cast<PUCHAR>(requestId.data())};
                status = populate->SetFieldData(FIELD_REQUEST_ID, &buffer);
            }
            IEvent *event = nullptr;
            if (NT_SUCCESS(status)) {
                status = populate->CompleteEvent(&event, COMPLETE_EVENT_REPORT);
            }
            populate->Release();
            if (NT_SUCCESS(status)) {
                bus->ThrowEvent(event);
            }
        }
        bus->Release();
        return status;
    }

    // The loader has nothing left to do and the given configuration is current.
    bool WaitForCurrent(USHORT configurationId, ULONG occupiedSlots = 1)
    {
        return WaitUntil([&] {
            return !Manager()->IsLoaderRunning() && Manager()->OccupiedSlots() == occupiedSlots &&
                   CurrentConfigurationId() == configurationId;
        });
    }

    std::string LeakedTags() const
    {
        std::string out;
        for (ULONG tag = 0; tag < QV_POOL_TAG_COUNT; ++tag) {
            if (tag != QV_TAG_OPERATOR_NEW && m_Counters->Objects(tag) != 0) {
                out += std::to_string(tag) + "(" + std::to_string(m_Counters->Objects(tag)) + ") ";
            }
        }
        return out;
    }

    std::unique_ptr<TraceCapture> m_Trace;
    std::unique_ptr<PoolCounters> m_Counters;
    LockedErrorManager m_ErrorManager;
    IErrorManager *m_PreviousErrorManager = nullptr;
    GuardHost m_Host;
    ICrashLoopGuardHost *m_PreviousHost = nullptr;
    IComponentManager *m_ComponentManager = nullptr;
    ModuleHandle m_Handle = nullptr;
};

inline const std::vector<UCHAR> kRequestId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

} // namespace qv::testing
