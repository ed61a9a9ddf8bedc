#include "bpf/uprobes/uprobe_telemetry.h"

#include <cstring>

#include "bpf/uprobes/uprobe_registry.h"
#include "core/event_bus.h"
#include "runtime/base/referenced.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"

namespace {

const char *const kFeatureNames[UPROBE_FEATURE_COUNT] = {
    "cdp_golang_tls", "cdp_openssl", "env_variable", "php_visibility", "php_visibility_compile", "php_visibility_exec",
    "php_visibility_extended",
};

const char *const kStatNames[UPROBE_STATS_COUNT] = {
    "UPROBE_HOST_NS_ATTACH_COUNT",
    "UPROBE_MOUNT_NS_ATTACH_COUNT",
    "UPROBE_DETACH_WITH_NO_MAP_ENTRIES_COUNT",
    "UPROBE_DETACH_SKIP_LOWER_SEQNO_COUNT",
    "UPROBE_DETACH_FAIL_COUNT",
    "UPROBE_ACTIVE_COUNT",
    "UPROBE_UNIQUE_INODE_ATTACH_COUNT",
    "UPROBE_UNTRACKED_MOUNT_NS_SKIP_ATTACH_COUNT",
    "UPROBE_ATTACH_FAIL_COUNT",
    "UPROBE_VALIDATE_NS_NOT_EXIST_COUNT",
    "UPROBE_VALIDATE_NS_PID_REUSED_COUNT",
    "UPROBE_INODE_EXCLUDED_COUNT",
    "UPROBE_INODE_EXCLUDED_ALL_FEATURES_DISABLED_COUNT",
    "UPROBE_SCAN_ATTACHED_INODES_COUNT",
    "UPROBE_ATTACHED_WITH_OLD_CTIME",
    "UPROBE_UNLOAD_PROGRAM_FAIL_COUNT",
    "UPROBE_LOAD_PROGRAM_FAIL_COUNT",
    "UPROBE_PROGRAM_OFFSET_CACHE_HIT",
    "UPROBE_PROGRAM_OFFSET_CACHE_MISS",
};

const char *const kNamespaceNames[2 * UPROBE_FEATURE_COUNT] = {
    "cdp_golang_tls_host_ns_count",          "cdp_openssl_host_ns_count",
    "env_variable_host_ns_count",            "php_visibility_host_ns_count",
    "php_visibility_compile_host_ns_count",  "php_visibility_exec_host_ns_count",
    "php_visibility_extended_host_ns_count", "cdp_golang_tls_mount_ns_count",
    "cdp_openssl_mount_ns_count",            "env_variable_mount_ns_count",
    "php_visibility_mount_ns_count",         "php_visibility_compile_mount_ns_count",
    "php_visibility_exec_mount_ns_count",    "php_visibility_extended_mount_ns_count",
};

// The failure kind of "Global attach failures".
const char *FailureKind(NTSTATUS status)
{
    switch (status) {
    case STATUS_ACCESS_DENIED:
        return "access_denied";
    case STATUS_FILE_INVALID:
        return "invalid_file";
    case STATUS_TOO_MANY_OPENED_FILES:
        return "too_many_open_files";
    case STATUS_INVALID_PARAMETER:
        return "invalid_parameter";
    case STATUS_REVISION_MISMATCH:
        return "file_mismatch_after_attach";
    default:
        return "general_error";
    }
}

// A referenced UTF-16 copy of 8-bit text.
NTSTATUS MakeName(const char *text, ReferencedUnicodeString **name)
{
    WCHAR wide[80] = {};
    size_t length = strlen(text);
    if (length >= sizeof(wide) / sizeof(wide[0])) {
        length = sizeof(wide) / sizeof(wide[0]) - 1;
    }
    for (size_t i = 0; i < length; ++i) {
        wide[i] = static_cast<WCHAR>(static_cast<unsigned char>(text[i]));
    }
    UNICODE_STRING string;
    RtlInitUnicodeString(&string, wide);
    return ReferencedUnicodeString::CreateVariant(&string, NonPagedPool, QV_TAG_UPROBE_TELEMETRY, name);
}

void LogNamedArrayFailure(ULONG array, NTSTATUS status)
{
    switch (array) {
    case UprobeArrayFeatureBlocked:
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize feature blocked array: %!STATUS!", status);
        break;
    case UprobeArrayAttachSuccess:
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize uprobe attach success array: %!STATUS!", status);
        break;
    case UprobeArraySymbolNotFound:
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize 'attach fail with symbol not found' array: %!STATUS!", status);
        break;
    case UprobeArrayFileNotFound:
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize 'attach fail with file not found' array: %!STATUS!", status);
        break;
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize global uprobe attach errors: %!STATUS!", status);
        break;
    }
}

// The bus's controller of this path, in the generation the bus publishes
// under.
NTSTATUS FindEventBusController(IObject *eventBus, PCUNICODE_STRING path, ITelemetryController **controller)
{
    void *view = nullptr;
    NTSTATUS status = eventBus->QueryInterface(IID_IEventBusTelemetry, &view);
    if (!NT_SUCCESS(status) || view == nullptr) {
        if (NT_SUCCESS(status)) {
            status = STATUS_NOINTERFACE;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get IEventBusTelemetry interface: %!STATUS!", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to find the generation of the event bus: %!STATUS!", status);
        return status;
    }
    auto *telemetry = static_cast<IEventBusTelemetry *>(view);
    const ULONG generation = telemetry->GetTelemetryGeneration();
    telemetry->Release();
    ITelemetryServices *services = QvTelemetryServices();
    if (services == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    return services->FindTelemetryControllerByGeneration(generation, path, controller);
}

} // namespace

const char *UprobeFeatureName(ULONG feature) { return feature < UPROBE_FEATURE_COUNT ? kFeatureNames[feature] : ""; }

NTSTATUS UprobeTelemetry::CreateArray(PCWSTR name, ULONG columns, UCHAR kind, ITelemetryCounterArray **array)
{
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, name);
    NTSTATUS status = QvCreateCounterArrayByUnicodeString(kind, QV_TAG_UPROBE_TELEMETRY, &text, 1, columns, array);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize telemetry CounterArray for: %wZ: %!STATUS!", &text, status);
        return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS UprobeTelemetry::CreateFixed(PCWSTR name, const char *const *names, ULONG count,
                                      ITelemetryCounterArray **array)
{
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, name);
    NTSTATUS status =
        QvCreateCounterArrayByUnicodeString(COUNTER_ARRAY_FIXED, QV_TAG_UPROBE_TELEMETRY, &text, 1, count, array);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create %wZ array: %!STATUS!", &text, status);
        return status;
    }
    for (ULONG i = 0; i < count; ++i) {
        ReferencedUnicodeString *key = nullptr;
        status = MakeName(names[i], &key);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create referenced string for %wZ: %!STATUS!", &text, status);
            break;
        }
        const ReferencedValue value = ReferencedValueString(key);
        ULONG index = 0;
        status = (*array)->AddCounter(&value, &index);
        ReferencedUnicodeString::Release(key);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "AddCounter failed: %!STATUS!", status);
            break;
        }
    }
    if (!NT_SUCCESS(status)) {
        (*array)->Release();
        *array = nullptr;
    }
    return status;
}

