#pragma once
// SmDispositionActor: applies the event dispositions of the situational
// model's configuration. For each event routed to it with a non-zero index,
// every record disposition of that event disposition finds a record by a key
// taken from the event and inserts, updates or deletes it, setting,
// counting, combining or clearing its attributes and tags.
//
// Each record change reads, changes and writes the record under its
// partition lock held exclusively, so that two events changing one record
// never lose either change. Then the disposition's rollups build new events
// from the event and the model. Index 0 is the end of a reaped process's
// tree, which also releases the pattern accepted for the tree.

#include "core/object.h"
#include "runtime/base/holders.h"
#include "runtime/base/ntstatus.h"

class IBoundingManager;
class IEvent;
class IEventBus;
class SituationalModel;
struct SmBounds;

inline constexpr ULONG CLID_SmDispositionActor = 0x3F3;

// Record disposition types.
inline constexpr USHORT SM_RECORD_DELETE = 16;
inline constexpr USHORT SM_RECORD_UPDATE_ONLY = 4;

// Field operations (low 4 bits).
enum : UCHAR {
    SM_FIELD_OVERWRITE = 0,
    SM_FIELD_SET_IF_ABSENT = 1,
    SM_FIELD_RESET = 2,
    SM_FIELD_INCREMENT = 3,
    SM_FIELD_OR = 4,
    SM_FIELD_AND = 5,
    SM_FIELD_UNION = 6,
    SM_FIELD_INTERSECT = 7,
    SM_FIELD_REMOVE = 8,
    SM_FIELD_UNSUPPORTED = 9,
    SM_FIELD_DECREMENT = 10,
};

class SmDispositionActor final : public Actor {
public:
    explicit SmDispositionActor(ComponentContext *context);
    ~SmDispositionActor() override;

    // Takes the identity state for the tree end (without it the tree end is
    // logged and skipped).
    NTSTATUS Initialize();
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;

    // The handling of one event with its status (the last record
    // disposition's), for the handler and for tests.
    NTSTATUS Apply(IEventBus *bus, IEvent *event, ULONG index);

private:
    // A reaped process's tree: when no other process holds its tree id,
    // the tree-end event is thrown.
    NTSTATUS HandleTreeEnd(IEventBus *bus, IEvent *event);
    // The disposition's rollup events, built in order from the event and the
    // model and thrown (queued behind the event) only when all were built.
    NTSTATUS ThrowRollups(IEventBus *bus, IEvent *event, const SmBounds &bounds, USHORT count, const UCHAR *specs);

    SituationalModel *m_Model = nullptr;
    class IUidState *m_UidState = nullptr;
    RefHolder<IBoundingManager> m_Bounding;
};

class ITagCollection;
// A tag constant {2 unused, 2-byte count, reference to values {2-byte length
// (1 to 8), reference to the bytes}} as a new tag collection: each value is
// a little-endian tag. STATUS_VERSION_MISMATCH for a value of another length.
NTSTATUS SmTranslateTagConstant(ComponentContext *context, const UCHAR *constant, const SmBounds &bounds,
                                ITagCollection **collection);
// The same for count values {2-byte length, reference to the bytes}.
NTSTATUS SmTranslateTagValues(ComponentContext *context, USHORT count, const UCHAR *values, const SmBounds &bounds,
                              ITagCollection **collection);

class ITagSet;
// A collection operation (overwrite, set if empty, clear, union, intersect,
// remove) of `source` (may be null) on `target`; other operations refused.
NTSTATUS SmProcessCollectionOperation(UCHAR operation, ITagSet *target, ITagCollection *source);

NTSTATUS CreateSmDispositionActor(ComponentContext *context, IObject **object);
