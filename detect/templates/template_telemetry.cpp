// TemplateTelemetryActor: sources, period blocks, instance metrics and the
// report per trigger.

#define QV_TRACE_FACILITY 10
#include "detect/templates/template_telemetry.h"

#include <time.h>

#include <algorithm>
#include <map>
#include <string>

#include "core/cc_model.h"
#include "core/class_table.h"
#include "core/collections/cc_interfaces.h"
#include "core/component_manager.h"
#include "core/context_collection.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/event_components.h"
#include "core/populate_event.h"
#include "core/system_tag_state.h"
#include "core/throw_event.h"
#include "detect/templates/migo_matches.h"
#include "runtime/base/holders.h"
#include "runtime/base/trace.h"
#include "runtime/sync/thread.h"

namespace {

constexpr USHORT kWinU8 = 2;
constexpr USHORT kWinU32 = 5;
constexpr USHORT kWinU64 = 16;
constexpr ULONG64 kFiletimeEpoch = 116444736000000000ull;

constexpr CcLabelConfig kInstanceLabels[] = {
    {CcCardinalityExactlyOne, kWinU32, 0, 0, CcLabelFormatPlain},
    {CcCardinalityExactlyOne, kWinU32, 0, 0, CcLabelFormatPlain},
    {CcCardinalityZeroOrMore, kWinU64, 0, 0, CcLabelFormatPlain},
    {CcCardinalityExactlyOne, kWinU8, 0, 0, CcLabelFormatPlain},
};
constexpr CcLabelConfig kTypeLabels[] = {
    {CcCardinalityExactlyOne, kWinU32, 0, 0, CcLabelFormatPlain},
    {CcCardinalityExactlyOne, kWinU32, 0, 0, CcLabelFormatPlain},
    {CcCardinalityExactlyOne, kWinU32, 0, 0, CcLabelFormatPlain},
    {CcCardinalityExactlyOne, kWinU32, 0, 0, CcLabelFormatPlain},
    {CcCardinalityExactlyOne, kWinU32, 0, 0, CcLabelFormatPlain},
    {CcCardinalityExactlyOne, kWinU32, 0, 0, CcLabelFormatPlain},
    {CcCardinalityExactlyOne, kWinU32, 0, 0, CcLabelFormatPlain},
    {CcCardinalityExactlyOne, kWinU64, 0, 0, CcLabelFormatPlain},
    {CcCardinalityExactlyOne, kWinU64, 0, 0, CcLabelFormatPlain},
    {CcCardinalityExactlyOne, kWinU64, 0, 0, CcLabelFormatPlain},
    {CcCardinalityExactlyOne, eWTUNICODE_STRING, 0, 0, CcLabelFormatPlain},
    {CcCardinalityExactlyOne, kWinU32, 0, 0, CcLabelFormatPlain},
    {CcCardinalityExactlyOne, kWinU32, 0, 0, CcLabelFormatPlain},
    {CcCardinalityExactlyOne, kWinU32, 0, 0, CcLabelFormatPlain},
    {CcCardinalityZeroOrMore, eWTCONTEXT_COLLECTION, 0, TEMPLATE_FORMAT_INSTANCE, CcLabelFormatCollection},
};
constexpr CcLabelConfig kHealthLabels[] = {
    {CcCardinalityZeroOrMore, eWTCONTEXT_COLLECTION, 0, TEMPLATE_FORMAT_TYPE, CcLabelFormatCollection},
};
const CcFormatConfig kFormats[] = {
    {TEMPLATE_FORMAT_INSTANCE, 4, kInstanceLabels},
    {TEMPLATE_FORMAT_TYPE, 15, kTypeLabels},
    {TEMPLATE_FORMAT_HEALTH, 1, kHealthLabels},
};
const CcFactoryConfig kFormatConfig = {0, 3, kFormats, 0, nullptr, 0, nullptr};

ULONG64 FiletimeNow()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return (static_cast<ULONG64>(now.tv_sec) * 1000000000ull + static_cast<ULONG64>(now.tv_nsec)) / 100 +
           kFiletimeEpoch;
}

// Tests replace the clocks to measure gaps.
std::atomic<ULONG64 (*)()> g_Monotonic{QvQueryRawMonotonicTime};
std::atomic<ULONG64 (*)()> g_Filetime{FiletimeNow};

} // namespace

