#define QV_TRACE_FACILITY 10

#include "detect/enhancers/template_dfa.h"

#include <time.h>

#include <cstring>

#include "core/component_manager.h"
#include "core/populate_event.h"
#include "core/throw_event.h"
#include "detect/dfa/dfa_channel_file.h"
#include "detect/dfa/dfa_entry.h"
#include "detect/dfa/dfa_run_cache.h"
#include "detect/templates/template_telemetry.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/text/text.h"

namespace {

constexpr ULONG QV_TAG_TEMPLATE_DEFAULT = 1027;
constexpr ULONG QV_TAG_TEMPLATE_MATCHES = 1028;
constexpr ULONG kStackEntries = 32;
constexpr ULONG kStackRecords = 8;

// 100-ns units of a monotonic clock.
ULONG64 StopwatchTime()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<ULONG64>(now.tv_sec) * 10000000ull + static_cast<ULONG64>(now.tv_nsec) / 100;
}

template <typename T>
T ReadAt(const void *base, size_t index)
{
    T value;
    memcpy(&value, static_cast<const UCHAR *>(base) + index * sizeof(T), sizeof(T));
    return value;
}

// The results of up to DfaJointLargeMaxTables entries whose automata walk the
// event's strings together, run when the first of them comes up; the
// others take theirs when they come up. Such a run touches nothing but
// its results, so running it ahead of the entries' turn changes nothing
// but the time the walks take.
class JointRuns {
public:
    bool Has(ULONG entry) const { return m_Next < m_Count && m_Entries[m_Next] == entry; }
    DfaMatchResult Take() { return m_Results[m_Next++]; }

    // Runs entry `first` (joinable) with the joinable entries after it;
    // false when there is no second one or the joint run refuses (the
    // entry then runs alone).
    bool RunFrom(ULONG first, ULONG entries, const UCHAR *list, const DfaRunCacheList &caches,
                 const DfaInputStrings *input)
    {
        const DfaRunCache *with[DfaJointLargeMaxTables];
        m_Count = 0;
        m_Next = 0;
        for (ULONG i = first; i < entries && m_Count < DfaJointLargeMaxTables; ++i) {
            const DfaRunCache *cache = caches.At(i);
            if (ReadAt<TEMPLATE_MATCHER_ENTRY>(list, i).Automaton == nullptr || !DfaLargeStringsJoinable(cache)) {
                continue;
            }
            with[m_Count] = cache;
            m_Entries[m_Count] = i;
            m_Results[m_Count] = DfaMatchResult{};
            m_Results[m_Count].Flags = DfaResultPrepared;
            ++m_Count;
        }
        if (m_Count < 2 ||
            !NT_SUCCESS(DfaFindMatchMultipleLargeStringsCachedTogether(input, with, m_Count, m_Results))) {
            m_Count = 0;
            return false;
        }
        return true;
    }

private:
    ULONG m_Count = 0;
    ULONG m_Next = 0;
    ULONG m_Entries[DfaJointLargeMaxTables];
    DfaMatchResult m_Results[DfaJointLargeMaxTables];
};

} // namespace

