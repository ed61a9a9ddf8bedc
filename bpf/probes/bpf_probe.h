#pragma once
// The probe record: one per program of the eBPF object, made by the plugin
// holder before the object is loaded. It holds what the plugins read (name,
// hook, kind flags, the function's type description, the kernel helpers the
// program calls), the marks they set (optional, disabled, not loadable, each
// with its reason) and the loader state that decides how the program is
// loaded and attached.

#include <cstdarg>

#include "bpf/probes/btf_type_info.h"
#include "bpf/probes/probe_tag.h"
#include "runtime/base/ntstatus.h"
#include "runtime/sync/locks.h"

#include "bpf/programs/program_loaders.h"

struct bpf_object;
struct bpf_program;

inline constexpr ULONG BPF_PROBE_NAME_SIZE = 256;
inline constexpr ULONG BPF_PROBE_HOOK_SIZE = 128;
inline constexpr ULONG BPF_PROBE_REASON_SIZE = 4096;
inline constexpr ULONG BPF_PROBE_HELPER_COUNT = 212; // kernel helpers 0..211 are recorded
inline constexpr ULONG BPF_HELPER_FOR_EACH_MAP_ELEM = 164;

// How a probe's program is loaded (ProbeLoaderType, program_loaders.h): set
// once during the object pass. These names stand for the same values.
inline constexpr ULONG ProbeLoaderTypeNone = PROBE_LOADER_TYPE_NONE;
inline constexpr ULONG ProbeLoaderTypeAutoload = PROBE_LOADER_TYPE_AUTOLOAD; // loaded with the object
inline constexpr ULONG ProbeLoaderTypeDynamic = PROBE_LOADER_TYPE_DYNAMIC;   // loaded and unloaded one by one

// Answers whether feature FeatureId wants the probe's program (WantsLoaded).
using BpfFeaturePredicate = bool (*)(ULONG FeatureId, void *Context);

class BpfProbe {
public:
    BpfProbe();
    ~BpfProbe();
    BpfProbe(const BpfProbe &) = delete;
    BpfProbe &operator=(const BpfProbe &) = delete;

    // Fills the record from Program of Object (not yet loaded). 0x80000022
    // when the object has no BTF, 0xC0000023 for a name of 256 characters or
    // more, 0xC0000034 when BTF has no function of the program's name,
    // 0xC0000225 / 0xC0000001 when the hook cannot be taken from the section.
    NTSTATUS Initialize(struct bpf_object *Object, struct bpf_program *Program);

    // ---- What the plugins read -------------------------------------------------
    struct bpf_program *GetProgram() const { return m_Program; }
    const char *GetName() const { return m_Name; }
    // Kernel function, tracepoint or "bpf_iter_<target>"; empty for tc, uprobe
    // and cgroup programs.
    const char *GetHookName() const { return m_HookName; }
    LONG GetFunctionTypeId() const { return m_FunctionTypeId; }
    const BtfTypeInfo &GetTypeInfo() const { return m_TypeInfo; }
    const UCHAR *GetHelperTable() const { return m_Helpers; }
    // Whether the program calls kernel helper Helper (0..211).
    bool UsesHelper(ULONG Helper) const { return Helper < BPF_PROBE_HELPER_COUNT && m_Helpers[Helper] != 0; }

    bool IsTrampoline() const { return m_Trampoline != 0; }         // fentry, fexit, fmod_ret
    bool IsRawTracepoint() const { return m_RawTracepoint != 0; }
    bool IsIterator() const { return m_Iterator != 0; }
    bool IsTc() const { return m_Tc != 0; }
    bool IsUprobe() const { return m_Uprobe != 0; }
    bool IsCgroup() const { return m_Cgroup != 0; }
    bool IsKprobe() const { return m_Kprobe != 0; }                 // kprobe/ or kretprobe/ section
    bool IsLoadWithoutAttach() const { return m_LoadWithoutAttach != 0; }
    // A trampoline or kprobe program: one that needs kernel-function hooks.
    bool NeedsKernelFunctionHooks() const { return IsTrampoline() || IsKprobe(); }

    // Section name tests; a leading '?' is not part of the kind.
    static bool IsUprobeSection(const char *Section);
    static bool IsKprobeSection(const char *Section);

