#pragma once
// ConfigurationLoadedActor (class 0x40003EE): describes the sensor and its
// host at every configuration load (170): AgentOnline, OSVersionInfo, the
// namespace problems of the start-up to the error manager, and
// ContainerRootInfo, each independent of the others.

#include "core/hardware_property.h"
#include "core/object.h"
#include "visibility/host/system_info.h"

class IEventBus;

inline constexpr ULONG CLID_ConfigurationLoadedActor = 0x40003EE;
// Error-manager statuses of the start-up's namespace steps.
inline constexpr NTSTATUS STATUS_NAMESPACE_DETECTION_REPORT = static_cast<NTSTATUS>(0xE0120048);
inline constexpr NTSTATUS STATUS_NAMESPACE_SWITCH_REPORT = static_cast<NTSTATUS>(0xE0120049);

class ConfigurationLoadedActor final : public Actor {
public:
    explicit ConfigurationLoadedActor(ComponentContext *context) : Actor(context) {}
    ~ConfigurationLoadedActor() override;

    NTSTATUS Initialize();
    // A test's system information and hardware properties (references are
    // taken; the hardware may be null for the class-id one).
    void InitializeForTest(ISystemInfo *info, IHardwareProperty *hardware);
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;

private:
    void ThrowAgentOnline(IEventBus *bus, IEvent *event);
    void ThrowOSVersionInfo(IEventBus *bus);
    static void ReportNamespaceStartupErrors();
    void ThrowContainerRootInfo();

    ISystemInfo *m_Info = nullptr;
    IHardwareProperty *m_TestHardware = nullptr;
};

// The two numbers of a kernel release ("%u.%u"), both 0 when it has not two.
NTSTATUS ParseKernelMajorMinor(const char *release, ULONG *major, ULONG *minor);

NTSTATUS CreateConfigurationLoadedActorInstance(ComponentContext *context, IObject **object);