struct TemplateInstanceMetrics {
    ULONG InstanceId = 0;
    ULONG Matches = 0;
    bool Overlapping = false;
    std::vector<ULONG64> Dispositions;

    void AddDisposition(ULONG64 id)
    {
        if (std::find(Dispositions.begin(), Dispositions.end(), id) == Dispositions.end()) {
            Dispositions.push_back(id);
        }
    }
};

struct TemplateMetrics {
    ULONG ChannelId = 0;
    ULONG ContentVersion = 0;
    ULONG Timed = 0;
    ULONG Evaluations = 0;
    ULONG Matched = 0;
    ULONG Positive = 0;
    ULONG Metrics[3] = {};
    ULONG64 PeriodStartFiletime = 0;
    ULONG64 PeriodStartMonotonic = 0;
    ULONG64 TotalMicroseconds = 0;
    std::map<ULONG, TemplateInstanceMetrics> Instances;
};

struct TemplateTelemetrySource {
    std::atomic<LONG> RefCount{2};
    ULONG ChannelId = 0;
    ULONG TemplateId = 0;
    ULONG Kind = 0;
    RwLock Lock;
    TemplateMetrics *Current = nullptr;
    TemplateMetrics *Previous = nullptr;

    void Drop()
    {
        if (RefCount.fetch_sub(1) == 1) {
            delete Current;
            delete Previous;
            Lock.Destroy();
            delete this;
        }
    }
};

