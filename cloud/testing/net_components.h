#pragma once
// A published component manager for the socket tests: the program's rows of
// TcpSocket (1007) and SslSocket (1008), a class-1006 row that answers the
// TLS socket's pinned-certificate check (4003), DNS fallback (4006) and
// endpoint information (4007) from a CommsConfigurations record, on request
// PopulateEvent, and optionally a network policy component
// (0x417) and an active bus, so that the sockets find them the way they do in
// the sensor.
//
//     CommsRecordBuilder builder; builder.Add(endpoint); builder.Build();
//     CommsConfigurations comms; comms.Parse(builder.Data(), builder.Size());
//     comms.SetActiveConfig(1);
//     NetComponents components(&comms);
//     ISocket *socket = nullptr;
//     components.Create(CLID_SslSocket, IID_ISocket, (void **)&socket);

#include <atomic>
#include <mutex>
#include <vector>

#include "cloud/link/comms.h"
#include "cloud/link/comms_configurations.h"
#include "cloud/net/comms_checks.h"
#include "cloud/net/net_policy.h"
#include "cloud/net/socket.h"
#include "cloud/net/ssl_socket.h"
#include "cloud/net/tcp_socket.h"
#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/populate_event.h"
#include "core/testing/manifest_bus.h"
#include "runtime/base/pool.h"
#include "runtime/text/strings.h"

namespace qv::testing {

// The class-1006 stand-in: pin checks and fallback addresses from one record.
class CommsChecksRow final : public ObjectBase, public ICertificateCheck, public IDnsBypass, public IEndpointInfo {
public:
    explicit CommsChecksRow(ComponentContext *context, CommsConfigurations *comms)
        : ObjectBase(context), m_Comms(comms)
    {
    }
    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_ICertificateCheck) {
            return GiveInterface(static_cast<ICertificateCheck *>(this), object);
        }
        if (interfaceId == IID_IDnsBypass) {
            return GiveInterface(static_cast<IDnsBypass *>(this), object);
        }
        if (interfaceId == IID_IEndpointInfo) {
            return GiveInterface(static_cast<IEndpointInfo *>(this), object);
        }
        if (interfaceId == IID_IObject) {
            return GiveInterface(static_cast<ICertificateCheck *>(this), object);
        }
        return RefuseInterface(object);
    }
    NTSTATUS CheckCertificate(const SIZED_BUFFER *certificate, USHORT chainIndex, PSIZED_BUFFER *result) override
    {
        return m_Comms->CheckCertificate(certificate, chainIndex, result);
    }
    NTSTATUS GetEndpointInfo(PUNICODE_STRING host, USHORT *port) override
    {
        return m_Comms->GetEndpointInfo(host, port);
    }
    NTSTATUS GetLfoDownloadServerInfo(PUNICODE_STRING host, USHORT *port) override
    {
        return m_Comms->GetLfoDownloadServerInfo(host, port);
    }
    NTSTATUS ResolveHostName(PCUNICODE_STRING host, DNS_BYPASS_LIST *list) override
    {
        list->Count = 0;
        list->Addresses = nullptr;
        UnicodeStringVector addresses{QV_TAG_COMMS_CONFIG};
        NTSTATUS status = m_Comms->ResolveHostName(host, &addresses);
        if (!NT_SUCCESS(status)) {
            FreeUnicodeStringVector(&addresses);
            return status;
        }
        if (addresses.Count() != 0) {
            list->Addresses = static_cast<UNICODE_STRING *>(ExAllocatePoolWithTag(
                NonPagedPool, sizeof(UNICODE_STRING) * addresses.Count(), QV_TAG_NET_SOCKET));
            if (list->Addresses == nullptr) {
                FreeUnicodeStringVector(&addresses);
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            for (ULONG i = 0; i < addresses.Count(); ++i) {
                list->Addresses[i] = addresses[i];
            }
            list->Count = addresses.Count();
            addresses.Clear(); // the strings now belong to the list
        }
        FreeUnicodeStringVector(&addresses);
        return STATUS_SUCCESS;
    }

private:
    CommsConfigurations *m_Comms;
};

