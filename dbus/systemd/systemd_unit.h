#pragma once
// The systemd unit model: a unit's record built from its D-Bus property
// dictionary, the table of monitored kinds, the sorted set of units with its
// set operations, the change text of two records and the unit events.

#include <atomic>

#include "core/throw_event.h"
#include "dbus/dbus_value.h"
#include "runtime/base/referenced.h"

// A unit text longer than an event's UTF-16 field can hold is cut (at a
// character boundary) and ends in this marker.
inline constexpr ULONG kSystemdUnitTextLimit = 32000;
inline constexpr const char *kSystemdUnitTextCut = " [truncated]";

struct SystemdUnit {
    ULONG m_PoolTag;
    std::atomic<LONG> m_RefCount;
    ReferencedAnsiString *m_Id;
    ReferencedAnsiString *m_ObjectPath;
    ReferencedAnsiString *m_FragmentPath;
    ReferencedAnsiString *m_Properties;
    ReferencedAnsiString *m_ActiveState;
    ReferencedAnsiString *m_FileState;
    ReferencedAnsiString *m_LoadState;

    void AddRef() { m_RefCount.fetch_add(1); }
    void Release();
};

// Texts of a unit; an absent one reads as empty.
PCANSI_STRING SystemdUnitText(ReferencedAnsiString *text);

struct SystemdUnitKind {
    ULONG m_Row;
    const char *m_Suffix;
    ULONG m_BaselineEvent;
    ULONG m_CreatedEvent;
    ULONG m_DeletedEvent;
    ULONG m_ModifiedEvent;
    ULONG m_PropertyCount;
    const char *const *m_Properties;
};

extern const SystemdUnitKind kSystemdUnitKinds[2];

// The row whose suffix ends the text (a unit name, or an object path whose
// dot is escaped as "_2e"), or null.
const SystemdUnitKind *FindSystemdUnitKind(const char *text);

SystemdUnit *CreateSystemdUnit(const char *id, const char *objectPath, const char *fragmentPath, const char *properties,
                               const char *activeState, const char *fileState, const char *loadState);
SystemdUnit *CreateSystemdUnitKey(const char *objectPath);

struct SystemdUnitModification {
    ULONG m_PoolTag;
    std::atomic<LONG> m_RefCount;
    SystemdUnit *m_Unit;
    ReferencedAnsiString *m_ModifiedFields;

    void AddRef() { m_RefCount.fetch_add(1); }
    void Release();
};

SystemdUnitModification *CreateSystemdUnitModification(SystemdUnit *unit, const char *changeText);

class SystemdUnitModificationList {
public:
    SystemdUnitModificationList() = default;
    SystemdUnitModificationList(const SystemdUnitModificationList &) = delete;
    SystemdUnitModificationList &operator=(const SystemdUnitModificationList &) = delete;
    ~SystemdUnitModificationList() { Clear(); }
    ULONG64 Count() const { return m_Items.Count(); }
    SystemdUnitModification *operator[](ULONG64 i) const { return m_Items[i]; }
    // Takes over the caller's reference (released on failure).
    NTSTATUS Append(SystemdUnitModification *modification);
    void Clear();

private:
    DbusVector<SystemdUnitModification *> m_Items;
};

struct SystemdUnitFindResult {
    bool m_Found;
    ULONG64 m_Index;
};

// Units sorted by ObjectPath (byte order, case-sensitive), each path once;
// the set holds one reference per unit.
class SystemdUnitSet {
public:
    SystemdUnitSet() = default;
    SystemdUnitSet(const SystemdUnitSet &) = delete;
    SystemdUnitSet &operator=(const SystemdUnitSet &) = delete;
    ~SystemdUnitSet() { Clear(); }

    ULONG64 Count() const { return m_Units.Count(); }
    ULONG64 Capacity() const { return m_Units.Capacity(); }
    SystemdUnit *operator[](ULONG64 i) const { return m_Units[i]; }

    ULONG64 LowerBound(const SystemdUnit *key) const;
    SystemdUnitFindResult Find(const SystemdUnit *key) const;
    // STATUS_OBJECT_NAME_EXISTS (nothing changed) when the path is present.
    NTSTATUS Insert(SystemdUnit *unit);
    void Remove(const SystemdUnit *key);
    // out = the units of this set whose path other lacks.
    NTSTATUS Difference(const SystemdUnitSet &other, SystemdUnitSet &out) const;
    NTSTATUS FindModified(const SystemdUnitSet &newer, SystemdUnitModificationList &out) const;
    void Clear();
    void Swap(SystemdUnitSet &other);

private:
    class UnitArray : public DbusVector<SystemdUnit *> {
    public:
        void Erase(ULONG64 index)
        {
            for (ULONG64 i = index; i + 1 < m_Count; ++i) {
                m_Elements[i] = m_Elements[i + 1];
            }
            --m_Count;
        }
    };
    NTSTATUS AppendReference(SystemdUnit *unit);
    UnitArray m_Units;
};

// Formatted appends of the unit texts: the length is measured, the storage
// grows to it and the text is written; nothing is appended on failure.
struct SystemdTextBuilder {
    // The sensor's texts take one or three "%s" arguments.
    __attribute__((format(printf, 2, 3))) static NTSTATUS AppendFormat(DbusStringStorage &storage, const char *format,
                                                                       ...);
};

// The unit of a Properties GetAll answer (an array of dict entries from
// strings to variants); *unit is replaced on success.
NTSTATUS ExtractSystemdUnit(const char *objectPath, const SystemdUnitKind *kind, const DbusArray &properties,
                            SystemdUnit **unit);

// Whether the units differ in Properties, ActiveState, LoadState or
// FileState; text receives the change text.
bool DiffSystemdUnits(const SystemdUnit *previous, const SystemdUnit *next, DbusStringStorage &text);

NTSTATUS ThrowSystemdUnitCreatedDeletedEvent(IThrowEvent *thrower, ULONG eventId, const SystemdUnit *unit);
NTSTATUS ThrowSystemdUnitModifiedEvent(IThrowEvent *thrower, bool monitoring, ULONG eventId,
                                       const SystemdUnitModification *modification);