namespace {

bool SourceLess(const TemplateTelemetrySource *a, const TemplateTelemetrySource *b)
{
    if (a->TemplateId != b->TemplateId) {
        return a->TemplateId < b->TemplateId;
    }
    return a->ChannelId < b->ChannelId;
}

// A populate object of a report format (empty when it cannot be made); the
// factory holds the formats.
RefHolder<IPopulateCollection> NewReportCollection(ComponentContext *context, IContextCollectionFormatFactory *factory,
                                                   ULONG64 formatId)
{
    RefHolder<IContextCollectionFormat> format;
    if (!NT_SUCCESS(factory->GetFormat(formatId, format.put())) || !format) {
        return {};
    }
    RefHolder<IPopulateCollection> populate;
    const NTSTATUS status = ComponentContextOps.CreateInstance(context, CLID_CcPopulateCollection,
                                                               IID_IPopulateCollection, populate.put_void());
    if (!NT_SUCCESS(status) || !populate) {
        return {};
    }
    if (!NT_SUCCESS(populate->SetFormat(format.get()))) {
        return {};
    }
    return populate;
}

NTSTATUS Put(IPopulateCollection *p, USHORT label, UCHAR kind, ULONG64 value)
{
    const CC_ELEMENT element = CcMakeElement(kind, value);
    return p->AppendElement(label, &element);
}

// Completes the collection and drops the populate object.
NTSTATUS Complete(RefHolder<IPopulateCollection> p, IContextCollection **out) { return p->CollectionCompleted(out); }

// One format-353 collection from a block taken out of its source.
NTSTATUS BuildTypeMetrics(ComponentContext *context, IContextCollectionFormatFactory *factory,
                          const TemplateMetrics &block, ULONG templateId, IContextCollection **out)
{
    std::vector<const TemplateInstanceMetrics *> order;
    for (const auto &[id, instance] : block.Instances) {
        order.push_back(&instance);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const TemplateInstanceMetrics *a, const TemplateInstanceMetrics *b) {
                         return a->Matches != b->Matches ? a->Matches > b->Matches : a->InstanceId < b->InstanceId;
                     });
    std::u16string overlapping;
    std::vector<RefHolder<IContextCollection>> instances;
    NTSTATUS status = STATUS_SUCCESS;
    for (size_t i = 0; i < order.size() && NT_SUCCESS(status); ++i) {
        const TemplateInstanceMetrics &m = *order[i];
        if (m.Overlapping) {
            const std::string digits = std::to_string(m.InstanceId);
            overlapping.append(digits.begin(), digits.end());
            if (i + 1 < order.size()) {
                overlapping.push_back(u',');
            }
        }
        if (i >= TEMPLATE_REPORTED_INSTANCES) {
            continue;
        }
        RefHolder<IPopulateCollection> p = NewReportCollection(context, factory, TEMPLATE_FORMAT_INSTANCE);
        if (!p) {
            QV_TRACE(2, "Failed to initialize instanceHealthMetricsBuilder : %!STATUS!", STATUS_UNSUCCESSFUL);
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        status = Put(p.get(), 0, CcElementUInt32, m.InstanceId);
        if (NT_SUCCESS(status)) {
            status = Put(p.get(), 1, CcElementUInt32, m.Matches);
        }
        for (const ULONG64 d : m.Dispositions) {
            if (NT_SUCCESS(status)) {
                status = Put(p.get(), 2, CcElementUInt64, d);
            }
        }
        if (NT_SUCCESS(status)) {
            status = Put(p.get(), 3, CcElementUInt8, m.Overlapping ? 1 : 0);
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "Failed to build CC for template instance metrics : %!STATUS!", status);
            break;
        }
        RefHolder<IContextCollection> done;
        status = Complete(std::move(p), done.put());
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "Failed to build CC for template instance metrics : %!STATUS!", status);
            break;
        }
        instances.push_back(std::move(done));
    }
    ULONG64 sinceUpdate = 0;
    if (NT_SUCCESS(status) && block.PeriodStartMonotonic != 0) {
        const ULONG64 now = g_Monotonic.load()();
        if (now < block.PeriodStartMonotonic) {
            status = STATUS_INVALID_PARAMETER;
            QV_TRACE(2, "Failed to calculate time since last channel update: %!STATUS!", status);
        } else {
            sinceUpdate = (now - block.PeriodStartMonotonic) / 10000000ull;
        }
    }
    ReferencedUnicodeString *text = nullptr;
    if (NT_SUCCESS(status)) {
        const UNICODE_STRING source{static_cast<USHORT>(overlapping.size() * 2),
                                    static_cast<USHORT>(overlapping.size() * 2),
                                    reinterpret_cast<PWSTR>(overlapping.data())};
        status = ReferencedUnicodeString::CreateVariant(&source, 1, QV_TAG_STRING, &text);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "Failed to allocate memory for the overlappingInstanceList!");
        }
    }
    RefHolder<IPopulateCollection> p;
    if (NT_SUCCESS(status)) {
        p = NewReportCollection(context, factory, TEMPLATE_FORMAT_TYPE);
    }
    if (NT_SUCCESS(status) && !p) {
        status = STATUS_UNSUCCESSFUL;
        QV_TRACE(2, "Failed to initialize TemplateTypeHealthMetricsBuilder : %!STATUS!", status);
    }
    if (p) {
        const ULONG64 values[] = {block.ChannelId,   block.ContentVersion,   templateId,     block.Timed,
                                  block.Evaluations, block.Matched,          block.Positive, block.PeriodStartFiletime,
                                  sinceUpdate,       block.TotalMicroseconds};
        const UCHAR kinds[] = {CcElementUInt32, CcElementUInt32, CcElementUInt32, CcElementUInt32, CcElementUInt32,
                               CcElementUInt32, CcElementUInt32, CcElementUInt64, CcElementUInt64, CcElementUInt64};
        for (USHORT label = 0; label < 10 && NT_SUCCESS(status); ++label) {
            status = Put(p.get(), label, kinds[label], values[label]);
        }
        if (NT_SUCCESS(status)) {
            status = Put(p.get(), 10, CcElementUnicodeString, reinterpret_cast<ULONG64>(text));
        }
        for (USHORT m = 0; m < 3 && NT_SUCCESS(status); ++m) {
            status = Put(p.get(), static_cast<USHORT>(11 + m), CcElementUInt32, block.Metrics[m]);
        }
        for (const RefHolder<IContextCollection> &c : instances) {
            if (NT_SUCCESS(status)) {
                status = Put(p.get(), 14, CcElementCollection, reinterpret_cast<ULONG64>(c.get()));
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(2, "Failed to push back template instance metrics : %!STATUS!", status);
                }
            }
        }
        if (NT_SUCCESS(status)) {
            status = Complete(std::move(p), out);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(2, "Failed to build CC for template type metrics : %!STATUS!", status);
            }
        } else {
            QV_TRACE(2, "Failed to build CC for template type metrics : %!STATUS!", status);
        }
    }
    if (text != nullptr) {
        ReferencedUnicodeString::Release(text);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Failed to parse the template telemetry entry!");
    }
    return status;
}

