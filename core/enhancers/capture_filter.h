#pragma once
// The capture-provisioning filter: a route filter whose answer depends only
// on the sensor's capture-provisioning state, and the receiver that records
// in the settings store that provisioning has completed.

#include "core/configurable.h"
#include "core/event_components.h"
#include "core/object.h"

inline constexpr ULONG CLID_CaptureProvisioningFilter = 0x472;

// Filter modes (the u32 at offset 0 of the record): 0 and 1 never open.
inline constexpr ULONG CAPTURE_FILTER_PROVISIONING_REQUESTED = 2;
inline constexpr ULONG CAPTURE_FILTER_PROVISIONING_COMPLETED = 3;

// The event (compared on the low 16 bits of its id) that marks provisioning
// completed.
inline constexpr ULONG CAPTURE_PROVISIONING_COMPLETED_EVENT = 4006;

class CaptureProvisioningFilter final : public virtual SharedObjectBase,
                                        public IConfigurable,
                                        public IEventFilter,
                                        public IEventReceiver {
public:
    explicit CaptureProvisioningFilter(ComponentContext *context) : SharedObjectBase(context) {}

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;
    // Mode 2 or 3: whether provisioning is requested, or has completed in this
    // run; any other mode answers false (an unknown one traced).
    UCHAR Filter(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event) override;
    // Stores any mode; a mode-2 record reads "CProvState" again. A record
    // shorter than 4 bytes: traced, STATUS_BAD_CONFIGURATION.
    NTSTATUS SetConfiguration(const void *config, SIZE_T size) override;
    // Event 4006: "CProvComp" = 1 and the golden-sensor metadata are stored.
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;

    // The process-wide flags back at false, for tests.
    static void ResetProvisioningStateForTest();

private:
    ULONG m_Mode = 0;
};

NTSTATUS CreateCaptureProvisioningFilter(ComponentContext *context, IObject **object);
