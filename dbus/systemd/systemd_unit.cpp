// The systemd unit model and its events.

#define QV_TRACE_FACILITY 17

#include "dbus/systemd/systemd_unit.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "core/config/event_ids.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

namespace {

constexpr const char *kServiceProperties[] = {
    "Description",
    "Before",
    "OnFailure",
    "OnSuccess",
    "FailureAction",
    "SuccessAction",
    "JobTimeoutAction",
    "StartLimitAction",
    "Type",
    "ExecStart",
    "ExecStartPre",
    "ExecStartPost",
    "ExecCondition",
    "ExecReload",
    "ExecStop",
    "ExecStopPost",
    "RootImage",
    "BindPaths",
    "MountImages",
    "CacheDirectory",
    "LogsDirectory",
    "ConfigurationDirectory",
    "ExecPaths",
    "NoExecPaths",
    "TemporaryFileSystem",
    "Unit",
};
constexpr const char *kTimerProperties[] = {
    "Description",    "Triggers",     "TimersMonotonic", "OnActiveSec",
    "OnBootSec",      "OnStartupSec", "OnUnitActiveSec", "OnUnitInactiveSec",
    "TimersCalendar", "Persistent",   "Following",       "Requires",
    "Before",         "After",        "TriggeredBy",     "RemainAfterElapse",
    "Transient",      "Perpetual",    "FailureAction",   "SuccessAction",
};
static_assert(std::size(kServiceProperties) == 26 && std::size(kTimerProperties) == 20);

// 100-ns intervals since 1601-01-01 UTC.
LONG64 EventTimeNow()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec * 10000000LL + now.tv_nsec / 100 + 116444736000000000LL;
}

ANSI_STRING View(const char *text, size_t length)
{
    ANSI_STRING view;
    view.Length = static_cast<USHORT>(length);
    view.MaximumLength = static_cast<USHORT>(length);
    view.Buffer = const_cast<char *>(text);
    return view;
}

// A referenced copy of the text, cut to what an event field holds.
NTSTATUS MakeText(const char *text, ReferencedAnsiString **out)
{
    size_t length = text == nullptr ? 0 : strlen(text);
    if (length <= kSystemdUnitTextLimit) {
        ANSI_STRING view = View(text == nullptr ? "" : text, length);
        return ReferencedAnsiString::CreateVariant(&view, 0, QV_TAG_DBUS, out);
    }
    size_t cut = kSystemdUnitTextLimit;
    while (cut > 0 && (static_cast<UCHAR>(text[cut]) & 0xC0) == 0x80) {
        --cut; // not inside a UTF-8 sequence
    }
    size_t marker = strlen(kSystemdUnitTextCut);
    NTSTATUS status = ReferencedAnsiString::Create(static_cast<ULONG>(cut + marker), 0, QV_TAG_DBUS, out);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PANSI_STRING string = ReferencedAnsiString::GetString(*out);
    memcpy(string->Buffer, text, cut);
    memcpy(string->Buffer + cut, kSystemdUnitTextCut, marker);
    string->Length = static_cast<USHORT>(cut + marker);
    string->Buffer[cut + marker] = 0;
    return STATUS_SUCCESS;
}

void ReleaseText(ReferencedAnsiString *&text)
{
    if (text != nullptr) {
        ReferencedAnsiString::Release(text);
        text = nullptr;
    }
}

SystemdUnit *AllocateUnit()
{
    void *block = ExAllocatePoolWithTag(0, sizeof(SystemdUnit), QV_TAG_DBUS);
    if (block == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "MakeIntrusivePtr failed for SystemdUnit");
        return nullptr;
    }
    SystemdUnit *unit = static_cast<SystemdUnit *>(block);
    unit->m_PoolTag = QV_TAG_DBUS;
    new (&unit->m_RefCount) std::atomic<LONG>(1);
    unit->m_Id = unit->m_ObjectPath = unit->m_FragmentPath = unit->m_Properties = nullptr;
    unit->m_ActiveState = unit->m_FileState = unit->m_LoadState = nullptr;
    return unit;
}

