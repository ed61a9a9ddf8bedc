// The process and session behaviour composition enhancers.

#define QV_TRACE_FACILITY 10

#include "detect/behaviour/composition_enhancers.h"

#include <cstring>

#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/context_collection.h"
#include "core/event_bus.h"
#include "detect/behaviour/behaviour_fields.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"

namespace {

bool Inside(const void *pointer, SIZE_T length, const UCHAR *base, SIZE_T baseSize)
{
    const auto *p = static_cast<const UCHAR *>(pointer);
    return p >= base && static_cast<SIZE_T>(p - base) <= baseSize && baseSize - static_cast<SIZE_T>(p - base) >= length;
}

bool OneOf(USHORT id, std::initializer_list<USHORT> ids)
{
    for (USHORT candidate : ids) {
        if (candidate == id) {
            return true;
        }
    }
    return false;
}

} // namespace

NTSTATUS ParseProcessEnhancerConfig(const void *config, SIZE_T size, PROCESS_ENHANCER_CONFIG *record, const UCHAR *base,
                                    SIZE_T baseSize)
{
    if (config == nullptr || size != PROCESS_ENHANCER_CONFIG_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid parameter: ConfigPointer = %p, ConfigSize = %Id.", config,
                 static_cast<long>(size));
        return STATUS_BAD_CONFIGURATION;
    }
    memcpy(record, config, sizeof(*record));
    if (record->Version != PROCESS_ENHANCER_CONFIG_VERSION) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid config version: %ld, required %ld.", static_cast<long>(record->Version),
                 static_cast<long>(PROCESS_ENHANCER_CONFIG_VERSION));
        return STATUS_VERSION_MISMATCH;
    }
    if (record->Count > PROCESS_ENHANCER_MAX_PAIRS) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Too many entries in config: %lu.", static_cast<unsigned long>(record->Count));
        return STATUS_VERSION_MISMATCH;
    }
    // Pairs are read through the record's reference: never through null, and
    // for a record from outside only inside its blob.
    if (record->Count != 0 &&
        (record->Pairs == nullptr ||
         (base != nullptr && !Inside(record->Pairs, record->Count * sizeof(PROCESS_ENHANCER_PAIR), base, baseSize)))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid parameter: ConfigPointer = %p, ConfigSize = %Id.", config,
                 static_cast<long>(size));
        return STATUS_BAD_CONFIGURATION;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ParseSessionEnhancerConfig(const void *config, SIZE_T size, SESSION_ENHANCER_CONFIG *record)
{
    if (config == nullptr || size != SESSION_ENHANCER_CONFIG_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid parameter: ConfigPointer = %p, ConfigSize = %Id.", config,
                 static_cast<long>(size));
        return STATUS_BAD_CONFIGURATION;
    }
    memcpy(record, config, sizeof(*record));
    if (record->Version != SESSION_ENHANCER_CONFIG_VERSION) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid config version: %ld, required %ld.", static_cast<long>(record->Version),
                 static_cast<long>(SESSION_ENHANCER_CONFIG_VERSION));
        return STATUS_VERSION_MISMATCH;
    }
    return STATUS_SUCCESS;
}

CompositionOutput RouteProcessOutput(USHORT outputFieldId, USHORT fieldType)
{
    if ((fieldType & FIELD_TYPE_COLLECTION_BIT) != 0) {
        if (OneOf(outputFieldId, {0x11B2, 0x11B3, 0x11B4})) {
            return CompositionOutput::Microbehaviors;
        }
        if (OneOf(outputFieldId, {0x134D, 0x1354, 0x1355, 0x139E, 0x1982})) {
            return CompositionOutput::PatternCollection;
        }
        if (OneOf(outputFieldId, {0x1409, 0x150D, 0x150E, 0x150F, 0x1983})) {
            return CompositionOutput::TemplateCollection;
        }
        return CompositionOutput::NullCollection;
    }
    return OneOf(outputFieldId, {0x8D5, 0x133F, 0x1340}) ? CompositionOutput::TemplateText
                                                         : CompositionOutput::PatternText;
}

// ---- Process composition enhancer ------------------------------------------------

ProcessBehaviorCompositionEnhancer::~ProcessBehaviorCompositionEnhancer()
{
    if (m_Composition != nullptr) {
        m_Composition->Release();
    }
}

