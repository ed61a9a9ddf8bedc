#pragma once
// MigoComputeEngine: one per template channel file. It owns the file's
// configuration, the composition storage its rule programs share (from
// engine version 2), the publish callback and the scope table that turns a
// scope label into the scope's index (its position; lower wins in
// deconfliction). ProcessBehavior runs every scope's behaviour that answers
// the key, in scope order, each in a fresh execution context.

#include <atomic>

#include "detect/rules/darozazozu_context.h"
#include "detect/rules/migo_config.h"
#include "runtime/base/holders.h"

class DarozazozuStorage;
class IContextCollection;
struct ComponentContext;

inline constexpr ULONG MIGO_STORAGE_LIMIT = 200;
// Behaviour-key kinds: template evaluations and filter evaluations.
inline constexpr ULONG MIGO_KEY_TEMPLATE = 0;
inline constexpr ULONG MIGO_KEY_FILTER = 1;
inline constexpr ULONG MIGO_STORAGE_PERIOD_MS = 1000;

using MigoPublishCallback = NTSTATUS (*)(IContextCollection *collection, void *callbackData);

class MigoComputeEngine {
public:
    // Takes over the configuration; it is released with the engine. Both
    // are out of line, where the storage's class is complete.
    MigoComputeEngine(MigoConfigObject *config, MigoPublishCallback publish);
    ~MigoComputeEngine();
    MigoComputeEngine(const MigoComputeEngine &) = delete;
    MigoComputeEngine &operator=(const MigoComputeEngine &) = delete;

    NTSTATUS Initialize(ComponentContext *context);
    NTSTATUS ScopeIdLookup(ULONG label, ULONG *index) const;
    bool IsKeyInConfig(const MigoBehaviorKey *key) const;
    void Destroy();

    const MigoConfigObject *Config() const { return m_Config; }
    DarozazozuStorage *Storage() const { return m_Storage.get(); }
    MigoPublishCallback Publish() const { return m_Publish; }
    ULONG ScopeCount() const { return m_ScopeCount; }
    // The owner's switch that its runs read between instructions (null:
    // none); it outlives the engine.
    void SetEnabledSwitch(const std::atomic<bool> *enabled) { m_Enabled = enabled; }
    const std::atomic<bool> *EnabledSwitch() const { return m_Enabled; }

private:
    MigoConfigObject *m_Config;
    RefHolder<DarozazozuStorage> m_Storage;
    MigoPublishCallback m_Publish;
    PoolHolder<ULONG> m_ScopeTable;
    ULONG m_ScopeCount = 0;
    const std::atomic<bool> *m_Enabled = nullptr;
    // The value of the last template key (kind 0) IsKeyInConfig found, 0 for none.
    mutable std::atomic<ULONG64> m_FoundTemplateKey{0};
};

NTSTATUS ProcessBehavior(const MigoComputeEngine *engine, ComponentContext *context, const MigoBehaviorKey *key,
                         IContextCollection *event, void *callbackData, IDzExecutionTrace *trace);
