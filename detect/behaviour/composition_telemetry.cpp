// Behaviour telemetry, performance counters and the composition command.

#define QV_TRACE_FACILITY 10

#include "detect/behaviour/composition_telemetry.h"

#include <algorithm>
#include <array>
#include <new>

#include "core/context_collection.h"
#include "core/event_bus.h"
#include "core/event_throw.h"
#include "core/throw_event.h"
#include "detect/behaviour/behaviour_fields.h"
#include "detect/behaviour/composition_collections.h"
#include "detect/behaviour/process_composition.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"

namespace {

constexpr ULONG QV_TAG_BEHAVIOR_COUNTERS = 1630; // the telemetry framework's first tag

// The ids between the fixed ends are spaced evenly from 24; they are this
// build's choice, the cloud's pattern catalogue is not part of it.
constexpr std::array<ULONG, BEHAVIOR_PATTERN_TABLE_SIZE> MakePatternTable()
{
    std::array<ULONG, BEHAVIOR_PATTERN_TABLE_SIZE> table{};
    ULONG n = 0;
    for (ULONG id = 1; id <= 17; ++id) {
        table[n++] = id;
    }
    table[n++] = 19;
    table[n++] = 20;
    table[n++] = 23;
    constexpr ULONG tail = 20;
    const ULONG middle = BEHAVIOR_PATTERN_TABLE_SIZE - n - tail;
    for (ULONG k = 0; k < middle; ++k) {
        table[n++] = 24 + k * 45;
    }
    for (ULONG id = 201021; id <= 201039; ++id) {
        table[n++] = id;
    }
    table[n++] = 500001;
    return table;
}

constexpr auto kPatternTable = MakePatternTable();

constexpr bool StrictlyAscending()
{
    for (size_t i = 1; i < kPatternTable.size(); ++i) {
        if (kPatternTable[i - 1] >= kPatternTable[i]) {
            return false;
        }
    }
    return true;
}
static_assert(StrictlyAscending() && kPatternTable.front() == 1 && kPatternTable.back() == 500001 &&
              kPatternTable[kPatternTable.size() - 21] < 201021);

NTSTATUS CreateArray(PCWSTR name, ULONG columns, ITelemetryController *controller, ITelemetryCounterArray **array)
{
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, name);
    NTSTATUS status =
        QvCreateCounterArrayByUnicodeString(COUNTER_ARRAY_GROWABLE, QV_TAG_BEHAVIOR_COUNTERS, &text, 1, columns, array);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize telemetry CounterArray for: %wZ: %!STATUS!", &text, status);
        return status;
    }
    status = controller->Publish(*array);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to publish telemetry counter array for: %wZ: %!STATUS!", &text, status);
    }
    return status;
}

} // namespace

std::span<const ULONG> BuiltinPatternIds() { return kPatternTable; }

LONG PatternColumn(ULONG patternId)
{
    const auto it = std::lower_bound(kPatternTable.begin(), kPatternTable.end(), patternId);
    return it != kPatternTable.end() && *it == patternId ? static_cast<LONG>(it - kPatternTable.begin()) : -1;
}

NTSTATUS BehaviorTelemetry::Update(ULONG id, UCHAR type, ULONG insertResult)
{
    if (type != BEHAVIOR_TYPE_PATTERN && type != BEHAVIOR_TYPE_TEMPLATE_INSTANCE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unknown behavior type %u", static_cast<unsigned>(type));
        return STATUS_INVALID_PARAMETER;
    }
    if (insertResult != BEHAVIOR_INSERT_NEW && insertResult != BEHAVIOR_INSERT_KNOWN && insertResult != 3) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unknown insert type %u", insertResult);
        return STATUS_INVALID_PARAMETER;
    }
    auto &table = type == BEHAVIOR_TYPE_PATTERN ? m_Patterns : m_Templates;
    BehaviorCounts *counts;
    try {
        counts = &table[id];
    } catch (const std::bad_alloc &) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate for process table");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (insertResult == BEHAVIOR_INSERT_NEW) {
        ++counts->FirstTime;
    } else {
        ++counts->Repeat;
    }
    return STATUS_SUCCESS;
}