NTSTATUS UprobeTelemetry::Initialize()
{
    if (m_Controller != nullptr) {
        return STATUS_INTERNAL_ERROR;
    }
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"Uprobe");
    NTSTATUS status = QvMakeTelemetryController(&name, &m_Controller);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to make global telemetry controller: %!STATUS!", status);
        return status;
    }
    struct {
        PCWSTR Name;
        ULONG Columns;
    } const named[] = {
        {u"Feature blocked to prevent kernel bug", UPROBE_FEATURE_COUNT},
        {u"Attach success", UPROBE_PROGRAM_COUNT},
        {u"Attach fail with symbol not found", UPROBE_PROGRAM_COUNT},
        {u"Attach fail with file not found", UPROBE_PROGRAM_COUNT},
        {u"Global attach failures", 6},
    };
    for (ULONG i = 0; i < std::size(named) && NT_SUCCESS(status); ++i) {
        status = CreateArray(named[i].Name, named[i].Columns, COUNTER_ARRAY_GROWABLE, &m_Arrays[i]);
        if (NT_SUCCESS(status)) {
            status = m_Controller->Publish(m_Arrays[i]);
            if (!NT_SUCCESS(status)) {
                UNICODE_STRING text;
                RtlInitUnicodeString(&text, named[i].Name);
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to publish telemetry counter array for: %wZ: %!STATUS!", &text,
                         status);
            }
        }
        if (!NT_SUCCESS(status)) {
            LogNamedArrayFailure(i, status);
        }
    }
    if (NT_SUCCESS(status)) {
        status = CreateFixed(u"Global Stats", kStatNames, UPROBE_STATS_COUNT, &m_Arrays[UprobeArrayGlobalStats]);
        if (NT_SUCCESS(status)) {
            status = m_Controller->Publish(m_Arrays[UprobeArrayGlobalStats]);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to publish counter array: %!STATUS!", status);
            }
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize global status array: %!STATUS!", status);
        }
    }
    if (NT_SUCCESS(status)) {
        status = CreateFixed(u"Active Host and Mount Namespace Attach", kNamespaceNames, 2 * UPROBE_FEATURE_COUNT,
                             &m_Arrays[UprobeArrayNamespaceAttach]);
        if (NT_SUCCESS(status)) {
            status = m_Controller->Publish(m_Arrays[UprobeArrayNamespaceAttach]);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to publish counter array: %!STATUS!", status);
            }
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize per feature namespace attach count: %!STATUS!", status);
        }
    }
    if (!NT_SUCCESS(status)) {
        Dispose();
    }
    return status;
}

