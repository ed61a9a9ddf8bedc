#pragma once
// The declaration tags of the eBPF object: one BTF DECL_TAG text is
// "key:value" (or a key alone), parsed into a ProbeTag; the value of a
// "loader_settings" tag is a feature condition parsed into LoaderSettings.

#include "bpf/probes/probe_pool_tags.h"
#include "runtime/base/ntstatus.h"
#include "runtime/base/pool_array.h"

inline constexpr ULONG PROBE_TAG_KEY_SIZE = 64;    // a key holds at most 63 characters
inline constexpr ULONG PROBE_TAG_VALUE_SIZE = 256; // a value at most 255

// The keys the plugins act on; keys are compared exactly.
inline constexpr const char PROBE_TAG_OPTIONAL[] = "optional";
inline constexpr const char PROBE_TAG_ALIAS[] = "alias";
inline constexpr const char PROBE_TAG_GROUP[] = "group";
inline constexpr const char PROBE_TAG_OPTIONAL_WITHOUT_CONFIG[] = "optional_without_config";
inline constexpr const char PROBE_TAG_FORWARD_TAGS[] = "forward_tags";
inline constexpr const char PROBE_TAG_ENABLE_WITH_IPV6[] = "enable_with_ipv6";
inline constexpr const char PROBE_TAG_ENABLE_WITH_HBFW[] = "enable_with_hbfw";
inline constexpr const char PROBE_TAG_BTF_OPTIONAL[] = "btf_optional";
inline constexpr const char PROBE_TAG_LOADER_SETTINGS[] = "loader_settings";
inline constexpr const char PROBE_TAG_AUTOLOAD[] = "autoload";
inline constexpr const char PROBE_TAG_DISABLE_ATTACH[] = "disable_attach";
// "tracepoint_fallback:yes": a probe used only when kernel-function hooks are not.
inline constexpr const char PROBE_TAG_TRACEPOINT_FALLBACK[] = "tracepoint_fallback";
inline constexpr const char PROBE_TAG_YES[] = "yes";

struct ProbeTag {
    UCHAR m_Valid;
    char m_Key[PROBE_TAG_KEY_SIZE];
    ULONG64 m_KeyLength;
    char m_Value[PROBE_TAG_VALUE_SIZE];
    ULONG64 m_ValueLength;

    // An invalid, empty tag.
    ProbeTag();

    // Key before the first ':' (the whole text without one), value after it
    // (empty without one). Clears the valid flag first; 0xC000000D for no
    // text, 0xC0000106 for a key of 64 or a value of 256 characters or more.
    NTSTATUS Parse(const char *Text);

    bool IsValid() const { return m_Valid != 0; }
    const char *GetKey() const { return m_Key; }
    const char *GetValue() const { return m_Value; }
    bool KeyIs(const char *Key) const;
    bool ValueIs(const char *Value) const;
    // Both valid, keys equal over 64 bytes and values over 256.
    bool Equals(const ProbeTag &Other) const;
};

// ---- Loader settings -----------------------------------------------------------

enum : ULONG {
    LOADER_SETTINGS_NONE = 0,
    LOADER_SETTINGS_ANY_FEATURE = 1, // "any_feature:<name>[,<name>...]"
    LOADER_SETTINGS_NO_FEATURE = 2,  // "no_feature:" (argument not read)
};

inline constexpr ULONG BPF_FEATURE_COUNT = 48;

// The feature names a "loader_settings" tag may use, by feature id (the byte
// index in g_features); ids 42 to 46 are reserved and named "reserved_<id>".
extern const char *const BpfFeatureNames[BPF_FEATURE_COUNT];
// The id of an exactly matching name; false when there is none.
bool LookupBpfFeatureId(const char *Name, ULONG *Id);

struct LoaderSettings {
    LoaderSettings() : m_Operation(LOADER_SETTINGS_NONE), m_Features(QV_TAG_BPF_PROBE) {}
    LoaderSettings(LoaderSettings &&) noexcept = default;
    LoaderSettings &operator=(LoaderSettings &&) noexcept = default;

    void Clear()
    {
        m_Operation = LOADER_SETTINGS_NONE;
        m_Features.Free();
    }

    ULONG m_Operation;
    PoolArray<ULONG> m_Features; // BpfFeature ids, in tag order
};

// Parses a "loader_settings" tag into Settings (emptied first): an
// operation and an argument separated by one ':'. 0xC000000D for another key,
// not exactly two segments, an unknown operation or feature name (an empty
// name included); 0xC0000106 for an over-long segment or name.
NTSTATUS ParseLoaderSettings(const ProbeTag &Tag, LoaderSettings *Settings);