    // ---- Marks --------------------------------------------------------------------
    // Sets the disabled mark with a printf-style reason and applies the load
    // type (a disabled program is not loaded).
    void Disable(const char *Format, ...) __attribute__((format(printf, 2, 3)));
    void DisableV(const char *Format, va_list Arguments) __attribute__((format(printf, 2, 0)));
    // Clears the optional and disabled marks and applies the load type.
    void Enable();
    bool IsEnabled() const { return m_Disabled == 0; }
    // The reason, or null while enabled.
    const char *GetDisableReason() const { return m_Disabled != 0 ? m_DisableReason : nullptr; }

    // The not-loadable mark is independent of the disabled one and changes no
    // load type.
    void MarkNotLoadable(const char *Format, ...) __attribute__((format(printf, 2, 3)));
    void MarkNotLoadableV(const char *Format, va_list Arguments) __attribute__((format(printf, 2, 0)));
    void MarkLoadable();
    bool IsLoadable() const { return m_NotLoadable == 0; }
    const char *GetNotLoadableReason() const { return m_NotLoadable != 0 ? m_NotLoadableReason : nullptr; }

    void SetOptional() { m_Optional = 1; }
    bool IsOptional() const { return m_Optional != 0; }
    // Load the program without attaching it automatically.
    void SetDisableAttach() { m_LoadWithoutAttach = 1; }

    // Takes over Settings (left empty) under the loader update lock.
    void SetLoaderSettings(LoaderSettings *Settings);
    // Read access for the loader; the feature list stays valid until the
    // next SetLoaderSettings.
    const LoaderSettings &GetLoaderSettings() const { return m_LoaderSettings; }

    // ---- Loader state -------------------------------------------------------------
    // 0 when the type is already Type; 0xC00000EF when another type is set,
    // 0xC00000F0 for a type other than autoload without loader settings,
    // 0xC00000F1 when a loader or attacher exists.
    NTSTATUS SetLoaderType(ULONG Type);
    ULONG GetLoaderType() const { return m_LoaderType; }
    bool IsDynamic() const { return m_LoaderType == ProbeLoaderTypeDynamic; }
    // Gives the program its load type and auto-attach flag from the marks,
    // flags and loader type; takes the loader update lock.
    void ApplyLoadType();
    // The same for a caller that holds the loader update lock.
    void ApplyLoadTypeLocked();
    // False when disabled; for a dynamic probe whether Predicate answers true
    // for some feature of its loader settings; true otherwise.
    bool WantsLoaded(BpfFeaturePredicate Predicate, void *Context);
    bool IsLoaded();
    bool IsAttached();
    // Each slot gets a new reference to the probe's object (its previous
    // reference is released); true when both exist.
    bool GetLoaderAndAttacher(BpfProgramLoader **Loader, BpfProgramAttacher **Attacher);
    // Makes the loader and attacher on first demand and hands out references.
    NTSTATUS MakeLoaderAndAttacher(BpfProgramLoader **Loader, BpfProgramAttacher **Attacher);

    // The loader update lock (a record that was never initialised has none).
    void AcquireLoaderLock()
    {
        if (m_LockInitialized) {
            m_LoaderLock.Acquire();
        }
    }
    void ReleaseLoaderLock()
    {
        if (m_LockInitialized) {
            m_LoaderLock.Release();
        }
    }

private:
    static void SetReason(char *Reason, const char *Format, va_list Arguments) __attribute__((format(printf, 2, 0)));
    NTSTATUS ReadHookName(const char *Section);
    void ReleaseLoaderObjects();

    struct bpf_program *m_Program;
    char m_Name[BPF_PROBE_NAME_SIZE];
    LONG m_FunctionTypeId;
    char m_HookName[BPF_PROBE_HOOK_SIZE];
    UCHAR m_Trampoline;
    UCHAR m_RawTracepoint;
    UCHAR m_Iterator;
    UCHAR m_Tc;
    UCHAR m_Uprobe;
    UCHAR m_Cgroup;
    UCHAR m_Kprobe;
    UCHAR m_LoadWithoutAttach;
    BtfTypeInfo m_TypeInfo;
    UCHAR m_Helpers[BPF_PROBE_HELPER_COUNT];
    UCHAR m_Optional;
    UCHAR m_Disabled;
    char m_DisableReason[BPF_PROBE_REASON_SIZE];
    UCHAR m_NotLoadable;
    char m_NotLoadableReason[BPF_PROBE_REASON_SIZE];
    bool m_LockInitialized;
    Mutex m_LoaderLock;
    LoaderSettings m_LoaderSettings;
    ULONG m_LoaderType;
    BpfProgramLoader *m_Loader;
    BpfProgramAttacher *m_Attacher;
};
