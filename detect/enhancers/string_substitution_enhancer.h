#pragma once
// StringSubstitutionEnhancer: copies one string field into another,
// replacing, for each entry of its substitution channel file in order, the
// capture groups of the entry's automaton match by the entry's texts.

#include "detect/dfa/dfa_run_cache.h"
#include "detect/dfa/dfa_run_records.h"
#include "detect/enhancers/channel_content.h"
#include "detect/enhancers/event_enhancer.h"
#include "runtime/sync/locks.h"

inline constexpr ULONG CLID_StringSubstitutionEnhancer = 0x80003FE;
inline constexpr ULONG STRING_SUBSTITUTION_CONFIG_VERSION = 1;

#pragma pack(push, 1)
struct STRING_SUBSTITUTION_CONFIG {
    ULONG Version;
    USHORT InputFieldId;
    USHORT OutputFieldId;
    ULONG ChannelId;
};
// A counted UTF-16 text of the channel files and records.
struct ENHANCER_WIDE_STRING {
    USHORT Length; // bytes
    const WCHAR *Text;
};
struct SUBSTITUTION_ENTRY {
    ULONG AutomatonSize;
    const UCHAR *Automaton;
    ULONG ReplacementCount;
    const ENHANCER_WIDE_STRING *Replacements;
};
#pragma pack(pop)
static_assert(sizeof(STRING_SUBSTITUTION_CONFIG) == 12);
static_assert(sizeof(ENHANCER_WIDE_STRING) == 10);
static_assert(sizeof(SUBSTITUTION_ENTRY) == 24);

class StringSubstitutionEnhancer final : public EventEnhancer, public IChannelNotificationSink {
public:
    explicit StringSubstitutionEnhancer(ComponentContext *context) : EventEnhancer(context) {}
    ~StringSubstitutionEnhancer() override;

    ULONG AddRef() override { return EventEnhancer::AddRef(); }
    ULONG Release() override { return EventEnhancer::Release(); }
    ULONG GetRefCount() override { return EventEnhancer::GetRefCount(); }
    ComponentContext *GetContext() override { return EventEnhancer::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    NTSTATUS Initialize();
    void EnhanceEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    // The record's checks, then the channel's registration.
    NTSTATUS PrepareSetConfiguration(const void *config, SIZE_T size, ComponentContext *ctx, IEventBus *bus) override;
    // The record's checks alone.
    NTSTATUS ConfigureRecord(const void *config, SIZE_T size, IEventBus *bus);
    // 0xE01800DA too small, 0xE01800DB another channel (or none configured),
    // 0xE01800D9 a bad header or entry, or the validation's status; a refused
    // file leaves the previous one in force.
    NTSTATUS OnChannelFile(IEventBus *bus, ULONG channel, const void *content, ULONG64 size) override;
    // Entries of the file in use whose automaton has its run cache.
    ULONG CachedEntriesForTest();

private:
    // Replaces the captures of one match in text (at most maximum bytes).
    static NTSTATUS SubstituteCaptures(UNICODE_STRING *text, const DfaCapture *captures, ULONG slots,
                                       const ENHANCER_WIDE_STRING *replacements);

    STRING_SUBSTITUTION_CONFIG m_Config{};
    bool m_Configured = false;
    bool m_InputLarge = false;
    bool m_OutputLarge = false;
    RwLock m_Lock;
    bool m_LockReady = false;
    UCHAR *m_File = nullptr;
    ULONG m_EntryCount = 0;
    const UCHAR *m_Entries = nullptr;
    DfaRunCacheList m_Caches; // one per entry, swapped with them under m_Lock
    ChannelSubscription m_Subscription;
};