// The format ids of a match's dispositions [from, to) into its instance's
// figures, stopping at the first one that cannot be read.
NTSTATUS AddDispositions(IContextCollection *match, ULONG from, ULONG to, TemplateInstanceMetrics *instance)
{
    for (ULONG d = from; d < to; ++d) {
        CC_ELEMENT disposition{};
        const NTSTATUS status = match->GetElement(3, d, &disposition);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "Failed to get the InstanceDispositions element: %!STATUS!", status);
            return status;
        }
        if (disposition.Collection == nullptr) {
            QV_TRACE(2, "Got null Context Collection Interface pointer!");
            return STATUS_UNSUCCESSFUL;
        }
        instance->AddDisposition(disposition.Collection->GetFormatId());
    }
    return STATUS_SUCCESS;
}

} // namespace

const CcFactoryConfig *GetTemplateTelemetryFormatConfig() { return &kFormatConfig; }

TemplateTelemetryActor::~TemplateTelemetryActor()
{
    m_TagRegistration.Release();
    for (TemplateTelemetrySource *source : m_Sources) {
        source->Drop();
    }
    m_Sources.clear();
    if (m_ReportLockReady) {
        m_ReportLock.Destroy();
    }
    if (m_SourcesLockReady) {
        m_SourcesLock.Destroy();
    }
}

NTSTATUS TemplateTelemetryActor::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(static_cast<SharedObjectBase *>(this)), object);
    case IID_IEventReceiver:
        return GiveInterface(static_cast<IEventReceiver *>(this), object);
    case IID_ISystemTagReceiver:
        return GiveInterface(static_cast<ISystemTagReceiver *>(this), object);
    case IID_ITemplateTelemetry:
        return GiveInterface(static_cast<ITemplateTelemetry *>(this), object);
    default:
        return RefuseInterface(object);
    }
}

NTSTATUS TemplateTelemetryActor::Initialize()
{
    static constexpr ULONG64 kTag = TEMPLATE_TELEMETRY_DISABLE_TAG;
    const ULONG64 *tags[] = {&kTag};
    NTSTATUS status =
        m_TagRegistration.ProduceTagCollectionFromTagSet(static_cast<SharedObjectBase *>(this), this, tags, 1);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "SystemTagNotification Register failed: %!STATUS!", status);
        return status;
    }
    RefHolder<ISystemTagState> state;
    status = ComponentContextOps.CreateInstance(m_Context, CLID_SystemTagActor, IID_ISystemTagState, state.put_void());
    if (!NT_SUCCESS(status) || !state) {
        status = NT_SUCCESS(status) ? STATUS_NOINTERFACE : status;
        QV_TRACE(2, "Failed to create system tag instance: %!STATUS!", status);
        return status;
    }
    m_Enabled.store(!state->ContainsTag(&kTag));
    status = m_SourcesLock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Failed to initialize the telemetry sources lock: %!STATUS!", status);
        return status;
    }
    m_SourcesLockReady = true;
    status = m_ReportLock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Failed to initialize the telemetry lock: %!STATUS!", status);
        return status;
    }
    m_ReportLockReady = true;
    m_Initialized = true;
    return STATUS_SUCCESS;
}

void TemplateTelemetryActor::OnSystemTagsChanged(ITagCollection *tags)
{
    static constexpr ULONG64 kTag = TEMPLATE_TELEMETRY_DISABLE_TAG;
    m_Enabled.store(tags == nullptr || !tags->ContainsTag(&kTag));
}