NTSTATUS ProcessStrings(IEventBus *bus, IEvent *event, const USHORT *fieldIds, USHORT count,
                        const UNICODE_STRING *defaults, TEMPLATE_INPUTS *inputs)
{
    inputs->Count = static_cast<UCHAR>(count);
    for (USHORT i = 0; i < count; ++i) {
        const USHORT fieldId = ReadAt<USHORT>(fieldIds, i);
        USHORT type;
        if (!EnhancerFieldType(bus, fieldId, &type)) {
            return STATUS_UNKNOWN_FIELD;
        }
        SIZED_WIDE_BUFFER &out = inputs->Strings[i];
        inputs->Pointers[i] = &out;
        const void *value = event->GetFieldData(fieldId);
        if (value == nullptr) {
            if (defaults != nullptr && defaults[i].Buffer != nullptr) {
                out = {defaults[i].Length, defaults[i].Buffer};
                continue;
            }
            QV_TRACE(TRACE_LEVEL_WARNING, "Input field string for id %u missing.", fieldId);
            return STATUS_SM_FIELD_ABSENT;
        }
        if (type == 4 || type == 8 || type == 11 || type == 29) {
            ULONG number = 0;
            if (type == 11 || type == 29) {
                number = ReadAt<USHORT>(value, 0);
            } else {
                number = ReadAt<ULONG>(value, 0);
            }
            UNICODE_STRING text{0, sizeof(inputs->Digits[i]), inputs->Digits[i]};
            const NTSTATUS status = RtlIntegerToUnicodeString(number, 10, &text);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "RtlIntegerToUnicodeString failed: %!STATUS!", status);
                return status;
            }
            out = {text.Length, text.Buffer};
        } else if (type == FIELD_TYPE_LARGE_STRING) {
            memcpy(&out, value, sizeof(out));
        } else if ((type & ENHANCER_FIELD_STRING_BIT) != 0) {
            const auto *text = static_cast<const UNICODE_STRING *>(value);
            out = {text->Length, text->Buffer};
        } else {
            // Other values have no text to run over.
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid type (%u) for FieldId: %u", type, fieldId);
            return STATUS_BAD_FIELD_TYPE;
        }
    }
    return STATUS_SUCCESS;
}

bool IsScalarOutputField(IEventBus *bus, USHORT fieldId)
{
    if (fieldId == 0) {
        return true;
    }
    USHORT type;
    if (!EnhancerFieldType(bus, fieldId, &type)) {
        return false;
    }
    constexpr USHORT kNonScalar = 0x8000 | 0x4000 | 0x2000 | 0x0800 | 0x0400;
    const ULONG width = bus->GetBaseFieldTypeSize(type);
    return (type & kNonScalar) == 0 && width >= 1 && width <= 8;
}

// ---- TemplateChannelComponent -----------------------------------------------

TemplateChannelComponent::~TemplateChannelComponent()
{
    m_Subscription.Unregister();
    FreeChannelCopy(m_File);
    if (m_LockReady) {
        m_Lock.Destroy();
    }
}

NTSTATUS TemplateChannelComponent::QueryInterface(ULONG interfaceId, void **object)
{
    if (interfaceId == IID_IChannelNotificationSink) {
        return GiveInterface(static_cast<IChannelNotificationSink *>(this), object);
    }
    return EventEnhancer::QueryInterface(interfaceId, object);
}

NTSTATUS TemplateChannelComponent::PrepareChannel(ULONG channel, bool registerChannel)
{
    if (!m_LockReady) {
        const NTSTATUS status = m_Lock.Initialize();
        if (!NT_SUCCESS(status)) {
            return status;
        }
        m_LockReady = true;
    }
    m_Channel = channel;
    m_Configured = true;
    if (!registerChannel) {
        return STATUS_SUCCESS;
    }
    const NTSTATUS status = m_Subscription.Register(GetContext(), channel, this);
    if (!NT_SUCCESS(status)) {
        m_Configured = false;
    }
    return status;
}

void TemplateChannelComponent::AbortSetConfiguration()
{
    m_Subscription.Unregister();
    m_Configured = false;
}

NTSTATUS TemplateChannelComponent::CheckDelivery(ULONG classId, ULONG location, ULONG channel, const void *content,
                                                 ULONG64 size, const char *name)
{
    if (content == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "%s channel file pointer is NULL", name);
        return STATUS_INVALID_PARAMETER_2;
    }
    if (size < GENERIC_CHANNEL_FILE_HEADER_SIZE || size > 0xFFFFFFFFull) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ContentSize is out of boundaries %llu", static_cast<unsigned long long>(size));
        ReportChannelRefusal(classId, location, channel, ~0ull, CHANNEL_REFUSED_SIZE);
        return STATUS_CHANNEL_FILE_SIZE;
    }
    if (!m_Configured || channel != m_Channel) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Operation not defined for non-dynamic channel");
        return STATUS_CHANNEL_NOT_CONFIGURED;
    }
    return STATUS_SUCCESS;
}

// ---- TemplateTelemetrySink ----------------------------------------------------

