#pragma once
// The configuration interfaces of components: IConfigurable hands a
// component its configuration record in one step, IConfigurableTransacted in
// two (prepare, then commit or abort). Pointers inside a record already point
// into the configuration blob, which stays alive while it is in force.

#include "core/object.h"

class IEventBus;

inline constexpr ULONG IID_IConfigurable = 1001;
inline constexpr ULONG IID_IConfigurableTransacted = 1012;

class IConfigurable : public virtual IObject {
public:
    virtual NTSTATUS SetConfiguration(const void *config, SIZE_T size) = 0;

protected:
    ~IConfigurable() = default;
};

class IConfigurableTransacted : public virtual IObject {
public:
    // ctx is the configuring bus's component context.
    virtual NTSTATUS PrepareSetConfiguration(const void *config, SIZE_T size, ComponentContext *ctx,
                                             IEventBus *bus) = 0;
    virtual void CommitSetConfiguration(const void *config, SIZE_T size, ComponentContext *ctx) = 0;
    virtual void AbortSetConfiguration() = 0;

protected:
    ~IConfigurableTransacted() = default;
};