NTSTATUS TemplateTelemetryActor::RegisterTemplateTelemetrySource(ULONG channelId, ULONG templateId, ULONG kind,
                                                                 TemplateTelemetrySource **handle)
{
    if (!m_Initialized) {
        QV_TRACE(2, "Unable to register telemetry source, TemplateTelemetryActor is not initialized!");
        return STATUS_UNSUCCESSFUL;
    }
    if (handle == nullptr) {
        QV_TRACE(2, "Invalid Handle passed (nullptr)!");
        return STATUS_UNSUCCESSFUL;
    }
    m_SourcesLock.AcquireExclusive();
    for (TemplateTelemetrySource *source : m_Sources) {
        if (source->ChannelId == channelId) {
            source->RefCount.fetch_add(1);
            if (source->TemplateId == 0 && templateId != 0) {
                source->TemplateId = templateId;
                std::sort(m_Sources.begin(), m_Sources.end(), SourceLess);
            }
            m_SourcesLock.ReleaseExclusive();
            *handle = source;
            return STATUS_SUCCESS;
        }
    }
    auto *source = new (std::nothrow) TemplateTelemetrySource();
    if (source == nullptr) {
        m_SourcesLock.ReleaseExclusive();
        QV_TRACE(2, "Failed to allocate memory for the telemetry source!");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = source->Lock.Initialize();
    if (!NT_SUCCESS(status)) {
        m_SourcesLock.ReleaseExclusive();
        QV_TRACE(2, "Failed to initialize source telemetry lock: %!STATUS!", status);
        delete source;
        return status;
    }
    source->ChannelId = channelId;
    source->TemplateId = templateId;
    source->Kind = kind;
    m_Sources.insert(std::upper_bound(m_Sources.begin(), m_Sources.end(), source, SourceLess), source);
    m_SourcesLock.ReleaseExclusive();
    *handle = source;
    return STATUS_SUCCESS;
}

void TemplateTelemetryActor::UnregisterTemplateTelemetrySource(TemplateTelemetrySource *handle)
{
    if (handle == nullptr || !m_SourcesLockReady) {
        return;
    }
    m_SourcesLock.AcquireExclusive();
    const auto found = std::find(m_Sources.begin(), m_Sources.end(), handle);
    if (found == m_Sources.end()) {
        m_SourcesLock.ReleaseExclusive();
        QV_TRACE(2, "Failed to remove element from AVL table during unregistration");
        return;
    }
    bool last = false;
    if (handle->RefCount.load() == 2) {
        m_Sources.erase(found);
        last = true;
    }
    handle->Drop();
    m_SourcesLock.ReleaseExclusive();
    if (last) {
        handle->Drop();
    }
}

NTSTATUS TemplateTelemetryActor::RecordTemplateEvaluation(TemplateTelemetrySource *handle, bool positive)
{
    if (!Recording(handle)) {
        return STATUS_SUCCESS;
    }
    handle->Lock.AcquireExclusive();
    if (TemplateMetrics *block = handle->Current) {
        ++block->Evaluations;
        block->Positive += positive ? 1 : 0;
    }
    handle->Lock.ReleaseExclusive();
    return STATUS_SUCCESS;
}

NTSTATUS TemplateTelemetryActor::ReportChannelUpdate(TemplateTelemetrySource *handle, ULONG channelId,
                                                     ULONG contentVersion)
{
    if (!Recording(handle)) {
        return STATUS_SUCCESS;
    }
    handle->Lock.AcquireExclusive();
    if (handle->Current != nullptr && handle->Current->ContentVersion == contentVersion) {
        handle->Lock.ReleaseExclusive();
        return STATUS_SUCCESS;
    }
    auto *block = new (std::nothrow) TemplateMetrics();
    if (block == nullptr) {
        handle->Lock.ReleaseExclusive();
        QV_TRACE(2, "Failed to allocate template telemetry structure!");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    block->ChannelId = channelId;
    block->ContentVersion = contentVersion;
    if (TemplateMetrics *old = handle->Current) {
        block->PeriodStartFiletime = g_Filetime.load()();
        block->PeriodStartMonotonic = g_Monotonic.load()();
        if (handle->Previous == nullptr) {
            handle->Previous = old;
        } else {
            delete old;
        }
    }
    handle->Current = block;
    handle->Lock.ReleaseExclusive();
    return STATUS_SUCCESS;
}

NTSTATUS TemplateTelemetryActor::RecordTemplateMatch(TemplateTelemetrySource *handle, ULONG64 microseconds,
                                                     ULONG instanceId, ULONG64 dispositionId)
{
    if (!Recording(handle)) {
        return STATUS_SUCCESS;
    }
    handle->Lock.AcquireExclusive();
    if (TemplateMetrics *block = handle->Current) {
        ++block->Timed;
        block->TotalMicroseconds += microseconds;
        const ULONG64 disposition = dispositionId & 0xFFFF;
        if (instanceId != 0 && disposition != 0) {
            ++block->Matched;
            TemplateInstanceMetrics &instance = block->Instances[instanceId];
            instance.InstanceId = instanceId;
            ++instance.Matches;
            instance.AddDisposition(disposition);
        }
    }
    handle->Lock.ReleaseExclusive();
    return STATUS_SUCCESS;
}

NTSTATUS TemplateTelemetryActor::RecordTemplateMatches(TemplateTelemetrySource *handle, ULONG64 microseconds,
                                                       IContextCollection *matches)
{
    if (!Recording(handle)) {
        return STATUS_SUCCESS;
    }
    if (matches == nullptr) {
        QV_TRACE(2, "Invalid parameters passed (NULL)!");
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_SUCCESS;
    handle->Lock.AcquireExclusive();
    if (TemplateMetrics *block = handle->Current) {
        ++block->Timed;
        block->TotalMicroseconds += microseconds;
        ULONG count = 0;
        status = matches->GetElementCount(2, &count);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "Failed to get the MatchingInstances count: %!STATUS!", status);
        } else {
            block->Matched += count;
        }
        for (ULONG i = 0; NT_SUCCESS(status) && i < count; ++i) {
            CC_ELEMENT match{};
            status = matches->GetElement(2, i, &match);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(2, "Failed to get the MatchingInstances element: %!STATUS!", status);
                break;
            }
            if (match.Collection == nullptr) {
                QV_TRACE(2, "Got null Context Collection pointer!");
                status = STATUS_UNSUCCESSFUL;
                break;
            }
            CC_ELEMENT id{};
            status = match.Collection->GetElement(0, 0, &id);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(2, "Failed to get the InstanceId element: %!STATUS!", status);
                break;
            }
            TemplateInstanceMetrics &instance = block->Instances[id.UInt32];
            instance.InstanceId = id.UInt32;
            instance.Overlapping = instance.Overlapping || count > 1;
            ++instance.Matches;
            ULONG dispositions = 0;
            status = match.Collection->GetElementCount(3, &dispositions);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(2, "Failed to get the InstanceDispositions count: %!STATUS!", status);
                break;
            }
            status = AddDispositions(match.Collection, 0, dispositions, &instance);
        }
    }
    handle->Lock.ReleaseExclusive();
    return status;
}