bool SameText(ReferencedAnsiString *a, ReferencedAnsiString *b)
{
    return RtlEqualString(SystemdUnitText(a), SystemdUnitText(b), FALSE) != FALSE;
}

__attribute__((format(printf, 2, 0))) NTSTATUS FormatV(DbusStringStorage &storage, const char *format, va_list args)
{
    va_list measure;
    va_copy(measure, args);
    int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) {
        return STATUS_UNSUCCESSFUL;
    }
    if (length == 0) {
        return STATUS_SUCCESS;
    }
    char *text = static_cast<char *>(ExAllocatePoolWithTag(0, static_cast<size_t>(length) + 1, QV_TAG_DBUS));
    if (text == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    int written = vsnprintf(text, static_cast<size_t>(length) + 1, format, args);
    NTSTATUS status = written != length ? STATUS_UNSUCCESSFUL : storage.Append(text, static_cast<ULONG64>(length));
    ExFreePoolWithTag(text, QV_TAG_DBUS);
    return status;
}

const DbusValue *VariantInner(const DbusValue *value) { return static_cast<const DbusVariant *>(value)->m_Value; }

// Sorts an array of strings in place by byte order, so that a reordering
// by systemd renders the same text.
void SortStrings(const DbusValue *inner)
{
    if (inner == nullptr || inner->GetTypeCode() != 'a') {
        return;
    }
    DbusArray *array = const_cast<DbusArray *>(static_cast<const DbusArray *>(inner));
    if (array->IsPacked() || array->m_Elements.Count() < 2) {
        return;
    }
    for (DbusValue *element : array->m_Elements) {
        if (element == nullptr || element->GetTypeCode() != 's') {
            return;
        }
    }
    std::sort(array->m_Elements.begin(), array->m_Elements.end(), [](const DbusValue *a, const DbusValue *b) {
        return strcmp(static_cast<const DbusString *>(a)->Text().CStr(),
                      static_cast<const DbusString *>(b)->Text().CStr()) < 0;
    });
}

bool IsSelected(const SystemdUnitKind *kind, const char *key)
{
    for (ULONG i = 0; i < kind->m_PropertyCount; ++i) {
        if (strcmp(kind->m_Properties[i], key) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

const SystemdUnitKind kSystemdUnitKinds[2] = {
    {0, "service", EVENT_SYSTEMD_SERVICE_UNIT_BASELINE, EVENT_SYSTEMD_SERVICE_UNIT_CREATED,
     EVENT_SYSTEMD_SERVICE_UNIT_DELETED, EVENT_SYSTEMD_SERVICE_UNIT_MODIFIED, 26, kServiceProperties},
    {1, "timer", EVENT_SYSTEMD_TIMER_UNIT_BASELINE, EVENT_SYSTEMD_TIMER_UNIT_CREATED, EVENT_SYSTEMD_TIMER_UNIT_DELETED,
     EVENT_SYSTEMD_TIMER_UNIT_MODIFIED, 20, kTimerProperties},
};

PCANSI_STRING SystemdUnitText(ReferencedAnsiString *text)
{
    static const ANSI_STRING kEmpty = {0, 1, const_cast<char *>("")};
    return text == nullptr ? &kEmpty : ReferencedAnsiString::GetString(text);
}

void SystemdUnit::Release()
{
    if (m_RefCount.fetch_sub(1) != 1) {
        return;
    }
    for (ReferencedAnsiString **text :
         {&m_Id, &m_ObjectPath, &m_FragmentPath, &m_Properties, &m_ActiveState, &m_FileState, &m_LoadState}) {
        ReleaseText(*text);
    }
    ULONG tag = m_PoolTag;
    m_RefCount.~atomic();
    ExFreePoolWithTag(this, tag);
}

const SystemdUnitKind *FindSystemdUnitKind(const char *text)
{
    if (text == nullptr) {
        return nullptr;
    }
    size_t length = strlen(text);
    for (const SystemdUnitKind &kind : kSystemdUnitKinds) {
        size_t suffix = strlen(kind.m_Suffix);
        if (suffix < length && strcmp(text + length - suffix, kind.m_Suffix) == 0) {
            return &kind;
        }
    }
    return nullptr;
}

SystemdUnit *CreateSystemdUnit(const char *id, const char *objectPath, const char *fragmentPath, const char *properties,
                               const char *activeState, const char *fileState, const char *loadState)
{
    SystemdUnit *unit = AllocateUnit();
    if (unit == nullptr) {
        return nullptr;
    }
    struct Slot {
        const char *m_Name;
        const char *m_Text;
        ReferencedAnsiString **m_Field;
    } slots[] = {
        {"Id", id, &unit->m_Id},
        {"Properties", properties, &unit->m_Properties},
        {"ObjectPath", objectPath, &unit->m_ObjectPath},
        {"FragmentPath", fragmentPath, &unit->m_FragmentPath},
        {"ActiveState", activeState, &unit->m_ActiveState},
        {"FileState", fileState, &unit->m_FileState},
        {"LoadState", loadState, &unit->m_LoadState},
    };
    for (const Slot &slot : slots) {
        NTSTATUS status = MakeText(slot.m_Text, slot.m_Field);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "MakeReferencedPtr failed for %s: %!STATUS!", slot.m_Name, status);
            unit->Release();
            return nullptr;
        }
    }
    return unit;
}

SystemdUnit *CreateSystemdUnitKey(const char *objectPath)
{
    if (objectPath == nullptr) {
        return nullptr;
    }
    SystemdUnit *unit = AllocateUnit();
    if (unit == nullptr) {
        return nullptr;
    }
    NTSTATUS status = MakeText(objectPath, &unit->m_ObjectPath);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "MakeReferencedPtr failed for ObjectPath: %!STATUS!", status);
        unit->Release();
        return nullptr;
    }
    return unit;
}

