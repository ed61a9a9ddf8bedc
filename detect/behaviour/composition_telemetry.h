#pragma once
// Counting what the process composition adds: behaviour telemetry (per id,
// how often it was new for a process and how often added again, reported and
// reset on command) and the performance counters (every addition per id in
// the counter arrays "Patterns" and "TemplateInstances"). The composition
// command event switches both.

#include <atomic>
#include <map>
#include <span>
#include <vector>

#include "core/event.h"
#include "detect/behaviour/composition_core.h"
#include "runtime/base/telemetry_services.h"

class IEventBus;

// Command types of the composition command (field 0x1AF7).
enum : ULONG {
    COMPOSITION_COMMAND_REPORT = 0,
    COMPOSITION_COMMAND_ENABLE_TELEMETRY = 1,
    COMPOSITION_COMMAND_DISABLE_TELEMETRY = 2,
    COMPOSITION_COMMAND_ENABLE_COUNTERS = 3,
    COMPOSITION_COMMAND_DISABLE_COUNTERS = 4,
};

inline constexpr ULONG BEHAVIOR_REPORT_LIMIT = 500;
inline constexpr ULONG BEHAVIOR_PATTERN_TABLE_SIZE = 4498;
inline constexpr ULONG BEHAVIOR_TEMPLATE_COLUMNS = 64;

// The built-in pattern ids, strictly ascending; one "Patterns" column each.
// Its ends are fixed (1..17, 19, 20, 23 first; 201021..201039, 500001 last);
// the ids between are this build's own.
std::span<const ULONG> BuiltinPatternIds();
// The column of a pattern id, or -1 when the table lacks it.
LONG PatternColumn(ULONG patternId);

struct BehaviorCounts {
    ULONG FirstTime = 0;
    ULONG Repeat = 0;
};

class BehaviorTelemetry final : public IBehaviorCounter {
public:
    NTSTATUS Update(ULONG id, UCHAR type, ULONG insertResult) override;
    const std::map<ULONG, BehaviorCounts> &Table(UCHAR type) const
    {
        return type == BEHAVIOR_TYPE_PATTERN ? m_Patterns : m_Templates;
    }

private:
    std::map<ULONG, BehaviorCounts> m_Patterns;
    std::map<ULONG, BehaviorCounts> m_Templates;
};

// Up to limit {id, count} pairs of one table and count kind, ascending, only
// non-zero counts.
std::vector<BehaviorIdNode> BehaviorCountList(const std::map<ULONG, BehaviorCounts> &table, bool firstTime,
                                              ULONG limit);

class BehaviorPerfCounters final : public IBehaviorCounter {
public:
    ~BehaviorPerfCounters() override;
    // The controller "ProcessBehaviorComposition" with its two arrays.
    NTSTATUS Create();
    NTSTATUS Update(ULONG id, UCHAR type, ULONG insertResult) override;
    ITelemetryCounterArray *Patterns() const { return m_Patterns; }
    ITelemetryCounterArray *Templates() const { return m_Templates; }

private:
    ITelemetryController *m_Controller = nullptr;
    ITelemetryCounterArray *m_Patterns = nullptr;
    ITelemetryCounterArray *m_Templates = nullptr;
};

// The composition command (event 0xF82) on core's hooks.
NTSTATUS HandleCompositionCommand(CompositionCore *core, std::atomic<UCHAR> *countersCreated, IEventBus *bus,
                                  IEvent *event);