NTSTATUS TemplateTelemetryActor::RecordTemplateMatchList(TemplateTelemetrySource *handle, ULONG64 microseconds,
                                                         const MigoMatch *matches, ULONG count)
{
    if (!Recording(handle)) {
        return STATUS_SUCCESS;
    }
    if (matches == nullptr && count != 0) {
        QV_TRACE(2, "Invalid parameters passed (NULL)!");
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_SUCCESS;
    handle->Lock.AcquireExclusive();
    if (TemplateMetrics *block = handle->Current) {
        ++block->Timed;
        block->TotalMicroseconds += microseconds;
        block->Matched += count;
        for (ULONG i = 0; NT_SUCCESS(status) && i < count; ++i) {
            const MigoMatch &match = matches[i];
            TemplateInstanceMetrics &instance = block->Instances[match.InstanceId];
            instance.InstanceId = match.InstanceId;
            instance.Overlapping = instance.Overlapping || count > 1;
            ++instance.Matches;
            const ULONG kept = match.DispositionCount < MIGO_KEPT_DISPOSITIONS ? match.DispositionCount
                                                                               : MIGO_KEPT_DISPOSITIONS;
            for (ULONG d = 0; d < kept; ++d) {
                instance.AddDisposition(match.Dispositions[d]);
            }
            // Dispositions beyond those kept, from the collection as
            // RecordTemplateMatches reads them.
            if (kept < match.DispositionCount && match.Collection == nullptr) {
                status = STATUS_UNSUCCESSFUL;
                QV_TRACE(2, "Failed to get the InstanceDispositions element: %!STATUS!", status);
            } else if (kept < match.DispositionCount) {
                status = AddDispositions(match.Collection, kept, match.DispositionCount, &instance);
            }
        }
    }
    handle->Lock.ReleaseExclusive();
    return status;
}

void TemplateTelemetryActor::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    (void)ProcessEvent(dispatchInfo != nullptr ? dispatchInfo->Bus : nullptr, event);
}

NTSTATUS TemplateTelemetryActor::ProcessEvent(IEventBus *bus, IEvent *event)
{
    const ULONG id = event->GetEventId();
    if (id != TEMPLATE_EVENT_HEALTH_TRIGGER && id != TEMPLATE_EVENT_METRICS) {
        QV_TRACE(2, "Event ID %d unexpected", static_cast<int>(id));
        return STATUS_INVALID_PARAMETER;
    }
    if (!m_Initialized || !m_Enabled.load()) {
        return STATUS_SUCCESS;
    }
    const NTSTATUS status = id == TEMPLATE_EVENT_METRICS ? HandleMetricsEvent(event) : HandleTrigger(bus, event);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Handling event ID %d failed: %!STATUS!", static_cast<int>(id), status);
    }
    return status;
}

