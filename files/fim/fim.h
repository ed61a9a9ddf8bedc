#pragma once
// IFim: how the file-integrity processor hands operations to the actor.

#include "core/object.h"
#include "files/fim/fim_operation.h"

inline constexpr ULONG CLID_FimActor = 0x46D;
inline constexpr ULONG IID_IFim = 43000;

using FimOperationCallback = void (*)(void *context, NTSTATUS status);

class IFim : public virtual IObject {
public:
    // Matches and reports one operation; callback and context are null.
    virtual NTSTATUS ProcessOperation(FimOperationDetails *details, FimOperationCallback callback, void *context) = 0;
    // FIM is switched on and the policy has rules.
    virtual bool IsFimActive() = 0;
    virtual bool IsContentMonitoringEnabled() = 0;
    virtual bool IsReservedQueryA() { return false; }
    virtual bool IsReservedQueryB() { return false; }

protected:
    ~IFim() = default;
};
