#pragma once
// The template automata: TemplateDfaEnhancer runs one automaton from its
// channel over up to 22 fields and splits the match value into three
// fields; TemplateDfaMatcherActor runs the automata of its matcher file and
// throws one event per template record that a match bit selects, then one
// with their count. Both read their inputs through ProcessStrings. Every
// automaton runs through its run cache, built when its file arrives and
// swapped with it under the lock; one without a cache runs uncached.

#include <atomic>

#include "detect/dfa/dfa_header.h"
#include "detect/dfa/dfa_run_cache.h"
#include "detect/dfa/dfa_run_records.h"
#include "detect/enhancers/channel_content.h"
#include "detect/enhancers/event_enhancer.h"
#include "detect/enhancers/string_substitution_enhancer.h"
#include "runtime/sync/locks.h"

inline constexpr ULONG CLID_TemplateDfaEnhancer = 0x80003EF;
inline constexpr ULONG CLID_TemplateDfaMatcherActor = 0x4000442;
inline constexpr ULONG IID_ITemplateDfaEnhancer = 55401;

inline constexpr ULONG TEMPLATE_DFA_CONFIG_VERSION = 4;
inline constexpr ULONG TEMPLATE_MATCHER_CONFIG_VERSION = 3;
inline constexpr USHORT TEMPLATE_MAX_INPUTS = 22;
inline constexpr USHORT TEMPLATE_AUTOMATON_CONTENT_TYPE = 5;

#pragma pack(push, 1)
struct TEMPLATE_DFA_CONFIG {
    ULONG Version;
    ULONG TemplateId;
    USHORT InputCount;
    const USHORT *InputFields;
    const ENHANCER_WIDE_STRING *Defaults; // one per input; a null text: no default
    USHORT LowField;                      // bits 0-31 (u32)
    USHORT MiddleField;                   // bits 32-39 (u16)
    USHORT HighField;                     // bits 40-63 (u32)
    USHORT TemplateIdField;               // 0: not written
    ULONG ChannelId;
};
struct TEMPLATE_MATCHER_CONFIG {
    ULONG Version;
    ULONG EventType;
    ULONG Kept;
    ULONG OptionalValue;
    USHORT InputCount;
    const USHORT *InputFields;
    USHORT FirstField;       // record u32 at 0
    USHORT FirstShortField;  // record u16 at 4
    USHORT SecondField;      // record u32 at 6
    USHORT SecondShortField; // record u16 at 10
    USHORT CountField;       // u32
    USHORT OptionalField;    // 0: not written
    ULONG ChannelId;
};
struct TEMPLATE_RECORD {
    ULONG First;
    USHORT FirstShort;
    ULONG Second;
    USHORT SecondShort;
};
struct TEMPLATE_MATCHER_ENTRY {
    ULONG RecordCount;
    const TEMPLATE_RECORD *Records;
    ULONG AutomatonSize;
    const UCHAR *Automaton;
};
#pragma pack(pop)
static_assert(sizeof(TEMPLATE_DFA_CONFIG) == 38);
static_assert(sizeof(TEMPLATE_MATCHER_CONFIG) == 42);
static_assert(sizeof(TEMPLATE_RECORD) == 12);
static_assert(sizeof(TEMPLATE_MATCHER_ENTRY) == 24);

// The inputs of one run: a descriptor per field, integer fields as decimal
// text in the record's own storage.
struct TEMPLATE_INPUTS {
    UCHAR Count;
    SIZED_WIDE_BUFFER Strings[TEMPLATE_MAX_INPUTS];
    const void *Pointers[TEMPLATE_MAX_INPUTS];
    WCHAR Digits[TEMPLATE_MAX_INPUTS][11];
};

// STATUS_UNKNOWN_FIELD for a field the bus does not know,
// STATUS_SM_FIELD_ABSENT for an absent field without a default (defaults
// may be null), STATUS_BAD_FIELD_TYPE for a field that is neither text nor
// a u16 or u32 number.
NTSTATUS ProcessStrings(IEventBus *bus, IEvent *event, const USHORT *fieldIds, USHORT count,
                        const UNICODE_STRING *defaults, TEMPLATE_INPUTS *inputs);