NTSTATUS ProcessBehaviorCompositionEnhancer::Initialize()
{
    const NTSTATUS status = ComponentContextOps.CreateInstance(GetContext(), CLID_ProcessBehaviorComposition,
                                                               IID_IProcessBehaviorComposition,
                                                               reinterpret_cast<void **>(&m_Composition));
    if (!NT_SUCCESS(status) || m_Composition == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CreateInstance for ProcessBehaviorComposition failed: %!STATUS!", status);
        m_Composition = nullptr;
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ProcessBehaviorCompositionEnhancer::SetConfiguration(const void *config, SIZE_T size)
{
    PROCESS_ENHANCER_CONFIG record{};
    const NTSTATUS status = ParseProcessEnhancerConfig(config, size, &record);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_Record = record;
    m_Configured = true;
    return STATUS_SUCCESS;
}

void ProcessBehaviorCompositionEnhancer::EnhanceEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    (void)Enhance(dispatchInfo != nullptr ? dispatchInfo->Bus : nullptr, event);
}

ULONG ProcessBehaviorCompositionEnhancer::Enhance(IEventBus *bus, IEvent *event)
{
    if (!m_Configured || m_Composition == nullptr || bus == nullptr) {
        return 0;
    }
    IEnhanceEvent *target = nullptr;
    const NTSTATUS status = event->QueryInterface(IID_IEnhanceEvent, reinterpret_cast<void **>(&target));
    if (!NT_SUCCESS(status) || target == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "IEnhanceEvent not implemented by event %x: %!STATUS!", event->GetEventId(),
                 status);
        return 0;
    }
    ULONG written = 0;
    for (ULONG i = 0; i < m_Record.Count; ++i) {
        PROCESS_ENHANCER_PAIR pair;
        memcpy(&pair, m_Record.Pairs + i, sizeof(pair));
        ULONG64 processId = 0;
        if (!ReadU64Field(event, pair.InputFieldId, &processId)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Input process ID field required, FieldId: %u", pair.InputFieldId);
            continue;
        }
        if (event->GetFieldData(pair.OutputFieldId) != nullptr) {
            continue;
        }
        const NTSTATUS enhanced = EnhanceField(bus, target, processId, pair.OutputFieldId);
        if (!NT_SUCCESS(enhanced)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Field enhancement failed: %!STATUS!", enhanced);
        } else {
            ++written;
        }
    }
    target->Release();
    return written;
}

NTSTATUS ProcessBehaviorCompositionEnhancer::EnhanceField(IEventBus *bus, IEnhanceEvent *target, ULONG64 processId,
                                                          USHORT outputFieldId)
{
    USHORT type = 0;
    NTSTATUS status = bus->GetFieldType(outputFieldId, &type);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported enhance field id: %d.", static_cast<int>(outputFieldId));
        return status;
    }
    const CompositionOutput route = RouteProcessOutput(outputFieldId, type);
    if (route != CompositionOutput::PatternText && route != CompositionOutput::TemplateText) {
        IContextCollection *collection = nullptr;
        if (route == CompositionOutput::Microbehaviors) {
            status = m_Composition->GetBehaviorContextCollectionData(bus, processId, &collection);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "GetBehaviorContextCollectionData Failed: %!STATUS!", status);
            }
        } else if (route == CompositionOutput::PatternCollection) {
            status = m_Composition->GetPatternIdListContextCollectionData(bus, processId, &collection);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "GetPatternIdListContextCollectionData Failed: %!STATUS!", status);
            }
        } else if (route == CompositionOutput::TemplateCollection) {
            status = m_Composition->GetTemplateInstanceIdListContextCollectionData(bus, processId, &collection);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "GetTemplateInstanceIdListContextCollectionData Failed: %!STATUS!", status);
            }
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = target->EnhanceFieldData(bus, outputFieldId, &collection, 0);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "EnhanceFiledData failed with: %!STATUS!", status);
        }
        ReleaseInterface(collection);
        return status;
    }
    UNICODE_STRING text{0, 0, nullptr};
    status = route == CompositionOutput::TemplateText ? m_Composition->GetTemplateInstanceIdListData(processId, &text)
                                                      : m_Composition->GetPatternIdListData(processId, &text);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 route == CompositionOutput::TemplateText ? "GetTemplateInstanceIdListData failed: %!STATUS!"
                                                          : "GetPatternIdListData failed: %!STATUS!",
                 status);
        return status;
    }
    status = target->EnhanceFieldData(bus, outputFieldId, &text, 0);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "EnhanceFiledData failed with: %!STATUS!", status);
    }
    RtlFreeUnicodeString(&text);
    return status;
}

// ---- Session composition enhancer ------------------------------------------------

SessionBehaviorCompositionEnhancer::~SessionBehaviorCompositionEnhancer()
{
    if (m_Composition != nullptr) {
        m_Composition->Release();
    }
}