NTSTATUS TemplateTelemetrySink::Connect(ITemplateTelemetry *telemetry, ULONG channel, ULONG templateId)
{
    Disconnect();
    TemplateTelemetrySource *source = nullptr;
    const NTSTATUS status = telemetry->RegisterTemplateTelemetrySource(channel, templateId, 2, &source);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't register template telemetry source: %!STATUS!", status);
        return status;
    }
    telemetry->AddRef();
    m_Telemetry = telemetry;
    m_Source = source;
    return STATUS_SUCCESS;
}

void TemplateTelemetrySink::Disconnect()
{
    if (m_Source != nullptr) {
        m_Telemetry->UnregisterTemplateTelemetrySource(m_Source);
        m_Source = nullptr;
    }
    ReleaseInterface(m_Telemetry);
}

void TemplateTelemetrySink::ReportChannelUpdate(ULONG channel, ULONG64 contentVersion)
{
    (void)m_Telemetry->ReportChannelUpdate(m_Source, channel, static_cast<ULONG>(contentVersion));
}

void TemplateTelemetrySink::RecordTemplateMatch(ULONG64 microseconds, ULONG instanceId, ULONG disposition)
{
    (void)m_Telemetry->RecordTemplateMatch(m_Source, microseconds, instanceId, disposition);
}

// ---- TemplateDfaEnhancer ------------------------------------------------------

TemplateDfaEnhancer::~TemplateDfaEnhancer() { FreeDefaults(); }

NTSTATUS TemplateDfaEnhancer::QueryInterface(ULONG interfaceId, void **object)
{
    if (interfaceId == IID_ITemplateDfaEnhancer) {
        return GiveInterface(static_cast<IObject *>(static_cast<IEventReceiver *>(this)), object);
    }
    return TemplateChannelComponent::QueryInterface(interfaceId, object);
}

void TemplateDfaEnhancer::FreeDefaults()
{
    for (UNICODE_STRING &text : m_Defaults) {
        if (text.Buffer != nullptr) {
            ExFreePoolWithTag(text.Buffer, QV_TAG_TEMPLATE_DEFAULT);
        }
        text = {};
    }
}

NTSTATUS TemplateDfaEnhancer::PrepareSetConfiguration(const void *config, SIZE_T size, ComponentContext *,
                                                      IEventBus *bus)
{
    return Configure(config, size, bus, true);
}

NTSTATUS TemplateDfaEnhancer::ConfigureRecord(const void *config, SIZE_T size, IEventBus *bus)
{
    return Configure(config, size, bus, false);
}

