#pragma once
// Enhancers that add one or two fields to every event they receive, whatever
// its content: a configured constant string, the next value of a process-wide
// sequence, the configuration-state bits, a fresh random UUID. Which events
// reach them is the configuration's business.

#include "core/config/event_ids.h"
#include "core/configurable.h"
#include "core/event.h"
#include "core/event_components.h"
#include "core/object.h"

inline constexpr ULONG CLID_ConstantEnhancer = 0x80003EA;
inline constexpr ULONG CLID_EventSequenceEnhancer = 0x8000407;
inline constexpr ULONG CLID_ConfigurationStateMapEnhancer = 0x8000441;
inline constexpr ULONG CLID_EventUuidEnhancer = 0x80003EC;

// ConfigurationStateMapEnhancer sets FIELD_MAP_ITERATION_SUPPORTED, whether
// the eBPF map-iteration helper is usable (u32), and the configuration-state
// flags (u64; bit value 2: the golden sensor is provisioned).
inline constexpr ULONG64 CONFIGURATION_STATE_GOLDEN_PROVISIONED = 2;

// The manifest type a constant may be set on: a UTF-16 string held by reference.
inline constexpr USHORT CONSTANT_ENHANCER_FIELD_TYPE = 0xA006;

#pragma pack(push, 1)
// ConstantEnhancer's record (at least 14 bytes); the characters stay in the
// configuration blob, which outlives the configuration.
struct CONSTANT_ENHANCER_CONFIG {
    USHORT Version; // 1
    USHORT FieldId;
    USHORT Length; // bytes
    const WCHAR *Characters;
};
#pragma pack(pop)
static_assert(sizeof(CONSTANT_ENHANCER_CONFIG) == 14);

// The base of the simple enhancers (plain ObjectBase): IObject, IEventReceiver
// whose handler is EnhanceEvent, and IConfigurable; any other id gives null
// and STATUS_NOINTERFACE.
class EnhancerBase : public ObjectBase, public IEventReceiver, public IConfigurable {
public:
    explicit EnhancerBase(ComponentContext *context) : ObjectBase(context) {}
    ~EnhancerBase() override = default;

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) final
    {
        EnhanceEvent(dispatchInfo, event, cookie);
    }
    virtual void EnhanceEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) = 0;
};

// Sets its field to the constant of its configuration. Configured in two
// phases: prepare checks the record against the configuring bus's manifest.
class ConstantEnhancer final : public virtual SharedObjectBase,
                               public IEventReceiver,
                               public IConfigurableTransacted {
public:
    explicit ConstantEnhancer(ComponentContext *context) : SharedObjectBase(context) {}

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    // STATUS_BAD_CONFIGURATION (traced, the previous state kept) for a short
    // record, another version, a field the manifest lacks or that is not a
    // UTF-16 string, or characters missing behind a non-zero length.
    NTSTATUS PrepareSetConfiguration(const void *config, SIZE_T size, ComponentContext *ctx,
                                     IEventBus *bus) override;
    void CommitSetConfiguration(const void *config, SIZE_T size, ComponentContext *ctx) override;
    void AbortSetConfiguration() override;

private:
    UNICODE_STRING m_Constant{0, 0, nullptr};
    const UNICODE_STRING *m_Value = nullptr;
    USHORT m_FieldId = 0;
};

// Sets its field to the next value of the one process-wide sequence (the
// first event of the process gets 1).
class EventSequenceEnhancer final : public EnhancerBase {
public:
    explicit EventSequenceEnhancer(ComponentContext *context) : EnhancerBase(context) {}

    void EnhanceEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    // Takes the u16 field id at offset 2.
    NTSTATUS SetConfiguration(const void *config, SIZE_T size) override;

private:
    USHORT m_FieldId = 0;
};

// Sets fields 6848 and 7118; the first is decided once, at creation.
class ConfigurationStateMapEnhancer final : public EnhancerBase {
public:
    explicit ConfigurationStateMapEnhancer(ComponentContext *context) : EnhancerBase(context) {}

    // Asks once whether the map-iteration helper is usable; always succeeds.
    NTSTATUS Initialize();
    void EnhanceEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    NTSTATUS SetConfiguration(const void *config, SIZE_T size) override;

private:
    ULONG m_MapIterationSupported = 0;
};

// Sets its field to 16 fresh random bytes.
class EventUuidEnhancer final : public virtual SharedObjectBase, public IEventReceiver, public IConfigurable {
public:
    explicit EventUuidEnhancer(ComponentContext *context) : SharedObjectBase(context) {}

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    // Takes the u16 field id at offset 2.
    NTSTATUS SetConfiguration(const void *config, SIZE_T size) override;

private:
    USHORT m_FieldId = 0;
};

// Class-table factories.
NTSTATUS CreateConstantEnhancer(ComponentContext *context, IObject **object);
NTSTATUS CreateEventUuidEnhancer(ComponentContext *context, IObject **object);