NTSTATUS SessionBehaviorCompositionEnhancer::Initialize()
{
    const NTSTATUS status = ComponentContextOps.CreateInstance(GetContext(), CLID_SessionBehaviorComposition,
                                                               IID_ISessionBehaviorComposition,
                                                               reinterpret_cast<void **>(&m_Composition));
    if (!NT_SUCCESS(status) || m_Composition == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CreateInstance for SessionBehaviorComposition failed: %!STATUS!", status);
        m_Composition = nullptr;
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS SessionBehaviorCompositionEnhancer::SetConfiguration(const void *config, SIZE_T size)
{
    SESSION_ENHANCER_CONFIG record{};
    const NTSTATUS status = ParseSessionEnhancerConfig(config, size, &record);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_Record = record;
    m_Configured = true;
    return STATUS_SUCCESS;
}

void SessionBehaviorCompositionEnhancer::EnhanceEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    (void)Enhance(dispatchInfo != nullptr ? dispatchInfo->Bus : nullptr, event);
}

bool SessionBehaviorCompositionEnhancer::Enhance(IEventBus *bus, IEvent *event)
{
    if (!m_Configured || m_Composition == nullptr || bus == nullptr) {
        return false;
    }
    IEnhanceEvent *target = nullptr;
    NTSTATUS status = event->QueryInterface(IID_IEnhanceEvent, reinterpret_cast<void **>(&target));
    if (!NT_SUCCESS(status) || target == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "IEnhanceEvent not implemented by event %x: %!STATUS!", event->GetEventId(),
                 status);
        return false;
    }
    bool written = false;
    ULONG64 sessionId = 0;
    USHORT type = 0;
    if (!ReadU64Field(event, m_Record.InputFieldId, &sessionId)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Required field not found.");
    } else if (!NT_SUCCESS(bus->GetFieldType(m_Record.OutputFieldId, &type))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported enhance field id %d", static_cast<int>(m_Record.OutputFieldId));
    } else if ((type & FIELD_TYPE_COLLECTION_BIT) != 0) {
        IContextCollection *collection = nullptr;
        status = STATUS_SUCCESS;
        const USHORT output = m_Record.OutputFieldId;
        if (output == 0x1241) {
            status = m_Composition->GetBehavioralContext(bus, sessionId, &collection);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Get behavioral context from SessionBehaviorComposition failed %!STATUS!",
                         status);
            }
        } else if (output == 0x17AB) {
            status = m_Composition->GetPatternIdListContextCollectionData(bus, sessionId, &collection);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "GetPatternIdListContextCollectionData Failed: %!STATUS!", status);
            }
        } else if (output == 0x185D) {
            status = m_Composition->GetSessionInstanceIdListContextCollectionData(bus, sessionId, &collection);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "GetSessionInstanceIdListContextCollectionData Failed: %!STATUS!", status);
            }
        }
        const bool routed = output == 0x1241 || output == 0x17AB || output == 0x185D;
        if (routed && NT_SUCCESS(status) && collection == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "context collection is empty for session %lu",
                     static_cast<unsigned long>(sessionId));
        }
        // A failed or empty read writes nothing; an unrouted collection field
        // gets a null reference.
        if (NT_SUCCESS(status) && (collection != nullptr || !routed)) {
            status = target->EnhanceFieldData(bus, output, &collection, 0);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "EnhanceFieldData for event 0x%08x failed: %!STATUS!", event->GetEventId(),
                         status);
            } else {
                written = true;
            }
        }
        ReleaseInterface(collection);
    } else {
        UNICODE_STRING patterns{0, 0, nullptr};
        UNICODE_STRING templates{0, 0, nullptr};
        status = m_Composition->GetSessionPatternListStrings(sessionId, &patterns, &templates);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Get pattern list from SessionBehaviorComposition failed %!STATUS!", status);
            RtlFreeUnicodeString(&patterns);
            patterns = UNICODE_STRING{0, 0, nullptr};
        }
        // The output is written even when the event has it already.
        status = target->EnhanceFieldData(bus, m_Record.OutputFieldId, &patterns, 0);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "EnhanceFieldData for event 0x%08x failed: %!STATUS!", event->GetEventId(),
                     status);
        } else {
            written = true;
        }
        RtlFreeUnicodeString(&patterns);
        RtlFreeUnicodeString(&templates);
    }
    target->Release();
    return written;
}

NTSTATUS CreateProcessBehaviorCompositionEnhancer(ComponentContext *context, IObject **object)
{
    return CreateInitialized<ProcessBehaviorCompositionEnhancer>(context, object);
}

NTSTATUS CreateSessionBehaviorCompositionEnhancer(ComponentContext *context, IObject **object)
{
    return CreateInitialized<SessionBehaviorCompositionEnhancer>(context, object);
}