void UprobeTelemetry::Dispose()
{
    if (m_Controller != nullptr) {
        m_Controller->Deactivate();
    }
    for (ITelemetryCounterArray *&array : m_Arrays) {
        if (array != nullptr) {
            array->Release();
            array = nullptr;
        }
    }
    if (m_Controller != nullptr) {
        m_Controller->Release();
        m_Controller = nullptr;
    }
}

void UprobeTelemetry::AddStat(ULONG index, LONG64 delta)
{
    ITelemetryCounterArray *array = m_Arrays[UprobeArrayGlobalStats];
    if (index >= UPROBE_STATS_COUNT || array == nullptr || !NT_SUCCESS(array->Add(index, delta))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to update stats counter array for uprobe, id: %u", index);
    }
}

void UprobeTelemetry::SetStat(ULONG index, LONG64 value)
{
    ITelemetryCounterArray *array = m_Arrays[UprobeArrayGlobalStats];
    if (index >= UPROBE_STATS_COUNT || array == nullptr || !NT_SUCCESS(array->Set(index, value))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to update stats counter array for uprobe, id: %u", index);
    }
}

void UprobeTelemetry::UpdateFeatureAttachCount(ULONG feature, LONG64 delta, bool mountNs, ULONG totalActive)
{
    const ULONG index = mountNs ? feature + UPROBE_FEATURE_COUNT : feature;
    ITelemetryCounterArray *array = m_Arrays[UprobeArrayNamespaceAttach];
    if (index >= 2 * UPROBE_FEATURE_COUNT || array == nullptr || !NT_SUCCESS(array->Add(index, delta))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to update feature stats counter array for uprobe feature %u, IsMountNs = %u",
                 feature, mountNs ? 1u : 0u);
    }
    SetStat(UPROBE_ACTIVE_COUNT, totalActive);
    AddStat(mountNs ? UPROBE_MOUNT_NS_ATTACH_COUNT : UPROBE_HOST_NS_ATTACH_COUNT, delta);
}

