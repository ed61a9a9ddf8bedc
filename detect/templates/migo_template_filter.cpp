// MigoTemplateFilter: the template's yes/no from the template engine.

#define QV_TRACE_FACILITY 8
#include "detect/templates/migo_template_filter.h"

#include <cstring>

#include "core/class_table.h"
#include "core/component_manager.h"
#include "detect/templates/migo_template_engine.h"
#include "runtime/base/trace.h"

namespace {

// The filter's own copy of the template mapping table's ids and engines.
struct FilterRow {
    ULONG TemplateId;
    ULONG EngineIndex;
};
constexpr FilterRow kRows[] = {
    {305, 0}, {312, 1}, {317, 2}, {322, 10}, {324, 5}, {326, 4},
    {330, 3}, {331, 8}, {332, 7}, {333, 6},  {346, 9}, {349, 11},
};

const FilterRow *FindRow(ULONG templateId)
{
    LONG lo = 0;
    LONG hi = static_cast<LONG>(sizeof(kRows) / sizeof(kRows[0])) - 1;
    while (lo <= hi) {
        const LONG mid = lo + (hi - lo) / 2;
        if (kRows[mid].TemplateId == templateId) {
            return &kRows[mid];
        }
        if (kRows[mid].TemplateId < templateId) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    return nullptr;
}

} // namespace

MigoTemplateFilter::~MigoTemplateFilter() { ReleaseInterface(m_Engine); }

NTSTATUS MigoTemplateFilter::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(static_cast<SharedObjectBase *>(this)), object);
    case IID_IEventFilter:
        return GiveInterface(static_cast<IEventFilter *>(this), object);
    case IID_IConfigurableTransacted:
        return GiveInterface(static_cast<IConfigurableTransacted *>(this), object);
    default:
        return RefuseInterface(object);
    }
}

NTSTATUS MigoTemplateFilter::Initialize()
{
    void *view = nullptr;
    const NTSTATUS status =
        ComponentContextOps.CreateInstance(m_Context, CLID_MigoTemplateEngine, IID_IMigoTemplateEngine, &view);
    if (!NT_SUCCESS(status) || view == nullptr) {
        QV_TRACE(2, "CreateInstance for MigoTemplateEngine failed: %!STATUS!",
                 NT_SUCCESS(status) ? STATUS_NOINTERFACE : status);
        m_Engine = nullptr;
        return STATUS_SUCCESS;
    }
    m_Engine = static_cast<IMigoTemplateEngine *>(view);
    return STATUS_SUCCESS;
}

NTSTATUS MigoTemplateFilter::PrepareSetConfiguration(const void *config, SIZE_T size, ComponentContext *, IEventBus *)
{
    if (config == nullptr || size < 4) {
        return STATUS_BAD_CONFIGURATION;
    }
    ULONG templateId = 0;
    memcpy(&templateId, config, sizeof(templateId));
    if (templateId < MIGO_TEMPLATE_ID_MIN || templateId > MIGO_TEMPLATE_ID_MAX) {
        QV_TRACE(2, "MIGO template ID %d outside range of valid IDs.", static_cast<int>(templateId));
        return STATUS_BAD_CONFIGURATION;
    }
    const FilterRow *row = FindRow(templateId);
    if (row == nullptr) {
        QV_TRACE(2, "MIGO template ID %d not found in template mapping table.", static_cast<int>(templateId));
        return STATUS_BAD_CONFIGURATION;
    }
    m_TemplateId = templateId;
    m_EngineIndex = row->EngineIndex;
    return STATUS_SUCCESS;
}

UCHAR MigoTemplateFilter::Filter(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event)
{
    if (m_Engine == nullptr) {
        QV_TRACE(2, "Cannot filter without Migo Template Engine.");
        return 0;
    }
    return m_Engine->EvaluateTemplateFilter(dispatchInfo != nullptr ? dispatchInfo->Bus : nullptr, event, m_TemplateId,
                                            m_EngineIndex);
}

NTSTATUS CreateMigoTemplateFilter(ComponentContext *context, IObject **object)
{
    return CreateInitialized<MigoTemplateFilter>(context, object);
}