void SystemdUnitModification::Release()
{
    if (m_RefCount.fetch_sub(1) != 1) {
        return;
    }
    if (m_Unit != nullptr) {
        m_Unit->Release();
    }
    ReleaseText(m_ModifiedFields);
    ULONG tag = m_PoolTag;
    m_RefCount.~atomic();
    ExFreePoolWithTag(this, tag);
}

SystemdUnitModification *CreateSystemdUnitModification(SystemdUnit *unit, const char *changeText)
{
    void *block = ExAllocatePoolWithTag(0, sizeof(SystemdUnitModification), QV_TAG_DBUS);
    if (block == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "MakeIntrusivePtr failed for SystemdUnit");
        return nullptr;
    }
    SystemdUnitModification *modification = static_cast<SystemdUnitModification *>(block);
    modification->m_PoolTag = QV_TAG_DBUS;
    new (&modification->m_RefCount) std::atomic<LONG>(1);
    modification->m_Unit = unit;
    modification->m_ModifiedFields = nullptr;
    unit->AddRef();
    NTSTATUS status = MakeText(changeText, &modification->m_ModifiedFields);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "MakeReferencedPtr failed for m_ModifiedFields: %!STATUS!", status);
        modification->Release();
        return nullptr;
    }
    return modification;
}

NTSTATUS SystemdUnitModificationList::Append(SystemdUnitModification *modification)
{
    NTSTATUS status = m_Items.Append(std::move(modification));
    if (!NT_SUCCESS(status)) {
        modification->Release();
    }
    return status;
}

void SystemdUnitModificationList::Clear()
{
    for (SystemdUnitModification *item : m_Items) {
        item->Release();
    }
    m_Items.Release();
}

