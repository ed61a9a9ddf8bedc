#pragma once
// ISystemTagState: whether one of the host's system tags is set now, as the
// system tag actor (class CLID_SystemTagActor, detect/model) answers it. Here
// so that the subsystems below it ask through the class id.

#include "core/object.h"

inline constexpr ULONG CLID_SystemTagActor = 0x400044D;
inline constexpr ULONG IID_ISystemTagState = 37602;

class ISystemTagState : public virtual IObject {
public:
    // Whether the tag is set now; false before the first tags event.
    virtual bool ContainsTag(const ULONG64 *tag) = 0;

protected:
    ~ISystemTagState() = default;
};