NTSTATUS TemplateDfaEnhancer::Configure(const void *config, SIZE_T size, IEventBus *bus, bool registerChannel)
{
    AbortSetConfiguration();
    if (config == nullptr || size < sizeof(TEMPLATE_DFA_CONFIG)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Template enhancer ConfigSize too small: %Iu < %u", static_cast<size_t>(size),
                 static_cast<unsigned>(sizeof(TEMPLATE_DFA_CONFIG)));
        return STATUS_BAD_CONFIGURATION;
    }
    TEMPLATE_DFA_CONFIG record;
    memcpy(&record, config, sizeof(record));
    if (record.Version != TEMPLATE_DFA_CONFIG_VERSION) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Template enhancer config version mismatch: %u != %u", record.Version,
                 TEMPLATE_DFA_CONFIG_VERSION);
        return STATUS_BAD_CONFIGURATION;
    }
    if (record.InputCount == 0 || record.InputCount > TEMPLATE_MAX_INPUTS || record.InputFields == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Configuration field count (%u) is invalid.", record.InputCount);
        return STATUS_BAD_CONFIGURATION;
    }
    // The parts of the match value are written as scalars: a field of
    // another kind would read them as a string or a buffer.
    if (bus != nullptr) {
        for (USHORT field : {record.LowField, record.MiddleField, record.HighField, record.TemplateIdField}) {
            if (!IsScalarOutputField(bus, field)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Invalid type for FieldId: %u", field);
                return STATUS_BAD_FIELD_TYPE;
            }
        }
    }
    for (USHORT i = 0; i < record.InputCount; ++i) {
        if (ReadAt<USHORT>(record.InputFields, i) == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Config field id %u is set to invalid.", i);
            FreeDefaults();
            return STATUS_UNKNOWN_FIELD;
        }
        if (record.Defaults == nullptr) {
            continue;
        }
        const ENHANCER_WIDE_STRING text = ReadAt<ENHANCER_WIDE_STRING>(record.Defaults, i);
        if (text.Text == nullptr) {
            continue;
        }
        const USHORT bytes = static_cast<USHORT>(text.Length & ~1u);
        auto *copy =
            static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), QV_TAG_TEMPLATE_DEFAULT));
        if (copy == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Memory allocation error.");
            FreeDefaults();
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        memcpy(copy, text.Text, bytes);
        copy[bytes / 2] = 0;
        m_Defaults[i] = {bytes, static_cast<USHORT>(bytes + sizeof(WCHAR)), copy};
    }
    m_Config = record;
    NTSTATUS status = PrepareChannel(record.ChannelId, registerChannel);
    if (!NT_SUCCESS(status)) {
        FreeDefaults();
        return status;
    }
    if (!registerChannel) {
        return STATUS_SUCCESS;
    }
    void *view = nullptr;
    status =
        ComponentContextOps.CreateInstance(GetContext(), CLID_TemplateTelemetryActor, IID_ITemplateTelemetry, &view);
    if (!NT_SUCCESS(status) || view == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_NOINTERFACE : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get TemplateTelemetryActor instance: %!STATUS!", status);
        AbortSetConfiguration();
        return status;
    }
    auto *telemetry = static_cast<ITemplateTelemetry *>(view);
    status = ConnectTelemetry(telemetry);
    telemetry->Release();
    if (!NT_SUCCESS(status)) {
        AbortSetConfiguration();
    }
    return status;
}

