// Process-attribute and exclusion checks: the situational model's
// single-row query for ProcessAttributes and RootExclusionProcessId, the
// path exclusion check and the SHELL_FORK_ONLY handler.

#include "bpf/events/process_exclusion.h"

#include <cstring>

#include "bpf/events/bpf_sensor.h"
#include "bpf/events/path_exclusion_query.h"
#include "bpf/events/shell_pipeline.h"
#include "bpf/events/sm_query.h"
#include "core/component_manager.h"
#include "core/event_bus.h"
#include "runtime/base/trace.h"

namespace {

constexpr SM_ID kProcessAttributeQuery = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
constexpr SM_ID kProcessAttributeIds[2] = {
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0x9D}}, // ProcessAttributes
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0x9C}}, // RootExclusionProcessId
};
constexpr ULONG kColumnProcessAttributes = 0;
constexpr ULONG kColumnRootExclusionProcessId = 1;
constexpr ULONG64 kExcludedBits = 0x3;
// The parent's UPID in the SHELL_FORK_ONLY payload.
constexpr ULONG kShellForkParentOffset = 8;

} // namespace

// The row's two values are copied out under the record's lock: no result
// set is made for the one value the caller reads.
NTSTATUS BpfProcessExclusion::QueryProcessAttribute(ULONG64 upid, IEventBus *bus, SM_VALUE_COPY *values)
{
    ComponentContext *context = bus->GetContext();
    ISmQuery *query = nullptr;
    NTSTATUS status =
        ComponentContextOps.CreateInstance(context, CLID_SmQuery, IID_ISmQuery, reinterpret_cast<void **>(&query));
    if (!NT_SUCCESS(status) || query == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create QueryEngine: %!STATUS!", status);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    ULONG rows = 0;
    ULONG columns = 0;
    status = query->SimpleQueryValues(&kProcessAttributeQuery, 2, kProcessAttributeIds, &upid, sizeof(upid), values,
                                      &rows, &columns);
    query->Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Query failed with status %!STATUS!", status);
    } else if (rows == 0) {
        status = STATUS_NOT_FOUND;
    } else if (rows > 1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Query shouldn't return multiple rows: %d", static_cast<int>(rows));
        status = STATUS_RECORD_DATA_CORRUPT;
    } else if (columns != 2) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Query returned unexpected number of attributes: %d", static_cast<int>(columns));
        status = STATUS_NOT_FOUND;
    }
    return status;
}

void BpfProcessExclusion::SetPathExclusions(IFilePathExclusionQuery *adopted)
{
    IFilePathExclusionQuery *old = m_PathExclusions;
    m_PathExclusions = adopted;
    if (old != nullptr) {
        old->Release();
    }
}

bool BpfProcessExclusion::ReadAttribute(ULONG64 upid, ULONG column, const char *name, ULONG64 *value)
{
    *value = 0;
    if (!m_ModelAvailable) {
        return false;
    }
    IEventBus *bus = nullptr;
    NTSTATUS status = m_Sensor.GetActiveBus(&bus);
    if (!NT_SUCCESS(status) || bus == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "EventBus doesn't exist: %!STATUS!", status);
        return false;
    }
    // Both columns come with the row; the caller reads one.
    ULONG64 copied[2] = {0, 0};
    SM_VALUE_COPY values[2] = {{&copied[0], sizeof(ULONG64), 0}, {&copied[1], sizeof(ULONG64), 0}};
    status = QueryProcessAttribute(upid, bus, values);
    bus->Release();
    if (!NT_SUCCESS(status)) {
        return false;
    }
    const ULONG length = values[column].Length;
    if (length == 0) {
        status = STATUS_RESOURCE_DATA_NOT_FOUND;
    } else if (length != sizeof(ULONG64)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected length for Attribute: %u", length);
        status = STATUS_ATTRIBUTE_LENGTH_UNEXPECTED;
    } else {
        *value = copied[column];
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get %s attribute for process %lu: %!STATUS!", name,
                 static_cast<unsigned long>(upid), status);
        *value = 0;
        return false;
    }
    return true;
}

bool BpfProcessExclusion::IsProcessExcluded(ULONG64 upid)
{
    ULONG64 attributes = 0;
    return ReadAttribute(upid, kColumnProcessAttributes, "ProcessAttributes", &attributes) &&
           (attributes & kExcludedBits) != 0;
}

ULONG64 BpfProcessExclusion::GetRootExclusionProcessId(ULONG64 upid)
{
    ULONG64 root = 0;
    return ReadAttribute(upid, kColumnRootExclusionProcessId, "RootExclusionProcessId", &root) ? root : 0;
}

ULONG BpfProcessExclusion::CheckPathExclusion(const char *path, ULONG length)
{
    // Without the query's class in the build nothing is excluded by path.
    if (m_PathExclusions == nullptr) {
        return 0;
    }
    bool excluded = false;
    const NTSTATUS status = m_PathExclusions->IsProcessPathExcludedUtf8(path, length, &excluded);
    if (!NT_SUCCESS(status)) {
        // The path is counted, not terminated.
        char shown[256];
        const ULONG kept = length < sizeof(shown) - 1 ? length : static_cast<ULONG>(sizeof(shown) - 1);
        memcpy(shown, path, kept);
        shown[kept] = 0;
        QV_TRACE(TRACE_LEVEL_ERROR, "error %!STATUS! checking if process or file path is excluded: '%s'", status,
                 shown);
        return 0;
    }
    // The answer is read as a flags word (bit 1 the tree, bit 0 the process
    // alone): the process list's yes is bit 0 only.
    return excluded ? 1 : 0;
}

NTSTATUS BpfSensor::HandleShellForkOnly(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 payloadSize,
                                        ULONG)
{
    ULONG64 parent = 0;
    memcpy(&parent, static_cast<const UCHAR *>(payload) + kShellForkParentOffset, sizeof(parent));
    if (sensor->IsProcessExcluded(parent)) {
        return STATUS_SUCCESS;
    }
    return HandleShellForkOnlyPipeline(sensor, payload, payloadSize);
}
