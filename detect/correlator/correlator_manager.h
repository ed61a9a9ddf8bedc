#pragma once
// CorrelatorManager (class 0x402): keyed state machines over routed events.
// The routing value of a delivery names the correlator (bits 20-63), the
// lookup that builds the key (bits 12-19) and the input column (bits 0-11).
// Each delivery finds or creates the instance for its key, moves it along
// the state table, runs the transition's actions (accumulators, captures,
// timers, rollups) and reaches every instance registered under the key in
// the lookup's wildcard table. Rollup events are thrown after every lock of
// the pass is released. One instance per process.

#include <atomic>
#include <unordered_map>

#include "core/configurable.h"
#include "core/correlator_query.h"
#include "core/event_components.h"
#include "core/object.h"
#include "detect/correlator/correlator_config.h"
#include "detect/correlator/correlator_timer.h"
#include "runtime/base/telemetry_services.h"
#include "runtime/sync/locks.h"

inline constexpr ULONG QV_TAG_CORRELATOR_MANAGER = 1723;
inline constexpr ULONG CORRELATOR_INITIAL_BUCKETS = 12;
inline constexpr ULONG CORRELATOR_GROW_THRESHOLD = 20;
// The "CM Counters" array: one live-instance counter per correlator id.
inline constexpr ULONG CORRELATOR_COUNTER_ROWS = 32;
inline constexpr ULONG CORRELATOR_COUNTER_COLUMNS = 128;
inline constexpr USHORT CORRELATOR_COUNTER_CLASS = 3;
inline constexpr ULONG CORRELATOR_NO_COUNTER = 0xFFFFFFFF;

struct CmConfiguration;
struct CmContainer;
struct CmInstance;
struct CmPass;
struct CmTable;

class CorrelatorManager : public SharedObjectBase,
                          public IConfigurable,
                          public IConfigurableTransacted,
                          public IEventReceiverEx,
                          public ICorrelatorQuery {
public:
    explicit CorrelatorManager(ComponentContext *context, IWorkQueueClock *clock = nullptr);
    ~CorrelatorManager() override;

    NTSTATUS Initialize();
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    // Size and version only.
    NTSTATUS SetConfiguration(const void *config, SIZE_T size) override;
    NTSTATUS PrepareSetConfiguration(const void *config, SIZE_T size, ComponentContext *ctx, IEventBus *bus) override;
    void CommitSetConfiguration(const void *config, SIZE_T size, ComponentContext *ctx) override;
    void AbortSetConfiguration() override {}
    // Installs a validated record (null removes everything). A record that
    // fails validation is refused and the previous one stays in force.
    NTSTATUS SetSpecifications(const void *config, SIZE_T size, const CmBounds &bounds = CmBounds{});

    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG64 cookie) override;
    // One pass; the status tests and the benchmark look at.
    NTSTATUS ProcessEvent(IEventBus *bus, IEvent *event, ULONG64 routingValue);

    NTSTATUS QueryState(const CORRELATOR_BUS_CONTEXT *bus, ULONG64 correlatorId, USHORT lookupIndex, USHORT keyCount,
                        const CORRELATOR_KEY_VALUE *keys, SHORT *state) override;
    NTSTATUS QueryAccumulator(const CORRELATOR_BUS_CONTEXT *bus, ULONG64 correlatorId, USHORT lookupIndex,
                              USHORT keyCount, const CORRELATOR_KEY_VALUE *keys, USHORT accumulator,
                              ULONG64 *value) override;
    NTSTATUS QueryData(const CORRELATOR_BUS_CONTEXT *bus, ULONG64 correlatorId, USHORT lookupIndex, USHORT keyCount,
                       const CORRELATOR_KEY_VALUE *keys, USHORT slot, USHORT dimension, SHORT *fieldType, void **data,
                       ULONG *length) override;
    NTSTATUS QueryExists(const CORRELATOR_BUS_CONTEXT *bus, ULONG64 correlatorId, USHORT lookupIndex, USHORT keyCount,
                         const CORRELATOR_KEY_VALUE *keys, bool *exists) override;
    void GetStatistics(CORRELATOR_STATISTICS *statistics) override;

    CorrelatorTimer *TimerForTest() { return m_Timer; }
    // The published counter array, or null when telemetry is absent.
    ITelemetryCounterArray *CountersForTest() { return m_Counters; }
    // Instances registered in one wildcard table of a correlator under a key.
    ULONG WildcardMembersForTest(ULONG64 correlatorId, USHORT table, const void *key);
    ULONG WildcardEntriesForTest(ULONG64 correlatorId, USHORT table);