std::vector<BehaviorIdNode> BehaviorCountList(const std::map<ULONG, BehaviorCounts> &table, bool firstTime, ULONG limit)
{
    std::vector<BehaviorIdNode> list;
    for (const auto &[id, counts] : table) {
        if (list.size() >= limit) {
            break;
        }
        const ULONG count = firstTime ? counts.FirstTime : counts.Repeat;
        if (count != 0) {
            list.push_back({id, count});
        }
    }
    return list;
}

BehaviorPerfCounters::~BehaviorPerfCounters()
{
    if (m_Controller != nullptr) {
        if (m_Patterns != nullptr) {
            (void)m_Controller->Unpublish(m_Patterns);
        }
        if (m_Templates != nullptr) {
            (void)m_Controller->Unpublish(m_Templates);
        }
    }
    if (m_Patterns != nullptr) {
        m_Patterns->Release();
    }
    if (m_Templates != nullptr) {
        m_Templates->Release();
    }
    if (m_Controller != nullptr) {
        m_Controller->Deactivate();
        m_Controller->Release();
    }
}

NTSTATUS BehaviorPerfCounters::Create()
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"ProcessBehaviorComposition");
    NTSTATUS status = QvMakeTelemetryController(&name, &m_Controller);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create PBC telemetry controller: %!STATUS!", status);
        return status;
    }
    status = CreateArray(u"Patterns", BEHAVIOR_PATTERN_TABLE_SIZE, m_Controller, &m_Patterns);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    for (const ULONG id : kPatternTable) {
        const ReferencedValue key = ReferencedValueInteger(id);
        ULONG column = 0;
        status = m_Patterns->AddCounter(&key, &column);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "AddCounter failed for event %u: %!STATUS!", id, status);
            return status;
        }
    }
    status = CreateArray(u"TemplateInstances", BEHAVIOR_TEMPLATE_COLUMNS, m_Controller, &m_Templates);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, u"QVT/EventBus/");
    ITelemetryController *busController = nullptr;
    status = QvFindTelemetryController(&path, &busController);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to Find EventBus Telemetry Controller: %!STATUS!", status);
        return status;
    }
    if (busController == nullptr) {
        return STATUS_INTERNAL_ERROR;
    }
    status = busController->AttachChild(m_Controller);
    busController->Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to attach BehaviorComposition to EventBus telemetry: %!STATUS!", status);
    }
    return status;
}

NTSTATUS BehaviorPerfCounters::Update(ULONG id, UCHAR type, ULONG)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (type == BEHAVIOR_TYPE_PATTERN) {
        const LONG column = PatternColumn(id);
        if (column < 0 || m_Patterns == nullptr) {
            status = STATUS_INVALID_PARAMETER;
            QV_TRACE(TRACE_LEVEL_ERROR, "Error incrementing counter: %!STATUS!.", status);
        } else {
            status = m_Patterns->Add(static_cast<ULONG>(column), 1);
        }
    } else if (type == BEHAVIOR_TYPE_TEMPLATE_INSTANCE) {
        const ReferencedValue key = ReferencedValueInteger(id);
        ULONG column = 0;
        status = m_Templates != nullptr ? m_Templates->AddCounter(&key, &column) : STATUS_INVALID_PARAMETER;
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Error adding counter: %!STATUS!.", status);
        } else {
            status = m_Templates->Add(column, 1);
        }
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid behavior type %u", static_cast<unsigned>(type));
        status = STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to update counter for ID %u: %!STATUS!", id, status);
    }
    return status;
}

