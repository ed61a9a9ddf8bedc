#pragma once
// ProcessBehaviorComposition (class 0x43B, one per process): the pattern ids
// and template-instance ids observed on every process, from behaviour events
// and from tags that the tag-to-pattern map turns into pattern ids. A process
// gaining an id throws the composition event 0x328003E9 with its texts and
// its parent's and grandparent's. Readers take the texts through
// IProcessBehaviorComposition (31000). The composition command (0xF82)
// switches its behaviour telemetry and performance counters.

#include <atomic>
#include <vector>

#include "core/event.h"
#include "core/event_components.h"
#include "core/object.h"
#include "detect/behaviour/composition_core.h"

class IContextCollection;
class IEventBus;

inline constexpr ULONG CLID_ProcessBehaviorComposition = 0x43B;
inline constexpr ULONG IID_IProcessBehaviorComposition = 31000;

// The readers' view. A process without an entry reads as empty texts. Texts
// are new copies (NUL-terminated, a buffer even when empty): free them with
// RtlFreeUnicodeString.
class IProcessBehaviorComposition : public virtual IObject {
public:
    virtual NTSTATUS GetPatternIdListData(ULONG64 processId, PUNICODE_STRING text) = 0;
    virtual NTSTATUS GetTemplateInstanceIdListData(ULONG64 processId, PUNICODE_STRING text) = 0;
    // The collection forms, made in the bus's context: the microbehaviours
    // (format 0xC8), pattern ids (0x5E) and template-instance ids (0x6C). A
    // collection already in *collection is released and replaced.
    virtual NTSTATUS GetBehaviorContextCollectionData(IEventBus *bus, ULONG64 processId,
                                                      IContextCollection **collection) = 0;
    virtual NTSTATUS GetPatternIdListContextCollectionData(IEventBus *bus, ULONG64 processId,
                                                           IContextCollection **collection) = 0;
    virtual NTSTATUS GetTemplateInstanceIdListContextCollectionData(IEventBus *bus, ULONG64 processId,
                                                                    IContextCollection **collection) = 0;

protected:
    ~IProcessBehaviorComposition() = default;
};

// Reads a u64/u32/u8 event field; false when the event lacks it.
bool ReadU64Field(IEvent *event, USHORT fieldId, ULONG64 *value);
bool ReadU32Field(IEvent *event, USHORT fieldId, ULONG *value);
bool ReadU8Field(IEvent *event, USHORT fieldId, UCHAR *value);

// An event's view of a text: the built text, or the empty string.
UNICODE_STRING CompositionEventText(bool present, const std::u16string &text);

// A new copy of text (empty when absent), as the readers give it.
NTSTATUS CopyCompositionText(const std::u16string *text, PUNICODE_STRING out);

class ProcessBehaviorComposition : public Actor, public IProcessBehaviorComposition {
public:
    explicit ProcessBehaviorComposition(ComponentContext *context) : Actor(context) {}
    ~ProcessBehaviorComposition() override;

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    // Always succeeds; a failed step leaves the composition refusing events.
    NTSTATUS Initialize();
    bool IsInitialized() const { return m_Initialized; }
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    // HandleEvent with the event's status (0xC000000D of a missing entry
    // counted as success).
    NTSTATUS ProcessEvent(IEventBus *bus, IEvent *event);

    NTSTATUS GetPatternIdListData(ULONG64 processId, PUNICODE_STRING text) override;
    NTSTATUS GetTemplateInstanceIdListData(ULONG64 processId, PUNICODE_STRING text) override;
    NTSTATUS GetBehaviorContextCollectionData(IEventBus *bus, ULONG64 processId,
                                              IContextCollection **collection) override;
    NTSTATUS GetPatternIdListContextCollectionData(IEventBus *bus, ULONG64 processId,
                                                   IContextCollection **collection) override;
    NTSTATUS GetTemplateInstanceIdListContextCollectionData(IEventBus *bus, ULONG64 processId,
                                                            IContextCollection **collection) override;

    CompositionCore &Core() { return m_Core; }

private:
    NTSTATUS HandleCommand(IEventBus *bus, IEvent *event);
    NTSTATUS HandleBehavior(IEventBus *bus, IEvent *event, ULONG64 processId);
    NTSTATUS HandleTags(IEventBus *bus, IEvent *event, ULONG64 processId);
    NTSTATUS ThrowRollup(IEventBus *bus, IEvent *event, ULONG64 processId, ULONG patternId);
    NTSTATUS ThrowComposition(IEventBus *bus, IEvent *event, ULONG64 processId, const std::vector<ULONG> &added);
    NTSTATUS ReadRelatives(IEvent *event, IdListStrings *parent, IdListStrings *grandparent);

    bool m_Initialized = false;
    CompositionCore m_Core;
    TagPatternMap m_TagMap;
    std::atomic<UCHAR> m_CountersCreated{0};
};

// Adds the pattern ids the map gives the collection's tags to the key's
// entry (the map lock shared per tag, the table lock inside it); the ids new
// for the entry go to added. STATUS_INVALID_PARAMETER when the key has no
// entry (at the first mapped tag).
NTSTATUS AddTagPatterns(CompositionCore *core, TagPatternMap *map, class ITagCollection *tags, ULONG tagCount,
                        ULONG64 key, std::vector<ULONG> *added);

// Map a tag-to-pattern event (fields 0x10CB, 0x4A) into map.
NTSTATUS MapTagToPattern(TagPatternMap *map, IEvent *event);

// Which collection form a reader builds.
enum class CompositionForm { Microbehaviors, PatternIds, TemplateInstanceIds };
// Builds the form of the key's entry (none: a collection without elements)
// in context, under the entry's lock; "Could not create context data" and
// STATUS_UNSUCCESSFUL when nothing came out.
NTSTATUS ReadCompositionCollection(CompositionCore *core, ComponentContext *context, ULONG64 key, CompositionForm form,
                                   IContextCollection **collection);

NTSTATUS CreateProcessBehaviorComposition(ComponentContext *context, IObject **object);