// Whether the bus knows the field as a scalar of at most 8 bytes (field 0,
// not written, passes).
bool IsScalarOutputField(IEventBus *bus, USHORT fieldId);

// Where the evaluations of a template go: template telemetry once an
// enhancer is configured through its channel, else its own counters.
class ITemplateEvaluationSink {
public:
    virtual void ReportChannelUpdate(ULONG channel, ULONG64 contentVersion) = 0;
    virtual void RecordTemplateMatch(ULONG64 microseconds, ULONG instanceId, ULONG disposition) = 0;

protected:
    ~ITemplateEvaluationSink() = default;
};

class LocalTemplateCounters final : public ITemplateEvaluationSink {
public:
    void ReportChannelUpdate(ULONG, ULONG64 contentVersion) override
    {
        m_ChannelUpdates.fetch_add(1, std::memory_order_relaxed);
        m_ContentVersion.store(contentVersion, std::memory_order_relaxed);
    }
    void RecordTemplateMatch(ULONG64 microseconds, ULONG instanceId, ULONG disposition) override
    {
        m_Evaluations.fetch_add(1, std::memory_order_relaxed);
        m_Microseconds.fetch_add(microseconds, std::memory_order_relaxed);
        if (instanceId != 0) {
            m_Matches.fetch_add(1, std::memory_order_relaxed);
        }
        m_LastInstance.store(instanceId, std::memory_order_relaxed);
        m_LastDisposition.store(disposition, std::memory_order_relaxed);
    }

    ULONG64 Evaluations() const { return m_Evaluations.load(); }
    ULONG64 Matches() const { return m_Matches.load(); }
    ULONG64 ChannelUpdates() const { return m_ChannelUpdates.load(); }
    ULONG64 ContentVersion() const { return m_ContentVersion.load(); }
    ULONG LastInstance() const { return m_LastInstance.load(); }
    ULONG LastDisposition() const { return m_LastDisposition.load(); }

private:
    std::atomic<ULONG64> m_Evaluations{0};
    std::atomic<ULONG64> m_Matches{0};
    std::atomic<ULONG64> m_Microseconds{0};
    std::atomic<ULONG64> m_ChannelUpdates{0};
    std::atomic<ULONG64> m_ContentVersion{0};
    std::atomic<ULONG> m_LastInstance{0};
    std::atomic<ULONG> m_LastDisposition{0};
};

class ITemplateTelemetry;
struct TemplateTelemetrySource;

// An enhancer's source (kind 2) at template telemetry, once connected.
class TemplateTelemetrySink final : public ITemplateEvaluationSink {
public:
    TemplateTelemetrySink() = default;
    TemplateTelemetrySink(const TemplateTelemetrySink &) = delete;
    TemplateTelemetrySink &operator=(const TemplateTelemetrySink &) = delete;
    ~TemplateTelemetrySink() { Disconnect(); }

    // Registers the source; keeps a reference to the telemetry while it is.
    NTSTATUS Connect(ITemplateTelemetry *telemetry, ULONG channel, ULONG templateId);
    void Disconnect();
    bool Connected() const { return m_Source != nullptr; }

    void ReportChannelUpdate(ULONG channel, ULONG64 contentVersion) override;
    void RecordTemplateMatch(ULONG64 microseconds, ULONG instanceId, ULONG disposition) override;

private:
    ITemplateTelemetry *m_Telemetry = nullptr;
    TemplateTelemetrySource *m_Source = nullptr;
};

// The lock, the configured flag and the channel registration both share.
class TemplateChannelComponent : public EventEnhancer, public IChannelNotificationSink {
public:
    explicit TemplateChannelComponent(ComponentContext *context) : EventEnhancer(context) {}
    ~TemplateChannelComponent() override;

