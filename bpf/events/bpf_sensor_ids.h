#pragma once
// The event source's class id and the system-tag interface it answers, for
// those that reach it through the component model rather than its header.

#include "core/object.h"

inline constexpr ULONG CLID_BpfSensor = 0x480;
inline constexpr ULONG IID_IBpfSystemTag = 50003;

class IBpfSystemTag : public virtual IObject {
public:
    virtual bool GetDnsFlagA() = 0;
    virtual bool GetDnsFlagB() = 0;

protected:
    ~IBpfSystemTag() = default;
};