namespace {

NTSTATUS Report(CompositionCore *core, IEventBus *bus)
{
    auto *fresh = new (std::nothrow) BehaviorTelemetry();
    if (fresh == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create behavior telemetry object");
        return STATUS_UNSUCCESSFUL;
    }
    // Swap in the fresh object only while telemetry is on.
    bool enabled = false;
    IBehaviorCounter *old = core->ReplaceTelemetryIfOn(fresh, &enabled);
    if (!enabled) {
        delete fresh;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to lookup behavior telemetry %!STATUS!", STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    auto *telemetry = static_cast<BehaviorTelemetry *>(old);
    ComponentContext *context = bus != nullptr ? bus->GetContext() : nullptr;
    struct List {
        UCHAR Type;
        bool FirstTime;
        USHORT FieldId;
        IContextCollection *Collection = nullptr;
    };
    List lists[4] = {{BEHAVIOR_TYPE_PATTERN, true, BFIELD_PATTERNS_FIRST_TIME},
                     {BEHAVIOR_TYPE_PATTERN, false, BFIELD_PATTERNS_REPEAT},
                     {BEHAVIOR_TYPE_TEMPLATE_INSTANCE, true, BFIELD_TEMPLATES_FIRST_TIME},
                     {BEHAVIOR_TYPE_TEMPLATE_INSTANCE, false, BFIELD_TEMPLATES_REPEAT}};
    NTSTATUS status = STATUS_SUCCESS;
    for (List &list : lists) {
        status = BuildCountListCollection(
            context, BehaviorCountList(telemetry->Table(list.Type), list.FirstTime, BEHAVIOR_REPORT_LIMIT),
            &list.Collection);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     list.Type == BEHAVIOR_TYPE_PATTERN ? "Failed to complete unique pattern telemetry CC: %!STATUS!"
                                                        : "Failed to complete unique instance telemetry CC: %!STATUS!",
                     status);
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to parse behavior telemetry %!STATUS!", status);
            break;
        }
    }
    delete telemetry;
    if (NT_SUCCESS(status)) {
        // Only the lists that hold an element become fields.
        USHORT ids[4] = {};
        IContextCollection *const *values[4] = {};
        ULONG fields = 0;
        for (List &list : lists) {
            ULONG count = 0;
            const NTSTATUS counted = list.Collection->GetElementCount(0, &count);
            if (!NT_SUCCESS(counted)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to parse composition telemetry CC: %!STATUS!", counted);
            } else if (count != 0) {
                ids[fields] = list.FieldId;
                values[fields] = &list.Collection;
                ++fields;
            }
        }
        status = FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_ID_COMPOSITION_TELEMETRY, bus, ids[0], values[0],
                                           ids[1], values[1], ids[2], values[2], ids[3], values[3], 0);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw telemetry event %!STATUS!", status);
        }
    }
    for (List &list : lists) {
        ReleaseInterface(list.Collection);
    }
    return status;
}

} // namespace

NTSTATUS HandleCompositionCommand(CompositionCore *core, std::atomic<UCHAR> *countersCreated, IEventBus *bus,
                                  IEvent *event)
{
    ULONG type = 0;
    if (!ReadU32Field(event, BFIELD_COMMAND_TYPE, &type)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Required field not found.");
        return STATUS_FIELD_DATA_NOT_FOUND;
    }
    switch (type) {
    case COMPOSITION_COMMAND_REPORT:
        return Report(core, bus);
    case COMPOSITION_COMMAND_ENABLE_TELEMETRY: {
        auto *telemetry = new (std::nothrow) BehaviorTelemetry();
        if (telemetry == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to alloc behavior telemetry object");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // An enabled telemetry keeps its object and counts.
        if (!core->InstallTelemetryIfOff(telemetry)) {
            delete telemetry;
        }
        return STATUS_SUCCESS;
    }
    case COMPOSITION_COMMAND_DISABLE_TELEMETRY:
        delete core->SwapTelemetry(nullptr);
        return STATUS_SUCCESS;
    case COMPOSITION_COMMAND_ENABLE_COUNTERS: {
        if (countersCreated->load() != 0) {
            return STATUS_SUCCESS;
        }
        auto *counters = new (std::nothrow) BehaviorPerfCounters();
        if (counters == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to alloc perf counter behavior object");
            return STATUS_SUCCESS;
        }
        const NTSTATUS status = counters->Create();
        if (!NT_SUCCESS(status)) {
            delete counters;
            return status;
        }
        if (!core->InstallCountersIfOff(counters)) {
            delete counters;
        }
        countersCreated->exchange(1);
        return STATUS_SUCCESS;
    }
    case COMPOSITION_COMMAND_DISABLE_COUNTERS:
        delete core->SwapCounters(nullptr);
        countersCreated->exchange(0);
        return STATUS_SUCCESS;
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid type for composition command %lu.",
                 static_cast<unsigned long>(event->GetEventId()));
        return STATUS_BAD_FIELD_TYPE;
    }
}