private:
    enum class Query { State, Accumulator, Data };
    struct QueryOut;

    // The container and its definition, and the rundown of the
    // configuration the definition points into, which keeps the container
    // too; ReleaseContainer gives it back.
    NTSTATUS RetrieveContainer(ULONG64 id, CmContainer **container, CmDefinition *definition,
                               CmConfiguration **configuration);
    void ReleaseContainer(CmConfiguration *configuration);
    NTSTATUS CreateContainer(const CmDefinition &definition, CmContainer **container);
    void DestroyContainer(CmContainer *container);
    NTSTATUS RunPass(CmPass *pass, const void *indexTuple);
    // hash: the index tuple's.
    NTSTATUS InstanceTableProcess(CmPass *pass, const void *indexTuple, ULONG hash, CmInstance **created);
    NTSTATUS Activate(CmPass *pass, CmInstance *instance);
    NTSTATUS ProcessAction(CmPass *pass, CmInstance *instance, const CmAction &action);
    NTSTATUS ResolveOperand(CmPass *pass, ULONG64 operand, ULONG64 *value);
    NTSTATUS Capture(CmPass *pass, CmInstance *instance, USHORT slot, void **replaced);
    NTSTATUS ProcessRollup(CmPass *pass, CmInstance *instance, USHORT index);
    NTSTATUS EnlistCorrelator(CmPass *pass, CmInstance *instance);
    NTSTATUS ValidateCorrelatorState(CmPass *pass, CmInstance *instance);
    NTSTATUS WildcardProcess(CmPass *pass, const void *indexTuple, ULONG hash);
    NTSTATUS ProcessCorrelator(CmPass *pass, CmInstance *instance);
    void EndInstanceLocked(CmPass *pass, CmTable *table, CmInstance *instance, bool createdHere);
    // count: an ended instance (destroyed + 1); a torn-down one only leaves
    // the live counts.
    void FreeInstance(CmContainer *container, CmInstance *instance, bool count);
    void FreeDeletions(CmPass *pass);
    void FinishPass(CmPass *pass);
    void InitializeTelemetry();
    void CountInstance(CmContainer *container, LONG64 delta);
    NTSTATUS RunQuery(const CORRELATOR_BUS_CONTEXT *bus, ULONG64 correlatorId, USHORT lookupIndex, USHORT keyCount,
                      const CORRELATOR_KEY_VALUE *keys, Query query, USHORT index, USHORT dimension, QueryOut *out);
    static void OnExpiry(void *context, const CORRELATOR_EXPIRY *expiry);

    IWorkQueueClock *m_Clock;
    ITelemetryController *m_Telemetry = nullptr;
    ITelemetryCounterArray *m_Counters = nullptr;
    CorrelatorTimer *m_Timer = nullptr;
    // Held shared by a pass while it finds its container; the map and the
    // committed record change only under it exclusively.
    RwLock m_ContainersLock;
    // Held by a commit throughout: see SetSpecifications.
    RwLock m_CommitLock;
    std::unordered_map<ULONG64, CmContainer *> m_Containers;
    // The committed record; every pass holds its rundown, and a swap waits
    // for the passes on the record it replaces before it returns.
    CmConfiguration *m_Configuration = nullptr;
    bool m_LocksReady = false;
    std::atomic<ULONG64> m_Created{0};
    std::atomic<ULONG64> m_Destroyed{0};
    std::atomic<LONG> m_Active{0};
    std::atomic<ULONG> m_Peak{0};
};

NTSTATUS CreateCorrelatorManagerInstance(ComponentContext *context, IObject **object);
