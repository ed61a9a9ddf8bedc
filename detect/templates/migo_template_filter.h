#pragma once
// MigoTemplateFilter (class 0x2000414): an event filter whose answer is one
// behaviour template's partial evaluation by the template engine. Its
// configuration names the template (a u32 template id).

#include "core/configurable.h"
#include "core/event_components.h"
#include "core/object.h"

class IMigoTemplateEngine;

inline constexpr ULONG CLID_MigoTemplateFilter = 0x2000414;

class MigoTemplateFilter : public SharedObjectBase, public IEventFilter, public IConfigurableTransacted {
public:
    explicit MigoTemplateFilter(ComponentContext *context) : SharedObjectBase(context) {}
    ~MigoTemplateFilter() override;

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;
    NTSTATUS Initialize();
    UCHAR Filter(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event) override;
    NTSTATUS PrepareSetConfiguration(const void *config, SIZE_T size, ComponentContext *ctx, IEventBus *bus) override;
    void CommitSetConfiguration(const void *, SIZE_T, ComponentContext *) override {}
    void AbortSetConfiguration() override {}

    ULONG TemplateId() const { return m_TemplateId; }
    ULONG EngineIndex() const { return m_EngineIndex; }

private:
    ULONG m_TemplateId = 0;
    ULONG m_EngineIndex = 0;
    IMigoTemplateEngine *m_Engine = nullptr;
};

NTSTATUS CreateMigoTemplateFilter(ComponentContext *context, IObject **object);
