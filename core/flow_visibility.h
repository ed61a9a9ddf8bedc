#pragma once
// IFlowVisibility (class 0x469, interface 55403): the flow-visibility
// component's answers from the system tags, which the uprobe manager, the
// event source's flow settings and the flow module ask.

#include "core/object.h"

class IEventBus;
class ITagCollection;

inline constexpr ULONG CLID_FlowVisibility = 0x469;
inline constexpr ULONG IID_IFlowVisibility = 55403;
inline constexpr USHORT FLOW_SETTING_DEFAULT = 9900;

class IFlowVisibility : public virtual IObject {
public:
    // Whether flow capture is on for these tags.
    virtual bool IsFlowVisibilityEnabled(ITagCollection *tags) = 0;
    // The flag the event source writes into global configuration entry 4.
    virtual bool GetFlowSecondFlag(ITagCollection *) { return false; }
    // 9950, 9850 or 9900 by the component's two tags (configuration entry 2).
    virtual USHORT GetFlowSettingValue(ITagCollection *) { return FLOW_SETTING_DEFAULT; }
    // The decision that also sets the unsupported-installation metric, whose
    // telemetry joins the bus's on first use.
    virtual bool UpdateFlowVisibility(ITagCollection *tags, IEventBus *) { return IsFlowVisibilityEnabled(tags); }
    virtual void SetUnsupportedInstallationMetric(LONG, IEventBus *) {}

protected:
    ~IFlowVisibility() = default;
};
