#pragma once
// What events need of a completed context collection: its format id and
// whether the format fulfils an interface in a component context. The
// collection library declares the full interface (its element readers come
// before these two operations) when it is built.

#include "core/object.h"

inline constexpr ULONG IID_IContextCollection = 37200;

class IContextCollection : public virtual IObject {
public:
    // The 64-bit id of the collection's format.
    virtual ULONG64 GetFormatId() = 0;
    // Whether the format has a fulfilment for the interface id in the context
    // (interface id 0: false).
    virtual BOOLEAN FulfillsInterface(ComponentContext *context, ULONG64 interfaceId) = 0;

protected:
    ~IContextCollection() = default;
};