NTSTATUS UprobeTelemetry::AddToNamed(ITelemetryCounterArray *array, const char *name, LONG64 value, bool set)
{
    if (array == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    ReferencedUnicodeString *key = nullptr;
    NTSTATUS status = MakeName(name, &key);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error creating unicode string for counter: %!STATUS!.", status);
        return status;
    }
    const ReferencedValue context = ReferencedValueString(key);
    ULONG index = 0;
    status = array->AddCounter(&context, &index);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error adding counter: %!STATUS!.", status);
    } else {
        status = set ? array->Set(index, value) : array->Add(index, value);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to update uprobe stat '%wZ': %!STATUS!", ReferencedUnicodeString::GetString(key), status);
    }
    ReferencedUnicodeString::Release(key);
    return status;
}

void UprobeTelemetry::RecordAttachResult(ULONG programIndex, NTSTATUS status)
{
    const char *name = programIndex < UPROBE_PROGRAM_COUNT ? UprobeProgramName(programIndex) : "";
    if (NT_SUCCESS(status)) {
        (void)AddToNamed(m_Arrays[UprobeArrayAttachSuccess], name, 1, false);
    } else if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        (void)AddToNamed(m_Arrays[UprobeArraySymbolNotFound], name, 1, false);
    } else if (status == STATUS_NOT_FOUND) {
        (void)AddToNamed(m_Arrays[UprobeArrayFileNotFound], name, 1, false);
    } else {
        (void)AddToNamed(m_Arrays[UprobeArrayGlobalFailures], FailureKind(status), 1, false);
    }
}

void UprobeTelemetry::MarkFeatureBlocked(ULONG feature)
{
    (void)AddToNamed(m_Arrays[UprobeArrayFeatureBlocked], UprobeFeatureName(feature), 1, true);
}

void UprobeTelemetry::AttachToEventBus(IObject *eventBus)
{
    if (m_Controller == nullptr || eventBus == nullptr) {
        return;
    }
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, u"QVT/EventBus/");
    ITelemetryController *found = nullptr;
    NTSTATUS status = FindEventBusController(eventBus, &path, &found);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to Find EventBus Telemetry Controller: %!STATUS!", status);
        return;
    }
    status = found->AttachChild(m_Controller);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to attach to EventBus telemetry: %!STATUS!", status);
    }
    found->Release();
}

LONG64 UprobeTelemetry::GetStat(ULONG index) const
{
    LONG64 value = 0;
    ITelemetryCounterArray *array = m_Arrays[UprobeArrayGlobalStats];
    return array != nullptr && NT_SUCCESS(array->GetCounter(index, &value, nullptr)) ? value : 0;
}

LONG64 UprobeTelemetry::GetNamespaceAttach(ULONG index) const
{
    LONG64 value = 0;
    ITelemetryCounterArray *array = m_Arrays[UprobeArrayNamespaceAttach];
    return array != nullptr && NT_SUCCESS(array->GetCounter(index, &value, nullptr)) ? value : 0;
}

LONG64 UprobeTelemetry::GetNamed(UprobeTelemetryArray which, const char *name) const
{
    ITelemetryCounterArray *array = which < UprobeArrayCount ? m_Arrays[which] : nullptr;
    ReferencedUnicodeString *key = nullptr;
    if (array == nullptr || !NT_SUCCESS(MakeName(name, &key))) {
        return 0;
    }
    // An existing name gives its index; a new one a counter at 0.
    const ReferencedValue context = ReferencedValueString(key);
    ULONG index = 0;
    LONG64 value = 0;
    if (!NT_SUCCESS(array->AddCounter(&context, &index)) || !NT_SUCCESS(array->GetCounter(index, &value, nullptr))) {
        value = 0;
    }
    ReferencedUnicodeString::Release(key);
    return value;
}