NTSTATUS TemplateDfaEnhancer::ConnectTelemetry(ITemplateTelemetry *telemetry)
{
    if (!m_Configured || telemetry == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // The counters stand in while the source changes, and if it is refused.
    m_Telemetry = &m_Counters;
    const NTSTATUS status = m_Reporting.Connect(telemetry, m_Config.ChannelId, m_Config.TemplateId);
    if (NT_SUCCESS(status)) {
        m_Telemetry = &m_Reporting;
    }
    return status;
}

void TemplateDfaEnhancer::AbortSetConfiguration()
{
    TemplateChannelComponent::AbortSetConfiguration();
    m_Telemetry = &m_Counters;
    m_Reporting.Disconnect();
    FreeDefaults();
}

NTSTATUS TemplateDfaEnhancer::OnChannelFile(IEventBus *, ULONG channel, const void *content, ULONG64 size)
{
    NTSTATUS status = CheckDelivery(CLID_TemplateDfaEnhancer, 797, channel, content, size, "TemplateDfaEnhancer");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const ULONG64 version = ChannelContentVersion(content, size);
    UCHAR *copy = CopyChannelFile(content, size);
    if (copy == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    static const ULONG kVersions[] = {6, 5, 4, 3};
    const UCHAR *entry = FixupAndValidateStringDfaBlob(size, copy, 4, kVersions, TEMPLATE_AUTOMATON_CONTENT_TYPE);
    if (entry == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Fixup and validation of DFA blob failed.");
        ReportChannelRefusal(CLID_TemplateDfaEnhancer, 861, channel, version, CHANNEL_REFUSED_VALIDATION);
        FreeChannelCopy(copy);
        return STATUS_VERSION_MISMATCH;
    }
    const DfaHeader *automaton;
    memcpy(&automaton, entry + 4, sizeof(automaton));
    // Built outside the lock; the old automaton's cache goes before its file.
    DfaRunCacheHolder cache = DfaRunCacheBuild(automaton, ReadAt<ULONG>(entry, 0));
    m_Lock.AcquireExclusive();
    UCHAR *previous = m_File;
    m_File = copy;
    m_Automaton = automaton;
    m_Cache.swap(cache);
    m_Lock.ReleaseExclusive();
    cache.reset();
    FreeChannelCopy(previous);
    m_Telemetry->ReportChannelUpdate(channel, version);
    return STATUS_SUCCESS;
}

bool TemplateDfaEnhancer::AutomatonCachedForTest()
{
    if (!m_LockReady) {
        return false;
    }
    m_Lock.AcquireShared();
    const bool cached = m_Automaton != nullptr && m_Cache != nullptr;
    m_Lock.ReleaseShared();
    return cached;
}

void TemplateDfaEnhancer::EnhanceEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    if (!m_Configured || event == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Operation not defined for uninitialized object");
        return;
    }
    IEventBus *bus = EnhancerBus(dispatchInfo);
    TEMPLATE_INPUTS inputs;
    NTSTATUS status = ProcessStrings(bus, event, m_Config.InputFields, m_Config.InputCount, m_Defaults, &inputs);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ProcessStrings failed: %!STATUS!", status);
        return;
    }
    DfaMatchResult result{};
    result.Flags = DfaResultPrepared;
    m_Lock.AcquireShared();
    const ULONG64 start = StopwatchTime();
    if (m_Automaton != nullptr) {
        const DfaInputStrings input{DfaInputLargeString, DfaInputValid, inputs.Count, inputs.Pointers};
        status = m_Cache != nullptr ? DfaFindMatchMultipleLargeStringsCached(&input, m_Cache.get(), &result)
                                    : DfaFindMatchMultipleLargeStrings(&input, m_Automaton, &result);
    }
    const ULONG64 elapsed = StopwatchTime() - start;
    m_Lock.ReleaseShared();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "DfaFindMatchMultipleStrings failed: %!STATUS!", status);
        return;
    }
    const ULONG64 value = (result.Flags & DfaResultMatched) != 0 ? result.MatchMask : 0;
    // Eight bytes each, so that a field of any scalar width reads its value.
    const ULONG64 low = value & 0xFFFFFFFFu;
    const ULONG64 middle = (value >> 32) & 0xFF;
    const ULONG64 high = value >> 40;
    const ULONG64 templateId = m_Config.TemplateId;
    IEnhanceEvent *enhance = EnhancerQueryEnhance(event, &status);
    if (enhance == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "IEnhanceEvent not implemented by evt %x: %!STATUS!", event->GetEventId() & 0xFFFF,
                 status);
        return;
    }
    if (m_Config.TemplateIdField != 0) {
        status = enhance->EnhanceFieldData(bus, m_Config.LowField, &low, ULONG{m_Config.MiddleField}, &middle,
                                           ULONG{m_Config.HighField}, &high, ULONG{m_Config.TemplateIdField},
                                           &templateId, ULONG{0});
    } else {
        status = enhance->EnhanceFieldData(bus, m_Config.LowField, &low, ULONG{m_Config.MiddleField}, &middle,
                                           ULONG{m_Config.HighField}, &high, ULONG{0});
    }
    enhance->Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to enhance event with one or more fields");
        return;
    }
    m_Telemetry->RecordTemplateMatch(elapsed / 10, static_cast<ULONG>(high), static_cast<ULONG>(middle));
}

// ---- TemplateDfaMatcherActor --------------------------------------------------

NTSTATUS TemplateDfaMatcherActor::PrepareSetConfiguration(const void *config, SIZE_T size, ComponentContext *,
                                                          IEventBus *bus)
{
    return Configure(config, size, bus, true);
}

NTSTATUS TemplateDfaMatcherActor::ConfigureRecord(const void *config, SIZE_T size, IEventBus *bus)
{
    return Configure(config, size, bus, false);
}