    ULONG AddRef() override { return EventEnhancer::AddRef(); }
    ULONG Release() override { return EventEnhancer::Release(); }
    ULONG GetRefCount() override { return EventEnhancer::GetRefCount(); }
    ComponentContext *GetContext() override { return EventEnhancer::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    void AbortSetConfiguration() override;
    bool IsConfigured() const { return m_Configured; }

protected:
    NTSTATUS PrepareChannel(ULONG channel, bool registerChannel);
    // The size and configuration checks of a delivery, with their reports.
    NTSTATUS CheckDelivery(ULONG classId, ULONG location, ULONG channel, const void *content, ULONG64 size,
                           const char *name);

    RwLock m_Lock;
    bool m_LockReady = false;
    bool m_Configured = false;
    ULONG m_Channel = 0;
    UCHAR *m_File = nullptr;
    ChannelSubscription m_Subscription;
};

class TemplateDfaEnhancer final : public TemplateChannelComponent {
public:
    explicit TemplateDfaEnhancer(ComponentContext *context) : TemplateChannelComponent(context) {}
    ~TemplateDfaEnhancer() override;

    // Also answers IID_ITemplateDfaEnhancer (no operations of its own).
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    void EnhanceEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    NTSTATUS PrepareSetConfiguration(const void *config, SIZE_T size, ComponentContext *ctx, IEventBus *bus) override;
    // The record's checks without the channel's registration; with a bus,
    // the written fields must be scalars it knows.
    NTSTATUS ConfigureRecord(const void *config, SIZE_T size, IEventBus *bus = nullptr);
    void AbortSetConfiguration() override;
    NTSTATUS OnChannelFile(IEventBus *bus, ULONG channel, const void *content, ULONG64 size) override;

    LocalTemplateCounters &Counters() { return m_Counters; }
    // Reports evaluations and channel updates to this telemetry from now on,
    // as a source of the configured channel and template (configured only).
    NTSTATUS ConnectTelemetry(ITemplateTelemetry *telemetry);
    // Whether the automaton in use has its cache.
    bool AutomatonCachedForTest();

private:
    NTSTATUS Configure(const void *config, SIZE_T size, IEventBus *bus, bool registerChannel);
    void FreeDefaults();

    TEMPLATE_DFA_CONFIG m_Config{};
    UNICODE_STRING m_Defaults[TEMPLATE_MAX_INPUTS]{};
    const DfaHeader *m_Automaton = nullptr;
    DfaRunCacheHolder m_Cache; // m_Automaton's, swapped with it
    LocalTemplateCounters m_Counters;
    TemplateTelemetrySink m_Reporting;
    ITemplateEvaluationSink *m_Telemetry = &m_Counters;
};

class TemplateDfaMatcherActor final : public TemplateChannelComponent {
public:
    explicit TemplateDfaMatcherActor(ComponentContext *context) : TemplateChannelComponent(context) {}
    ~TemplateDfaMatcherActor() override = default;

    void EnhanceEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    NTSTATUS PrepareSetConfiguration(const void *config, SIZE_T size, ComponentContext *ctx, IEventBus *bus) override;
    NTSTATUS ConfigureRecord(const void *config, SIZE_T size, IEventBus *bus = nullptr);
    NTSTATUS OnChannelFile(IEventBus *bus, ULONG channel, const void *content, ULONG64 size) override;

    // Match bits that named no record of their entry.
    ULONG64 IgnoredBits() const { return m_IgnoredBits.load(); }
    // Entries of the file in use whose automaton has its cache.
    ULONG CachedEntriesForTest();

private:
    NTSTATUS Configure(const void *config, SIZE_T size, IEventBus *bus, bool registerChannel);
    NTSTATUS ThrowOutbound(IEventBus *bus, IEvent *event, const TEMPLATE_RECORD &record, ULONG count);

    TEMPLATE_MATCHER_CONFIG m_Config{};
    ULONG m_EntryCount = 0;
    const UCHAR *m_Entries = nullptr;
    DfaRunCacheList m_Caches; // one per entry, swapped with them
    std::atomic<ULONG64> m_IgnoredBits{0};
};
