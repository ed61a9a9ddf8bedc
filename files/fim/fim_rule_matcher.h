#pragma once
// Which rule of a policy applies to one file operation, and whether it
// includes or excludes it. The operation is encoded as short UTF-16 strings
// (class, operation code, path, marker); base-path automata decide 64 rules
// per run, then only the rules whose bit is set have their filters run. The
// process and user names come from the owner, only when a rule needs them.

#include "files/fim/fim_operation.h"
#include "files/fim/fim_policy.h"

// Match results: 0 a rule includes the operation, these two, or an error.
inline constexpr NTSTATUS FIM_MATCH_EXCLUDED = STATUS_CANCELLED;       // 0xC0000120
inline constexpr NTSTATUS FIM_MATCH_NONE = STATUS_NAMESPACE_NOT_FOUND; // 0xC0000272
inline constexpr ULONG FIM_OS_PATH_LENGTH = 260;

// The process name, user name and user id string of an operation; each
// absent until looked up.
struct FimOperationIdentity {
    ReferencedUnicodeString *ProcessName = nullptr;
    ReferencedUnicodeString *UserName = nullptr;
    ReferencedUnicodeString *UserIdString = nullptr;
    bool LookedUp = false; // once per match

    FimOperationIdentity() = default;
    FimOperationIdentity(const FimOperationIdentity &) = delete;
    FimOperationIdentity &operator=(const FimOperationIdentity &) = delete;
    ~FimOperationIdentity()
    {
        if (ProcessName != nullptr || UserName != nullptr || UserIdString != nullptr) {
            Release();
        }
    }
    void Release();
    bool Complete() const { return ProcessName != nullptr && UserName != nullptr && UserIdString != nullptr; }
};

// The filter of a policy's base-path automata over the path string, from
// every class and operation code the matcher puts ahead of it.
NTSTATUS FimCreateBasePathFilter(const FimBlob *basePaths, ULONG64 count, DfaStringFilter **filter);
// Where each base-path automaton's run stands after every class and code
// the matcher can put ahead of the path, from the run tables the blobs
// carry: one pool block of the policy's tag, each blob's Places in it.
NTSTATUS FimCreateLeadingPlaces(FimBlob *basePaths, ULONG64 count, DfaLeadingPlace **places);
// The places of one base path: 3 classes (file, registry, none) x 19 codes
// (9 leaf, 9 parent, none).
inline constexpr ULONG FIM_LEADING_SLOTS = 57;
// The same for the path filters of the rules (exclusions and inclusions),
// after the code string: FIM_CODE_SLOTS places per run cache, shared by
// the filters of the same bytes, in one pool block of the policy's tag.
inline constexpr ULONG FIM_CODE_SLOTS = 19;
NTSTATUS FimCreateRuleFilterPlaces(FimRule *rules, ULONG64 count, DfaLeadingPlace **places);

// What the matcher asks of its owner.
class IFimMatcherOwner {
public:
    // Fills the absent parts of identity; what cannot be found stays absent.
    virtual void LookupIdentity(const FimOperationDetails *details, FimOperationIdentity *identity) = 0;
    virtual bool IsContentMonitoringEnabled() = 0;

protected:
    ~IFimMatcherOwner() = default;
};

class FimRuleMatcher {
public:
    explicit FimRuleMatcher(IFimMatcherOwner *owner) : m_Owner(owner) {}

    // 0 or FIM_MATCH_EXCLUDED with *ruleIndex, FIM_MATCH_NONE or an error.
    // Sets the content-monitoring mark of the details on a match.
    NTSTATUS Match(FimOperationDetails *details, const FimPolicy *policy, ULONG64 *ruleIndex);

    // 0 with the match mask when the automaton accepts, FIM_MATCH_NONE when
    // it does not, the engine's error otherwise.
    static NTSTATUS RunDfa(const FimBlob &blob, const UNICODE_STRING *const *strings, UCHAR count, ULONG64 *mask);
    static NTSTATUS RunDfaOnString(const FimBlob &blob, PCUNICODE_STRING string, ULONG64 *mask);

    // The later of two results: the one that is a match, else the lower rule.
    static void CombineResults(NTSTATUS a, ULONG64 ia, NTSTATUS b, ULONG64 ib, NTSTATUS *result, ULONG64 *index);

private:
    struct NameInput;
    // RunDfa of a blob with places over the strings, started past the
    // first `leading` ones at its place of that slot (as RunDfa without).
    static NTSTATUS RunFrom(const FimBlob &blob, const UNICODE_STRING *const *strings, UCHAR count, ULONG slot,
                            UCHAR leading, ULONG64 *mask);
    // Both names of a rename, the later result (CombineResults) in *result.
    NTSTATUS MatchRename(const FimOperationDetails *details, const NameInput &name, const FimPolicy *policy,
                         FimOperationIdentity *identity, NTSTATUS *result, ULONG64 *ruleIndex);
    NTSTATUS MatchName(const FimOperationDetails *details, const NameInput &name, const FimPolicy *policy,
                       FimOperationIdentity *identity, ULONG64 *ruleIndex);
    NTSTATUS CheckPossibleRuleMatched(const FimOperationDetails *details, ULONG64 k, ULONG64 mask,
                                      const NameInput &name, const FimPolicy *policy, FimOperationIdentity *identity,
                                      ULONG64 *ruleIndex);
    static NTSTATUS MatchRuleFilters(const FimRule &rule, const NameInput &name);
    NTSTATUS CheckIdentity(const FimOperationDetails *details, FimOperationIdentity *identity, const FimRule &rule);

    IFimMatcherOwner *m_Owner;
};