ULONG64 SystemdUnitSet::LowerBound(const SystemdUnit *key) const
{
    ULONG64 low = 0;
    ULONG64 high = m_Units.Count();
    PCANSI_STRING path = SystemdUnitText(key->m_ObjectPath);
    while (low < high) {
        ULONG64 middle = low + (high - low) / 2;
        if (RtlCompareString(SystemdUnitText(m_Units[middle]->m_ObjectPath), path, FALSE) <= 0) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

SystemdUnitFindResult SystemdUnitSet::Find(const SystemdUnit *key) const
{
    ULONG64 position = LowerBound(key);
    if (position > 0 && SameText(m_Units[position - 1]->m_ObjectPath, key->m_ObjectPath)) {
        return {true, position - 1};
    }
    return {false, position};
}

NTSTATUS SystemdUnitSet::Insert(SystemdUnit *unit)
{
    SystemdUnitFindResult found = Find(unit);
    if (found.m_Found) {
        return STATUS_OBJECT_NAME_EXISTS;
    }
    if (m_Units.Count() == ~ULONG64{0}) {
        return STATUS_INTEGER_OVERFLOW;
    }
    SystemdUnit *reference = unit;
    NTSTATUS status = m_Units.Insert(found.m_Index, std::move(reference));
    if (!NT_SUCCESS(status)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    unit->AddRef();
    return STATUS_SUCCESS;
}

void SystemdUnitSet::Remove(const SystemdUnit *key)
{
    SystemdUnitFindResult found = Find(key);
    if (!found.m_Found) {
        return;
    }
    SystemdUnit *unit = m_Units[found.m_Index];
    m_Units.Erase(found.m_Index);
    unit->Release();
}

NTSTATUS SystemdUnitSet::AppendReference(SystemdUnit *unit)
{
    SystemdUnit *reference = unit;
    NTSTATUS status = m_Units.Append(std::move(reference));
    if (NT_SUCCESS(status)) {
        unit->AddRef();
    }
    return status;
}

NTSTATUS SystemdUnitSet::Difference(const SystemdUnitSet &other, SystemdUnitSet &out) const
{
    out.Clear();
    for (SystemdUnit *unit : m_Units) {
        if (other.Find(unit).m_Found) {
            continue;
        }
        NTSTATUS status = out.AppendReference(unit);
        if (!NT_SUCCESS(status)) {
            out.Clear();
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS SystemdUnitSet::FindModified(const SystemdUnitSet &newer, SystemdUnitModificationList &out) const
{
    out.Clear();
    for (SystemdUnit *unit : m_Units) {
        SystemdUnitFindResult found = newer.Find(unit);
        if (!found.m_Found) {
            continue;
        }
        DbusStringStorage text;
        if (!DiffSystemdUnits(unit, newer[found.m_Index], text)) {
            continue;
        }
        SystemdUnitModification *modification = CreateSystemdUnitModification(newer[found.m_Index], text.CStr());
        NTSTATUS status = modification == nullptr ? STATUS_INSUFFICIENT_RESOURCES : out.Append(modification);
        if (!NT_SUCCESS(status)) {
            out.Clear();
            return status;
        }
    }
    return STATUS_SUCCESS;
}

void SystemdUnitSet::Clear()
{
    for (SystemdUnit *unit : m_Units) {
        unit->Release();
    }
    m_Units.Release();
}

void SystemdUnitSet::Swap(SystemdUnitSet &other)
{
    UnitArray mine;
    static_cast<DbusVector<SystemdUnit *> &>(mine) = std::move(m_Units);
    static_cast<DbusVector<SystemdUnit *> &>(m_Units) = std::move(other.m_Units);
    static_cast<DbusVector<SystemdUnit *> &>(other.m_Units) = std::move(mine);
}

NTSTATUS SystemdTextBuilder::AppendFormat(DbusStringStorage &storage, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    NTSTATUS status = FormatV(storage, format, args);
    va_end(args);
    return status;
}

NTSTATUS ExtractSystemdUnit(const char *objectPath, const SystemdUnitKind *kind, const DbusArray &properties,
                            SystemdUnit **unit)
{
    DbusStringStorage text;
    NTSTATUS status = text.AppendCStr("{ ");
    const char *fields[5] = {"", "", "", "", ""};
    static constexpr const char *kFieldKeys[5] = {"Id", "FragmentPath", "ActiveState", "UnitFileState", "LoadState"};
    bool first = true;
    for (ULONG64 i = 0; NT_SUCCESS(status) && i < properties.m_Elements.Count(); ++i) {
        const DbusValue *element = properties.m_Elements[i];
        if (element == nullptr || element->GetTypeCode() != 'e') {
            QV_TRACE(TRACE_LEVEL_ERROR, "Received unexpected property entry from systemd");
            status = STATUS_INVALID_FRAME_LENGTH;
            break;
        }
        const DbusDictEntry *entry = static_cast<const DbusDictEntry *>(element);
        if (entry->m_Key == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Missing key in property entry for systemd object");
            status = STATUS_INVALID_FRAME_LENGTH;
            break;
        }
        if (entry->m_Key->GetTypeCode() != 's') {
            QV_TRACE(TRACE_LEVEL_ERROR, "Received unexpected property key from systemd");
            status = STATUS_INVALID_FRAME_LENGTH;
            break;
        }
        if (entry->m_Value == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Missing value in property entry for systemd object");
            status = STATUS_INVALID_FRAME_LENGTH;
            break;
        }
        const char *key = static_cast<const DbusString *>(entry->m_Key)->Text().CStr();
        int slot = -1;
        for (int k = 0; k < 5; ++k) {
            if (strcmp(key, kFieldKeys[k]) == 0) {
                slot = k;
            }
        }
        if (slot >= 0) {
            if (entry->m_Value->GetTypeCode() != 'v') {
                QV_TRACE(TRACE_LEVEL_ERROR, "Received unexpected property type from systemd: %s", key);
                status = STATUS_INVALID_FRAME_LENGTH;
                break;
            }
            const DbusValue *inner = VariantInner(entry->m_Value);
            if (inner == nullptr || inner->GetTypeCode() != 's') {
                QV_TRACE(TRACE_LEVEL_ERROR, "Received unexpected property value from systemd: %s", key);
                status = STATUS_INVALID_FRAME_LENGTH;
                break;
            }
            fields[slot] = static_cast<const DbusString *>(inner)->Text().CStr();
            continue;
        }
        if (!IsSelected(kind, key)) {
            continue;
        }
        if (entry->m_Value->GetTypeCode() != 'v') {
            QV_TRACE(TRACE_LEVEL_ERROR, "Received unexpected property value from systemd: %s", key);
            status = STATUS_INVALID_FRAME_LENGTH;
            break;
        }
        const DbusValue *inner = VariantInner(entry->m_Value);
        SortStrings(inner);
        if (!first) {
            status = text.AppendCStr(", ");
        }
        first = false;
        if (NT_SUCCESS(status)) {
            status = SystemdTextBuilder::AppendFormat(text, "\"%s\": ", key);
        }
        if (NT_SUCCESS(status)) {
            status = inner == nullptr ? text.AppendCStr("null") : inner->ToText(text);
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to extract properties for unit");
        return status;
    }
    status = text.AppendCStr(" }");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (fields[0][0] == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to extract name for unit");
        return STATUS_UNSUCCESSFUL;
    }
    SystemdUnit *built =
        CreateSystemdUnit(fields[0], objectPath, fields[1], text.CStr(), fields[2], fields[3], fields[4]);
    if (built == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create instance for unit: %s", fields[0]);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (*unit != nullptr) {
        (*unit)->Release();
    }
    *unit = built;
    return STATUS_SUCCESS;
}

bool DiffSystemdUnits(const SystemdUnit *previous, const SystemdUnit *next, DbusStringStorage &text)
{
    if (!SameText(previous->m_ObjectPath, next->m_ObjectPath)) {
        return false;
    }
    struct Field {
        const char *m_Name;
        ReferencedAnsiString *m_Previous;
        ReferencedAnsiString *m_Next;
    } fields[] = {
        {"Properties", previous->m_Properties, next->m_Properties},
        {"ActiveState", previous->m_ActiveState, next->m_ActiveState},
        {"LoadState", previous->m_LoadState, next->m_LoadState},
        {"FileState", previous->m_FileState, next->m_FileState},
    };
    NTSTATUS status = text.AppendCStr("[ ");
    bool changed = false;
    for (const Field &field : fields) {
        if (!NT_SUCCESS(status)) {
            return false;
        }
        if (SameText(field.m_Previous, field.m_Next)) {
            continue;
        }
        if (changed) {
            status = text.AppendCStr(", ");
        }
        changed = true;
        if (NT_SUCCESS(status)) {
            status = SystemdTextBuilder::AppendFormat(text, "{\"%s\": {\"prev\": \"%s\", \"new\": \"%s\"}}",
                                                      field.m_Name, SystemdUnitText(field.m_Previous)->Buffer,
                                                      SystemdUnitText(field.m_Next)->Buffer);
        }
    }
    if (NT_SUCCESS(status)) {
        status = text.AppendCStr(" ]");
    }
    return NT_SUCCESS(status) && changed;
}

namespace {

struct WideTexts {
    UNICODE_STRING m_Strings[7] = {};
    ULONG m_Count = 0;
    ~WideTexts()
    {
        for (ULONG i = 0; i < m_Count; ++i) {
            RtlFreeUnicodeString(&m_Strings[i]);
        }
    }
};

NTSTATUS ThrowUnitEvent(IThrowEvent *thrower, ULONG eventId, const SystemdUnit *unit,
                        const SystemdUnitModification *modification)
{
    struct Source {
        const char *m_Name;
        ReferencedAnsiString *m_Text;
    } sources[] = {
        {"name", unit->m_Id},
        {"properties", unit->m_Properties},
        {"path", unit->m_FragmentPath},
        {"active state", unit->m_ActiveState},
        {"file state", unit->m_FileState},
        {"load state", unit->m_LoadState},
        {"changedProperties", modification != nullptr ? modification->m_ModifiedFields : nullptr},
    };
    ULONG count = modification != nullptr ? 7 : 6;
    WideTexts wide;
    for (ULONG i = 0; i < count; ++i) {
        NTSTATUS status = RtlAnsiStringToUnicodeString(&wide.m_Strings[i], SystemdUnitText(sources[i].m_Text), TRUE);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert %s from ANSI string to UTF16: %!STATUS!", sources[i].m_Name,
                     status);
            return status;
        }
        wide.m_Count = i + 1;
    }
    if (thrower == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed PopulateAndThrowEvent: %!STATUS!", STATUS_EVENT_BUS_NOT_ACTIVE);
        return STATUS_EVENT_BUS_NOT_ACTIVE;
    }
    LONG64 now = EventTimeNow();
    const THROW_EVENT_FIELD fields[] = {
        {FIELD_CONTEXT_TIME_STAMP, &now},
        {FIELD_SYSTEMD_UNIT_ID, &wide.m_Strings[0]},
        {FIELD_SYSTEMD_UNIT_FRAGMENT_PATH, &wide.m_Strings[2]},
        {FIELD_SYSTEMD_UNIT_PROPERTIES, &wide.m_Strings[1]},
        {FIELD_SYSTEMD_UNIT_ACTIVE_STATE, &wide.m_Strings[3]},
        {FIELD_SYSTEMD_UNIT_FILE_STATE, &wide.m_Strings[4]},
        {FIELD_SYSTEMD_UNIT_LOAD_STATE, &wide.m_Strings[5]},
        {FIELD_SYSTEMD_UNIT_MODIFIED_FIELDS, modification != nullptr ? &wide.m_Strings[6] : nullptr},
    };
    THROW_EVENT_FIELD_LIST list{fields, modification != nullptr ? 8u : 7u};
    NTSTATUS status = thrower->PopulateAndThrowEvent(THROW_EVENT_NOW, eventId, &list);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed PopulateAndThrowEventToActiveBus: %!STATUS!", status);
    }
    return status;
}

} // namespace

NTSTATUS ThrowSystemdUnitCreatedDeletedEvent(IThrowEvent *thrower, ULONG eventId, const SystemdUnit *unit)
{
    return ThrowUnitEvent(thrower, eventId, unit, nullptr);
}

NTSTATUS ThrowSystemdUnitModifiedEvent(IThrowEvent *thrower, bool monitoring, ULONG eventId,
                                       const SystemdUnitModification *modification)
{
    if (!monitoring) {
        return STATUS_UNSUCCESSFUL;
    }
    return ThrowUnitEvent(thrower, eventId, modification->m_Unit, modification);
}