// A policy component that counts what the sockets ask of it.
class FakeNetPolicyManager final : public TestObject<INetPolicyManager> {
public:
    struct Counts {
        int AllowDns = 0;
        int ReleaseDns = 0;
        int AllowLocalDnsHbfw = 0;
        int RevertLocalDnsHbfw = 0;
        int AllowPortHbfw = 0;
        int RevertPortHbfw = 0;
        int AllowPortContainment = 0;
        int ReleasePortContainment = 0;
    };

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_IObject || interfaceId == IID_INetPolicyManager) {
            AddRef();
            *object = static_cast<INetPolicyManager *>(this);
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    bool IsContained() override { return m_Contained; }
    NTSTATUS AllowDnsInContainment(NET_ALLOWANCE_HANDLE *handle) override
    {
        std::lock_guard lock(m_Mutex);
        ++m_Counts.AllowDns;
        *handle = m_Contained ? kDnsHandle : 1;
        return STATUS_SUCCESS;
    }
    NTSTATUS AllowLocalPortInContainment(USHORT, USHORT, NET_ALLOWANCE_HANDLE *handle) override
    {
        std::lock_guard lock(m_Mutex);
        ++m_Counts.AllowPortContainment;
        *handle = kPortHandle;
        return STATUS_SUCCESS;
    }
    NTSTATUS ReleaseAllowance(NET_ALLOWANCE_HANDLE handle) override
    {
        std::lock_guard lock(m_Mutex);
        if (handle == kPortHandle) {
            ++m_Counts.ReleasePortContainment;
        } else {
            ++m_Counts.ReleaseDns;
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS AllowLocalDnsInHbfw() override
    {
        std::lock_guard lock(m_Mutex);
        ++m_Counts.AllowLocalDnsHbfw;
        return STATUS_SUCCESS;
    }
    NTSTATUS RevertLocalDnsInHbfw() override
    {
        std::lock_guard lock(m_Mutex);
        ++m_Counts.RevertLocalDnsHbfw;
        return STATUS_SUCCESS;
    }
    NTSTATUS AllowLocalPortInHbfw(USHORT, USHORT) override
    {
        std::lock_guard lock(m_Mutex);
        ++m_Counts.AllowPortHbfw;
        return STATUS_SUCCESS;
    }
    NTSTATUS RevertLocalPortInHbfw(USHORT, USHORT) override
    {
        std::lock_guard lock(m_Mutex);
        ++m_Counts.RevertPortHbfw;
        return STATUS_SUCCESS;
    }

    void SetContained(bool contained) { m_Contained = contained; }
    Counts Snapshot()
    {
        std::lock_guard lock(m_Mutex);
        return m_Counts;
    }

private:
    static constexpr NET_ALLOWANCE_HANDLE kDnsHandle = 0xD5;
    static constexpr NET_ALLOWANCE_HANDLE kPortHandle = 0x9A;
    std::mutex m_Mutex;
    Counts m_Counts;
    bool m_Contained = false;
};

class NetComponents {
public:
    // withPopulateEvent: the context can also create events.
    explicit NetComponents(CommsConfigurations *comms = nullptr, FakeNetPolicyManager *npm = nullptr,
                           bool withPopulateEvent = false)
    {
        Comms() = comms;
        Npm() = npm;
        m_Classes = {CLID_Comms, CLID_SslSocket, CLID_TcpSocket};
        if (npm != nullptr) {
            m_Classes.push_back(CLID_NetPolicyManager);
        }
        if (withPopulateEvent) {
            m_Classes.push_back(CLID_PopulateEvent);
        }
        ModuleDescription description{};
        RtlInitString(&description.EcbModuleName, "sarnel-sensor");
        description.MaxModuleNameLength = 64;
        description.ClassTable = {kRows, sizeof(kRows) / sizeof(kRows[0])};
        m_Status = ComponentManager::Create(&description, &m_Manager, &m_Handle);
        if (!NT_SUCCESS(m_Status)) {
            m_Manager = nullptr;
            return;
        }
        m_Entry = COMPONENT_MODULE_ENTRY{14, "sarnel-sensor", 1, "", 0, 0, static_cast<USHORT>(m_Classes.size()),
                                         m_Classes.data()};
        m_Modules = SUB_CONFIG_MODULES{0, 1, &m_Entry};
        m_Status = m_Manager->InitializeComponents(reinterpret_cast<const SubConfig *>(&m_Modules), &m_Context);
        m_Bus.SetContext(m_Context);
        ActiveBus() = &m_Bus;
    }
    ~NetComponents()
    {
        SetActiveEventBusRoutine(nullptr);
        ActiveBus() = nullptr;
        if (m_Manager != nullptr) {
            if (m_Context != nullptr) {
                m_Manager->UninitializeComponents(m_Context);
            }
            m_Manager->Release();
        }
        Comms() = nullptr;
        Npm() = nullptr;
    }
    NetComponents(const NetComponents &) = delete;
    NetComponents &operator=(const NetComponents &) = delete;

    NTSTATUS Status() const { return m_Status; }
    ComponentContext *Context() const { return m_Context; }
    NTSTATUS Create(ULONG classId, ULONG interfaceId, void **object)
    {
        return m_Manager->CreateInstance(m_Handle, m_Context, classId, interfaceId, object);
    }
    // Makes the bus of this context the active one, so that GetNpm reaches
    // the policy component (or learns that there is none).
    void ActivateBus() { SetActiveEventBusRoutine(&ActiveBusRoutine); }

private:
    class ContextBus final : public ManifestBus {
    public:
        ContextBus() : ManifestBus(nullptr) {}
    };

    static CommsConfigurations *&Comms()
    {
        static CommsConfigurations *comms = nullptr;
        return comms;
    }
    static FakeNetPolicyManager *&Npm()
    {
        static FakeNetPolicyManager *npm = nullptr;
        return npm;
    }
    static ContextBus *&ActiveBus()
    {
        static ContextBus *bus = nullptr;
        return bus;
    }
    static NTSTATUS ActiveBusRoutine(ComponentContext *, ULONG interfaceId, void **object)
    {
        ContextBus *bus = ActiveBus();
        if (bus == nullptr) {
            *object = nullptr;
            return STATUS_EVENT_BUS_NOT_ACTIVE;
        }
        return bus->QueryInterface(interfaceId, object);
    }
    static NTSTATUS CreateCommsRow(ComponentContext *context, IObject **object)
    {
        *object = nullptr;
        if (Comms() == nullptr) {
            return STATUS_UNSUCCESSFUL;
        }
        auto *row = new (QvNonPaged, QV_TAG_OBJECT) CommsChecksRow(context, Comms());
        if (row == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        *object = static_cast<ICertificateCheck *>(row);
        return STATUS_SUCCESS;
    }
    static NTSTATUS CreateNpmRow(ComponentContext *, IObject **object)
    {
        FakeNetPolicyManager *npm = Npm();
        if (npm == nullptr) {
            *object = nullptr;
            return STATUS_NOINTERFACE;
        }
        npm->AddRef();
        *object = static_cast<INetPolicyManager *>(npm);
        return STATUS_SUCCESS;
    }

    static constexpr CLASS_TABLE_ENTRY kRows[] = {
        {CLID_Comms, CreateCommsRow},
        {CLID_SslSocket, CreateInitialized<SslSocket>},
        {CLID_TcpSocket, CreateInitialized<TcpSocket>},
        {CLID_NetPolicyManager, CreateNpmRow},
        {CLID_PopulateEvent, CreatePopulateEvent},
    };

    std::vector<ULONG> m_Classes;
    NTSTATUS m_Status = STATUS_UNSUCCESSFUL;
    IComponentManager *m_Manager = nullptr;
    ModuleHandle m_Handle = nullptr;
    COMPONENT_MODULE_ENTRY m_Entry{};
    SUB_CONFIG_MODULES m_Modules{};
    ComponentContext *m_Context = nullptr;
    ContextBus m_Bus;
};

} // namespace qv::testing
