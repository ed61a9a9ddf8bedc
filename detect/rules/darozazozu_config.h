#pragma once
// A loaded rule-program channel file: a private copy, fixed up in place,
// with the engine configuration chosen for this engine's version and the
// run caches of its automaton constants. The object is immutable once
// handed out; a new file makes a new object.

#include "detect/rules/darozazozu_format.h"
#include "detect/rules/darozazozu_run_caches.h"

class DzFixupSlots;

class DarozazozuConfigObject {
public:
    DarozazozuConfigObject() = default;
    DarozazozuConfigObject(const DarozazozuConfigObject &) = delete;
    DarozazozuConfigObject &operator=(const DarozazozuConfigObject &) = delete;

    virtual const DarozazozuConfig *GetEncodedConfig() const;
    virtual ~DarozazozuConfigObject();
    // Destroys the object and frees it with the tag it was allocated with.
    virtual void ReleaseConfig();
    // 0 and the behaviour id, or 0xC0000225.
    virtual NTSTATUS FindBehavior(const DarozazozuBehaviorKey *key, ULONG *behaviorId) const;
    virtual NTSTATUS FindPublishMapping(ULONG publishId, DarozazozuPublishMapping *mapping) const;

    // Objects live in pool blocks: a delete through the destructor frees
    // the block with its tag.
    static void operator delete(void *block);

    // The load step; replaces an earlier copy held by the object.
    NTSTATUS LoadChannelFile(const void *bytes, SIZE_T size, ULONG engineVersion);
    // Checks, fixes up and validates one engine record of the copy; slots
    // (may be null) learns the fix-up slots of the record's walk and is
    // what the search tables are checked against.
    NTSTATUS CheckEngineConfig(const DarozazozuEngineConfig *record, const UCHAR *copy, const UCHAR *copyEnd,
                               ULONG engineVersion, DzFixupSlots *slots = nullptr);

    const UCHAR *FileCopy() const { return m_File; }
    ULONG ChannelId() const;
    const DarozazozuEngineConfig *ChosenEngineConfig() const { return m_Chosen; }
    // The run caches of the chosen configuration's automaton constants,
    // built by the load; a run's parameters point at them.
    const DzAutomatonCaches *AutomatonCaches() const { return &m_Caches; }

private:
    UCHAR *m_File = nullptr;
    const DarozazozuEngineConfig *m_Chosen = nullptr;
    DzAutomatonCaches m_Caches;
};

// Allocates, loads and hands over a new object; on failure nothing is
// returned and nothing is left allocated.
NTSTATUS LoadDarozazozuChannelFile(const void *bytes, SIZE_T size, ULONG engineVersion,
                                   DarozazozuConfigObject **object);

// One configuration per channel id, replaced whole. No lock of its own: the
// owner serialises Store against readers.
struct DarozazozuConfigList {
    DarozazozuConfigObject **m_Slots = nullptr;
    ULONG m_SlotCount = 0;
    const ULONG *m_ChannelIds = nullptr; // the caller's array; outlives the list
    BOOLEAN m_OwnsConfigs = FALSE;

    NTSTATUS Initialize(ULONG slotCount, const ULONG *channelIds, BOOLEAN ownsConfigs);
    void Store(DarozazozuConfigObject *config);
    DarozazozuConfigObject *GetConfig(ULONG index) const { return m_Slots[index]; }
    ULONG SlotCount() const { return m_SlotCount; }
    void Destroy();
};

class IContextCollection;
// Receives every collection a behaviour publishes, with the caller's
// publish context and the behaviour's publish mapping.
using DarozazozuPublishFunction = NTSTATUS (*)(IContextCollection *collection, void *publishContext,
                                               const DarozazozuPublishMapping *mapping);

struct ComputeEngine {
    void *m_ComponentContext;
    DarozazozuConfigList *m_ConfigList;
    DarozazozuPublishFunction m_Publish;
};
static_assert(sizeof(ComputeEngine) == 24);

ComputeEngine MakeComputeEngine(void *componentContext, DarozazozuConfigList *list, DarozazozuPublishFunction publish);
