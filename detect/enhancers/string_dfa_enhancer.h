#pragma once
// StringDfaEnhancer: runs one automaton over one to eight fields of the
// event, read as UTF-16 text (u32 fields as their decimal text), and writes
// the match value and up to five captures into fields of the same event.

#include "detect/dfa/dfa_header.h"
#include "detect/dfa/dfa_run_cache.h"
#include "detect/enhancers/event_enhancer.h"

inline constexpr ULONG CLID_StringDfaEnhancer = 0x80003E9;

inline constexpr ULONG STRING_DFA_CONFIG_VERSION = 4;
inline constexpr ULONG STRING_DFA_MIN_AUTOMATON = 41;
inline constexpr UCHAR STRING_DFA_MAX_INPUTS = 8;
inline constexpr UCHAR STRING_DFA_MAX_OUTPUTS = 6;

#pragma pack(push, 1)
struct STRING_DFA_CONFIG {
    ULONG Version;
    UCHAR InputCount;
    const USHORT *InputFields;
    UCHAR OutputCount;
    // Entry 0 takes the match value (0: not written), entry i capture i - 1.
    const USHORT *OutputFields;
    ULONG AutomatonSize;
    const DfaHeader *Automaton;
};
#pragma pack(pop)
static_assert(sizeof(STRING_DFA_CONFIG) == 34);

class StringDfaEnhancer final : public EventEnhancer {
public:
    explicit StringDfaEnhancer(ComponentContext *context) : EventEnhancer(context) {}
    ~StringDfaEnhancer() override { Forget(); }

    void EnhanceEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    // STATUS_BAD_CONFIGURATION, STATUS_UNKNOWN_FIELD, STATUS_BAD_FIELD_TYPE or
    // the automaton's validation status; a refusal forgets the record.
    NTSTATUS PrepareSetConfiguration(const void *config, SIZE_T size, ComponentContext *ctx, IEventBus *bus) override;

private:
    void Forget();

    STRING_DFA_CONFIG m_Config{};
    // The automaton's tables, built once per record; null (no memory for
    // them) runs the automaton uncached with the same result.
    DfaRunCache *m_Cache = nullptr;
    bool m_Configured = false;
    bool m_InputInteger[STRING_DFA_MAX_INPUTS]{};
    bool m_InputLarge[STRING_DFA_MAX_INPUTS]{};
    bool m_OutputLarge[STRING_DFA_MAX_OUTPUTS]{};
    // What the configuring bus's manifest gives each output field, so that
    // an event of that bus takes the outputs without the manifest asked per
    // field; m_OutputsKnown when every output field has an entry there.
    struct OutputField {
        USHORT Type;
        USHORT WireType;
        ULONG Size;
    };
    IEventBus *m_Bus = nullptr;
    OutputField m_Outputs[STRING_DFA_MAX_OUTPUTS]{};
    bool m_OutputsKnown = false;
};