NTSTATUS TemplateTelemetryActor::HandleMetricsEvent(IEvent *event)
{
    const auto *templateId = static_cast<const ULONG *>(event->GetFieldData(TEMPLATE_FIELD_TEMPLATE_ID));
    if (templateId == nullptr) {
        QV_TRACE(2, "Missing mandatory field eFITemplateId");
        return STATUS_FIELD_DATA_NOT_FOUND;
    }
    const auto *metric = static_cast<const ULONG *>(event->GetFieldData(TEMPLATE_FIELD_METRIC));
    if (metric == nullptr) {
        QV_TRACE(2, "Missing mandatory field eFITemplateTelemetryMetrics");
        return STATUS_FIELD_DATA_NOT_FOUND;
    }
    m_SourcesLock.AcquireShared();
    TemplateTelemetrySource *source = nullptr;
    for (TemplateTelemetrySource *s : m_Sources) {
        if (s->TemplateId == *templateId) {
            source = s;
            break;
        }
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (source == nullptr) {
        QV_TRACE(2, "Could not find registered source for TemplateId = %u", static_cast<unsigned>(*templateId));
        status = STATUS_NOT_FOUND;
    } else if (*metric < 1 || *metric > 3) {
        QV_TRACE(2, "Unsupported TemplateTelemetryMetrics value (%u) passed!", static_cast<unsigned>(*metric));
        status = STATUS_UNSUCCESSFUL;
    } else {
        source->Lock.AcquireExclusive();
        if (source->Current != nullptr) {
            ++source->Current->Metrics[*metric - 1];
        }
        source->Lock.ReleaseExclusive();
    }
    m_SourcesLock.ReleaseShared();
    return status;
}

NTSTATUS TemplateTelemetryActor::HandleTrigger(IEventBus *bus, IEvent *event)
{
    const auto *reason = static_cast<const ULONG *>(event->GetFieldData(TEMPLATE_FIELD_REASON));
    if (reason == nullptr) {
        QV_TRACE(2, "Missing mandatory field eFITelemetryReason");
        return STATUS_FIELD_DATA_NOT_FOUND;
    }
    if (*reason == 2) {
        return STATUS_SUCCESS;
    }
    RefHolder<IPopulateEvent> populate;
    NTSTATUS status = CreateEventPopulator(m_Context, populate.put());
    if (!NT_SUCCESS(status) || !populate) {
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    status = populate->InitializeEvent(TEMPLATE_EVENT_HEALTH_REPORT, bus);
    const ULONG64 now = g_Filetime.load()();
    if (NT_SUCCESS(status)) {
        if (const void *request = event->GetFieldData(TEMPLATE_FIELD_REQUEST)) {
            status = populate->SetFieldData(TEMPLATE_FIELD_REQUEST, request);
        }
    }
    if (NT_SUCCESS(status)) {
        status = populate->SetFieldData(TEMPLATE_FIELD_REASON, reason);
    }
    if (NT_SUCCESS(status)) {
        status = populate->SetFieldData(TEMPLATE_FIELD_TIME, &now);
    }
    if (NT_SUCCESS(status)) {
        m_ReportLock.AcquireExclusive();
        const ULONG64 monotonic = g_Monotonic.load()();
        const ULONG64 last = m_LastReport;
        m_LastReport = monotonic;
        m_ReportLock.ReleaseExclusive();
        if (last != 0) {
            if (monotonic < last || monotonic - last >= 10000000ull << 32) {
                status = monotonic < last ? STATUS_INVALID_PARAMETER : STATUS_INTEGER_OVERFLOW;
                QV_TRACE(2, "Failed to calculate time since last event: %!STATUS!", status);
            } else {
                const ULONG64 seconds = (monotonic - last) / 10000000ull;
                status = populate->SetFieldData(TEMPLATE_FIELD_SINCE_LAST, &seconds);
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(2, "Failed to populate field TimeSinceLastEvent: %!STATUS!", status);
                }
            }
        }
    }
    // Swap every source's blocks out under the sources lock; build outside
    // the source locks.
    struct Taken {
        TemplateMetrics *Block;
        ULONG TemplateId;
        ULONG Kind;
    };
    std::vector<Taken> taken;
    if (NT_SUCCESS(status)) {
        m_SourcesLock.AcquireShared();
        for (TemplateTelemetrySource *source : m_Sources) {
            source->Lock.AcquireExclusive();
            if (source->Current != nullptr) {
                auto *fresh = new (std::nothrow) TemplateMetrics();
                if (fresh == nullptr) {
                    source->Lock.ReleaseExclusive();
                    status = STATUS_INSUFFICIENT_RESOURCES;
                    QV_TRACE(2, "Failed to parse telemetry source : %!STATUS!", status);
                    break;
                }
                fresh->ChannelId = source->Current->ChannelId;
                fresh->ContentVersion = source->Current->ContentVersion;
                fresh->PeriodStartFiletime = source->Current->PeriodStartFiletime;
                fresh->PeriodStartMonotonic = source->Current->PeriodStartMonotonic;
                if (source->Previous != nullptr) {
                    taken.push_back({source->Previous, source->TemplateId, source->Kind});
                    source->Previous = nullptr;
                }
                taken.push_back({source->Current, source->TemplateId, source->Kind});
                source->Current = fresh;
            }
            source->Lock.ReleaseExclusive();
        }
        m_SourcesLock.ReleaseShared();
    }
    RefHolder<IContextCollectionFormatFactory> factory;
    if (NT_SUCCESS(status)) {
        status = GetContextCollectionFormatFactory(m_Context, factory.put());
        if (NT_SUCCESS(status) && factory) {
            (void)factory->Initialize(&kFormatConfig);
        } else {
            status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        }
    }
    std::vector<RefHolder<IContextCollection>> types;
    for (const Taken &t : taken) {
        if (NT_SUCCESS(status) && !(t.Kind == 2 && t.TemplateId == 0)) {
            RefHolder<IContextCollection> type;
            status = BuildTypeMetrics(m_Context, factory.get(), *t.Block, t.TemplateId, type.put());
            if (NT_SUCCESS(status)) {
                types.push_back(std::move(type));
            } else {
                QV_TRACE(2, "Failed to parse telemetry type entry : %!STATUS!", status);
            }
        }
        delete t.Block;
    }
    RefHolder<IContextCollection> health;
    if (NT_SUCCESS(status)) {
        RefHolder<IPopulateCollection> p = NewReportCollection(m_Context, factory.get(), TEMPLATE_FORMAT_HEALTH);
        if (!p) {
            status = STATUS_UNSUCCESSFUL;
            QV_TRACE(2, "Failed to initialize TemplateHealthMetricsBuilder : %!STATUS!", status);
        } else {
            for (const RefHolder<IContextCollection> &c : types) {
                if (NT_SUCCESS(status)) {
                    status = Put(p.get(), 0, CcElementCollection, reinterpret_cast<ULONG64>(c.get()));
                }
            }
            if (NT_SUCCESS(status)) {
                status = Complete(std::move(p), health.put());
            }
            if (!NT_SUCCESS(status)) {
                QV_TRACE(2, "Failed to build CC for template health metrics : %!STATUS!", status);
            }
        }
    }
    if (NT_SUCCESS(status)) {
        // The event takes a reference of its own.
        IContextCollection *const metrics = health.get();
        status = populate->SetFieldData(TEMPLATE_FIELD_METRICS, &metrics);
    }
    IEvent *report = nullptr;
    if (NT_SUCCESS(status)) {
        status = populate->CompleteEvent(&report, 0);
    }
    // The bus gets the report with none but the event's own references left.
    types.clear();
    factory.reset();
    health.reset();
    populate.reset();
    if (NT_SUCCESS(status) && report != nullptr) {
        ThrowCompletedEvent(THROW_EVENT_QUEUED, bus, report);
    }
    return status;
}

NTSTATUS CreateTemplateTelemetryActor(ComponentContext *context, IObject **object)
{
    return CreateSingleton<TemplateTelemetryActor, CLID_TemplateTelemetryActor>(context, object);
}

void TemplateTelemetrySetClocksForTest(ULONG64 (*monotonic)(), ULONG64 (*filetime)())
{
    g_Monotonic.store(monotonic != nullptr ? monotonic : QvQueryRawMonotonicTime);
    g_Filetime.store(filetime != nullptr ? filetime : FiletimeNow);
}