NTSTATUS TemplateDfaMatcherActor::Configure(const void *config, SIZE_T size, IEventBus *bus, bool registerChannel)
{
    AbortSetConfiguration();
    if (config == nullptr || size < sizeof(TEMPLATE_MATCHER_CONFIG)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Template matcher ConfigSize too small: %Iu < %u", static_cast<size_t>(size),
                 static_cast<unsigned>(sizeof(TEMPLATE_MATCHER_CONFIG)));
        return STATUS_BAD_CONFIGURATION;
    }
    TEMPLATE_MATCHER_CONFIG record;
    memcpy(&record, config, sizeof(record));
    if (record.Version != TEMPLATE_MATCHER_CONFIG_VERSION) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Template matcher config version mismatch: %u != %u", record.Version,
                 TEMPLATE_MATCHER_CONFIG_VERSION);
        return STATUS_BAD_CONFIGURATION;
    }
    if (record.InputCount == 0 || record.InputCount > TEMPLATE_MAX_INPUTS || record.InputFields == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Configuration field count (%u) is invalid.", record.InputCount);
        return STATUS_BAD_CONFIGURATION;
    }
    for (USHORT i = 0; i < record.InputCount; ++i) {
        if (ReadAt<USHORT>(record.InputFields, i) == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Config field id %u is set to invalid.", i);
            return STATUS_UNKNOWN_FIELD;
        }
    }
    // The record's values are written as scalars.
    if (bus != nullptr) {
        for (USHORT field : {record.FirstField, record.FirstShortField, record.SecondField, record.SecondShortField,
                             record.CountField, record.OptionalField}) {
            if (!IsScalarOutputField(bus, field)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Invalid type for FieldId: %u", field);
                return STATUS_BAD_FIELD_TYPE;
            }
        }
    }
    m_Config = record;
    return PrepareChannel(record.ChannelId, registerChannel);
}

