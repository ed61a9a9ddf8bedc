#pragma once
// FileStaticIndicatorCachePruneActor (class 0x40004DB): keeps the situational
// model's cache of static-indicator results per file below the record count
// a request (2710) names, by throwing one DeleteFileStaticIndicatorCacheRecord
// per record picked at random, at most 1024 per retrieval. The exact count is
// slow, so it is taken once at creation; later sizes are the fast counter
// corrected by the difference found then.

#include "core/object.h"
#include "runtime/base/types.h"

class IIndexRetrievalEngine;
class IEventBus;

inline constexpr ULONG CLID_FileStaticIndicatorCachePruneActor = 0x40004DB;
inline constexpr ULONG STATIC_INDICATOR_PRUNE_BATCH = 1024;

// The cache's index: fifteen zero bytes and 0x22.
extern const GUID StaticIndicatorCacheIndexId;

class FileStaticIndicatorCachePruneActor final : public Actor {
public:
    explicit FileStaticIndicatorCachePruneActor(ComponentContext *context) : Actor(context) {}
    ~FileStaticIndicatorCachePruneActor() override;

    NTSTATUS Initialize();
    // A test's engine in place of the class-id one (a reference is taken).
    NTSTATUS InitializeForTest(IIndexRetrievalEngine *engine);
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;

    LONG64 GetTableBiasForTest() const { return m_Bias; }

private:
    NTSTATUS MeasureBias();
    NTSTATUS GetTableSize(ULONG64 *size);
    NTSTATUS Prune(IEventBus *bus, IEvent *event);
    NTSTATUS RemoveRandomRecords(IEventBus *bus, ULONG count);

    IIndexRetrievalEngine *m_Engine = nullptr;
    LONG64 m_Bias = 0;
    ULONG64 m_FirstReading = 0;
    ULONG64 m_SecondReading = 0;
    UCHAR m_BiasValid = 0;
};

NTSTATUS CreateFileStaticIndicatorCachePruneActorInstance(ComponentContext *context, IObject **object);
