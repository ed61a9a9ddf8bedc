#pragma once
// Template channel files: one fix-up chain from byte 22 over the whole
// file, engine records of versions 1-3, each holding scope records with an
// encoded rule-program configuration, a map from behaviour keys to
// behaviour ids and the ranked trigger events of the scope. The loaded
// object is immutable; its lookups never log.

#include "detect/rules/darozazozu_format.h"
#include "detect/rules/darozazozu_run_caches.h"

inline constexpr ULONG MIGO_TAG_OBJECT = 281;
inline constexpr ULONG MIGO_TAG_FILE = 282;
inline constexpr ULONG MIGO_MIN_FILE_SIZE = 46;
inline constexpr USHORT MIGO_CONTENT_TYPE = 35;
inline constexpr ULONG MIGO_V3_RECORD_SIZE = 108;

#pragma pack(push, 1)

struct MigoScopeConfig {
    ULONG ScopeId;
    ULONG64 Config; // DarozazozuConfig, null: an empty scope
    ULONG64 BbidMap;
    ULONG TriggerEventCount;
    ULONG64 TriggerEvents; // ULONG64 entries
};

struct MigoBbidMap {
    ULONG Count;
    ULONG64 Entries;
};

struct MigoBbidEntry {
    ULONG KeyFirst;
    ULONG64 KeySecond;
    ULONG BehaviorId;
};

// The key of a behaviour of a scope: a kind and a value.
struct MigoBehaviorKey {
    ULONG Kind;
    ULONG64 Value;
};

// The wanted entry value sits at offset 4, as does the found one.
struct MigoTriggerRecord {
    ULONG Reserved;
    ULONG64 Entry;
};

#pragma pack(pop)

static_assert(sizeof(MigoScopeConfig) == 32);
static_assert(sizeof(MigoBbidMap) == 12);
static_assert(sizeof(MigoBbidEntry) == 16);
static_assert(sizeof(MigoBehaviorKey) == 12);

// The event id and rank of a trigger entry.
inline USHORT MigoTriggerEventId(ULONG64 entry) { return static_cast<USHORT>(entry); }
inline ULONG MigoTriggerRank(ULONG64 entry)
{
    const auto low = static_cast<ULONG>(entry);
    return (low & 0x10000) != 0 ? (low >> 17) & 0xFF : (low >> 23) & 0x1F;
}

// The highest template version accepted per template channel, or 0.
ULONG MigoTemplateVersionLimit(ULONG channelId, bool *known);

class MigoConfigObject {
public:
    MigoConfigObject() = default;
    MigoConfigObject(const MigoConfigObject &) = delete;
    MigoConfigObject &operator=(const MigoConfigObject &) = delete;

    virtual const DarozazozuConfig *GetEncodedConfig(ULONG scopeIndex) const;
    virtual ~MigoConfigObject();
    virtual NTSTATUS FindBehavior(const MigoBehaviorKey *key, ULONG scopeIndex, ULONG *behaviorId) const;

    static void operator delete(void *block);

    NTSTATUS LoadChannelFile(const void *bytes, SIZE_T size);

    ULONG ScopeCount() const { return m_ScopeCount; }
    ULONG EngineVersion() const { return m_EngineVersion; }
    const MigoScopeConfig *Scope(ULONG index) const { return index < m_ScopeCount ? &m_Scopes[index] : nullptr; }
    const UCHAR *FileCopy() const { return m_File; }
    // The run caches of every scope's automaton constants, built by the load.
    const DzAutomatonCaches *AutomatonCaches() const { return &m_Caches; }

private:
    NTSTATUS TakeRecord(const UCHAR *record, ULONG scopesAt, const UCHAR *end, ULONG configVersion);

    UCHAR *m_File = nullptr;
    const MigoScopeConfig *m_Scopes = nullptr;
    ULONG m_ScopeCount = 0;
    ULONG m_EngineVersion = 0;
    DzAutomatonCaches m_Caches;
};

// Allocates, loads and hands over a new object; nothing is left on failure.
NTSTATUS LoadMigoChannelFile(const void *bytes, SIZE_T size, MigoConfigObject **object);
// Destroys the object and frees it with its tag.
void ReleaseMigoConfig(MigoConfigObject *object);
NTSTATUS FindTriggerEvent(const MigoConfigObject *object, const MigoTriggerRecord *wanted, ULONG scopeIndex,
                          MigoTriggerRecord *out);
