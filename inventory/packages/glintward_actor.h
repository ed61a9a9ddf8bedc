#pragma once
// GlintwardActor (class 0x4000447): the application inventory. A start
// event creates the package enumeration engine once and asks it for a full
// enumeration, whose every package becomes one application event; from then
// on each change the engine finds becomes one event per removed and per
// added package. A stop event tears the engine down.

#include <memory>
#include <shared_mutex>

#include "core/event_components.h"
#include "core/object.h"
#include "inventory/packages/eia_engine.h"

class ISandboxProvider;
class IEventBus;

namespace VCI {

inline constexpr ULONG CLID_GlintwardActor = 0x4000447;

inline constexpr USHORT EIA_EVENT_STOP = 1192;
inline constexpr USHORT EIA_EVENT_START = 1193;
inline constexpr ULONG EIA_APPLICATION_EVENT = 0x308004A7;

// Operation codes of the application event.
inline constexpr ULONG EIA_OPERATION_INSTALLED = 1;
inline constexpr ULONG EIA_OPERATION_REMOVED = 2;
inline constexpr ULONG EIA_OPERATION_ADDED = 3;

// The error-manager report of a failed enumeration and its two lines.
inline constexpr NTSTATUS EIA_REPORT_ENUMERATION_FAILED = static_cast<NTSTATUS>(0xE0120031);
inline constexpr ULONG EIA_REPORT_LINE_NO_RESULT = 258;
inline constexpr ULONG EIA_REPORT_LINE_PROVIDER = 310;

class GlintwardActor final : public Actor {
public:
    explicit GlintwardActor(ComponentContext *context);
    ~GlintwardActor() override;

    NTSTATUS Initialize();
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;

    void StartMonitoring(const void *startData, const SIZED_BUFFER *requestId);
    void StopMonitoring();

    // Throws one application event per record of the result, numbering them
    // from *sequence on.
    static NTSTATUS ThrowApplicationEvents(IEventBus *bus, const SIZED_BUFFER *requestId,
                                           const EnumerationResult &result, ULONG operation, ULONG64 batchTime,
                                           ULONG *sequence, ULONG total);
    static void ReportEnumerationFailures(NTSTATUS status, const EnumerationResult *result);

    // Tests: the engine's settings and a rules source in place of the
    // sandbox provider (before the first start).
    void SetEngineForTest(ISandboxRulesSource *rules, EiaEngineSettings settings);
    bool HasEngine();

private:
    struct RequestContext;

    static void OnEnumerationComplete(NTSTATUS status, EnumerationResult &result, void *context);
    static void OnPackagesChanged(NTSTATUS status, EnumerationResult &added, EnumerationResult &removed, void *context);
    NTSTATUS CreateEngine();
    void RequestFullEnumeration(const SIZED_BUFFER *requestId);

    std::shared_mutex m_Lock; // the engine and the sandbox provider
    bool m_Initialized = false;
    std::unique_ptr<EiaEngine> m_Engine;
    ISandboxProvider *m_SandboxProvider = nullptr;
    std::unique_ptr<ProviderSandboxRules> m_ProviderRules;
    ISandboxRulesSource *m_TestRules = nullptr;
    EiaEngineSettings m_TestSettings;
    bool m_HasTestSettings = false;
};

} // namespace VCI