NTSTATUS TemplateDfaMatcherActor::OnChannelFile(IEventBus *, ULONG channel, const void *content, ULONG64 size)
{
    NTSTATUS status =
        CheckDelivery(CLID_TemplateDfaMatcherActor, 1002, channel, content, size, "TemplateDfaMatcherActor");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const ULONG64 version = ChannelContentVersion(content, size);
    UCHAR *copy = CopyChannelFile(content, size);
    if (copy == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = FixupAndValidateTemplateDfaList(size, copy);
    const UCHAR *list = nullptr;
    ULONG count = 0;
    if (NT_SUCCESS(status)) {
        memcpy(&list, copy + GENERIC_CHANNEL_FILE_DATA_OFFSET, sizeof(list));
        memcpy(&count, list, sizeof(count));
        // Every record an entry counts must lie inside the file: match bits
        // select them without further checks.
        for (ULONG i = 0; i < count && NT_SUCCESS(status); ++i) {
            const auto entry = ReadAt<TEMPLATE_MATCHER_ENTRY>(list + 4, i);
            if (entry.RecordCount != 0 &&
                !ChannelRangeInside(copy, size, entry.Records, ULONG64{entry.RecordCount} * sizeof(TEMPLATE_RECORD))) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Template records of entry %u leave the file", i);
                status = STATUS_CHANNEL_FILE_INVALID;
            }
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to fixup and validate channel file %!STATUS!", status);
        ReportChannelRefusal(CLID_TemplateDfaMatcherActor, 1048, channel, version, CHANNEL_REFUSED_VALIDATION);
        FreeChannelCopy(copy);
        return status;
    }
    // The entries' caches, built outside the lock (none when the pool has
    // no room for the list: the entries run uncached).
    DfaRunCacheList caches;
    if (caches.Allocate(count)) {
        for (ULONG i = 0; i < count; ++i) {
            const auto entry = ReadAt<TEMPLATE_MATCHER_ENTRY>(list + 4, i);
            if (entry.Automaton != nullptr) {
                caches.Set(i,
                           DfaRunCacheBuild(reinterpret_cast<const DfaHeader *>(entry.Automaton), entry.AutomatonSize));
            }
        }
    }
    m_Lock.AcquireExclusive();
    UCHAR *previous = m_File;
    m_File = copy;
    m_EntryCount = count;
    m_Entries = list + 4;
    m_Caches.swap(caches);
    m_Lock.ReleaseExclusive();
    caches.Reset(); // the old entries' caches, before their file
    FreeChannelCopy(previous);
    return STATUS_SUCCESS;
}

void TemplateDfaMatcherActor::EnhanceEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    if (!m_Configured || event == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Operation not defined for uninitialized object");
        return;
    }
    IEventBus *bus = EnhancerBus(dispatchInfo);
    TEMPLATE_INPUTS inputs;
    NTSTATUS status = ProcessStrings(bus, event, m_Config.InputFields, m_Config.InputCount, nullptr, &inputs);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ProcessStrings failed: %!STATUS!", status);
        return;
    }
    ULONG64 stackMasks[kStackEntries];
    TEMPLATE_RECORD stackRecords[kStackRecords];
    ULONG64 *masks = stackMasks;
    TEMPLATE_RECORD *records = stackRecords;
    ULONG selected = 0;
    ULONG64 ignored = 0;

    m_Lock.AcquireShared();
    const ULONG entries = m_EntryCount;
    if (entries > kStackEntries) {
        masks = static_cast<ULONG64 *>(
            ExAllocatePoolWithTag(PagedPool, sizeof(ULONG64) * entries, QV_TAG_TEMPLATE_MATCHES));
    }
    if (masks == nullptr) {
        m_Lock.ReleaseShared();
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate");
        return;
    }
    const DfaInputStrings input{DfaInputLargeString, DfaInputValid, inputs.Count, inputs.Pointers};
    JointRuns joint;
    for (ULONG i = 0; i < entries; ++i) {
        masks[i] = 0;
        const auto entry = ReadAt<TEMPLATE_MATCHER_ENTRY>(m_Entries, i);
        if (entry.Automaton == nullptr) {
            continue;
        }
        DfaMatchResult result{};
        result.Flags = DfaResultPrepared;
        const DfaRunCache *cache = m_Caches.At(i);
        if (joint.Has(i) ||
            (DfaLargeStringsJoinable(cache) && joint.RunFrom(i, entries, m_Entries, m_Caches, &input))) {
            result = joint.Take();
            status = result.Status;
        } else {
            status = cache != nullptr ? DfaFindMatchMultipleLargeStringsCached(&input, cache, &result)
                                      : DfaFindMatchMultipleLargeStrings(
                                            &input, reinterpret_cast<const DfaHeader *>(entry.Automaton), &result);
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "DfaFindMatchMultipleStrings failed: %!STATUS!", status);
            break;
        }
        ULONG64 mask = (result.Flags & DfaResultMatched) != 0 ? result.MatchMask : 0;
        // Bits without a record are left out, and counted.
        if (entry.RecordCount < 64) {
            const ULONG64 beyond = mask & ~((1ull << entry.RecordCount) - 1);
            ignored += static_cast<ULONG64>(__builtin_popcountll(beyond));
            mask &= (1ull << entry.RecordCount) - 1;
        }
        masks[i] = mask;
        selected += static_cast<ULONG>(__builtin_popcountll(mask));
    }
    if (NT_SUCCESS(status) && selected > kStackRecords) {
        records = static_cast<TEMPLATE_RECORD *>(
            ExAllocatePoolWithTag(PagedPool, sizeof(TEMPLATE_RECORD) * selected, QV_TAG_TEMPLATE_MATCHES));
        if (records == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate");
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    ULONG copied = 0;
    if (NT_SUCCESS(status)) {
        for (ULONG i = 0; i < entries && copied < selected; ++i) {
            const auto entry = ReadAt<TEMPLATE_MATCHER_ENTRY>(m_Entries, i);
            for (ULONG64 mask = masks[i]; mask != 0 && copied < selected; mask &= mask - 1) {
                const auto bit = static_cast<ULONG>(__builtin_ctzll(mask));
                records[copied++] = ReadAt<TEMPLATE_RECORD>(entry.Records, bit);
            }
        }
    }
    m_Lock.ReleaseShared();
    if (ignored != 0) {
        m_IgnoredBits.fetch_add(ignored, std::memory_order_relaxed);
    }

    if (NT_SUCCESS(status) && copied != 0) {
        for (ULONG i = 0; i < copied && NT_SUCCESS(status); ++i) {
            status = ThrowOutbound(bus, event, records[i], 0);
        }
        if (NT_SUCCESS(status)) {
            status = ThrowOutbound(bus, event, TEMPLATE_RECORD{}, copied);
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ConstructAndThrowOutboundEvent failed: %!STATUS!", status);
        }
    }
    if (masks != stackMasks) {
        ExFreePoolWithTag(masks, QV_TAG_TEMPLATE_MATCHES);
    }
    if (records != stackRecords && records != nullptr) {
        ExFreePoolWithTag(records, QV_TAG_TEMPLATE_MATCHES);
    }
}

ULONG TemplateDfaMatcherActor::CachedEntriesForTest()
{
    if (!m_LockReady) {
        return 0;
    }
    m_Lock.AcquireShared();
    ULONG cached = 0;
    for (ULONG i = 0; i < m_EntryCount; ++i) {
        cached += m_Caches.At(i) != nullptr ? 1 : 0;
    }
    m_Lock.ReleaseShared();
    return cached;
}

NTSTATUS TemplateDfaMatcherActor::ThrowOutbound(IEventBus *bus, IEvent *event, const TEMPLATE_RECORD &record,
                                                ULONG count)
{
    if (bus == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    IPopulateEvent *populate = nullptr;
    NTSTATUS status = CreateEventPopulator(bus->GetContext(), &populate);
    if (!NT_SUCCESS(status) || populate == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create PopulateEvent: %!STATUS!", status);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    status = populate->InitializeEvent(m_Config.EventType, bus);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SetEventType failed: %!STATUS!", status);
        populate->Release();
        return status;
    }
    EventTypeDescriptor descriptor{};
    status = bus->GetEventFieldData(m_Config.EventType, &descriptor);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get event field data for %d: %!STATUS!",
                 static_cast<int>(m_Config.EventType), status);
        populate->Release();
        return status;
    }
    for (USHORT i = 0; i < descriptor.GetFieldCount(); ++i) {
        USHORT fieldId;
        USHORT wireTag;
        USHORT flags;
        descriptor.GetFieldEntryAt(i, &fieldId, &wireTag, &flags);
        if (fieldId == 0 || fieldId == FIELD_ID_EVENT_HEADER) {
            continue;
        }
        const void *value = event->GetFieldData(fieldId);
        if (value == nullptr) {
            continue;
        }
        if (bus->GetFieldData(fieldId) == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get field data for field id %d", fieldId);
            populate->Release();
            return STATUS_BAD_CONFIGURATION;
        }
        status = populate->SetFieldData(fieldId, value);
        if (!NT_SUCCESS(status) && status != STATUS_FIELD_ALREADY_SET) {
            QV_TRACE(TRACE_LEVEL_ERROR, "SetFieldData failed: %!STATUS!", status);
            populate->Release();
            return status;
        }
    }
    // Eight bytes each, so that a field of any scalar width reads its value.
    const ULONG64 first = record.First;
    const ULONG64 firstShort = record.FirstShort;
    const ULONG64 second = record.Second;
    const ULONG64 secondShort = record.SecondShort;
    const ULONG64 counted = count;
    const ULONG64 optional = m_Config.OptionalValue;
    if (m_Config.OptionalField != 0) {
        status = populate->FastPopulateField(m_Config.FirstField, &first, ULONG{m_Config.FirstShortField}, &firstShort,
                                             ULONG{m_Config.SecondField}, &second, ULONG{m_Config.SecondShortField},
                                             &secondShort, ULONG{m_Config.CountField}, &counted,
                                             ULONG{m_Config.OptionalField}, &optional, ULONG{0});
    } else {
        status = populate->FastPopulateField(m_Config.FirstField, &first, ULONG{m_Config.FirstShortField}, &firstShort,
                                             ULONG{m_Config.SecondField}, &second, ULONG{m_Config.SecondShortField},
                                             &secondShort, ULONG{m_Config.CountField}, &counted, ULONG{0});
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SetFields failed: %!STATUS!", status);
        populate->Release();
        return status;
    }
    IEvent *out = nullptr;
    status = populate->CompleteEvent(&out, COMPLETE_EVENT_REPORT);
    populate->Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't complete event: %!STATUS!", status);
        return status;
    }
    bus->ThrowEvent(out);
    return STATUS_SUCCESS;
}
