#pragma once
// The two small reference-counted objects through which the loader drives one
// program of the main eBPF object: the program loader (load, unload, loaded?)
// and the program attacher (attach, detach, attached?), with their factories.
//
// Autoload programs are loaded by the object load and attached by the
// skeleton's attach step, so their objects only answer questions. Dynamic
// programs are loaded, attached, detached and unloaded one by one at run time
// through the dynamic-program layer (dynamic_programs.h).
//
// The objects have no lock of their own: their callers give each program to
// one job at a time. Reference counts are atomic. They hold their program
// handle without a reference: release them before the object is closed.

#include <atomic>

#include "runtime/base/ntstatus.h"

struct bpf_link;
struct bpf_program;

// The loader type of a probe record.
enum ProbeLoaderType : ULONG {
    PROBE_LOADER_TYPE_NONE = 0,
    PROBE_LOADER_TYPE_AUTOLOAD = 1,
    PROBE_LOADER_TYPE_DYNAMIC = 2,
};

// Pool tags of the two objects.
inline constexpr ULONG QV_TAG_BPF_PROGRAM_LOADER = 1483;
inline constexpr ULONG QV_TAG_BPF_PROGRAM_ATTACHER = 1484;

// What an attacher asks of the special-functionality-mode manager: the
// kernel refused a trampoline (EBUSY), so later starts avoid trampoline
// probes. Start-up installs the SfmManager's (sfm_trampolines.h); tests
// install a recording one.
class ITrampolineSfmRequests {
public:
    virtual void RequestSfmForTrampolines() = 0;

protected:
    ~ITrampolineSfmRequests() = default;
};

// Installs (null withdraws) the process-wide requests; returns the previous.
ITrampolineSfmRequests *InstallTrampolineSfmRequests(ITrampolineSfmRequests *requests);
ITrampolineSfmRequests *TrampolineSfmRequests();

class BpfProgramLoader {
public:
    BpfProgramLoader(bpf_program *program, ULONG tagIndex);
    virtual ~BpfProgramLoader();
    BpfProgramLoader(const BpfProgramLoader &) = delete;
    BpfProgramLoader &operator=(const BpfProgramLoader &) = delete;

    virtual ULONG AddRef();
    // The release that reaches 0 destroys and frees the object.
    virtual ULONG Release();
    virtual ULONG GetRefCount();
    // 0 or a negative errno; the base gives -EOPNOTSUPP.
    virtual int Load();
    virtual int Unload();
    virtual bool IsLoaded();

    bpf_program *Program() const { return m_Program; }
    ULONG TagIndex() const { return m_TagIndex; }

    static void operator delete(void *block) noexcept;

protected:
    bpf_program *m_Program; // not owned

private:
    std::atomic<ULONG> m_RefCount;
    ULONG m_TagIndex;
};

// Loaded with the object; answers whether the program has a descriptor.
class AutoloadProgramLoader final : public BpfProgramLoader {
public:
    AutoloadProgramLoader(bpf_program *program, ULONG tagIndex) : BpfProgramLoader(program, tagIndex) {}

    bool IsLoaded() override;
};

// Loads and unloads the program alone, after the object load; destruction
// unloads a loaded program.
class DynamicProgramLoader final : public BpfProgramLoader {
public:
    DynamicProgramLoader(bpf_program *program, ULONG tagIndex) : BpfProgramLoader(program, tagIndex) {}
    ~DynamicProgramLoader() override;

    int Load() override;
    int Unload() override;
    bool IsLoaded() override;
};

class BpfProgramAttacher {
public:
    explicit BpfProgramAttacher(ULONG tagIndex);
    virtual ~BpfProgramAttacher();
    BpfProgramAttacher(const BpfProgramAttacher &) = delete;
    BpfProgramAttacher &operator=(const BpfProgramAttacher &) = delete;

    virtual ULONG AddRef();
    virtual ULONG Release();
    virtual ULONG GetRefCount();
    // The base gives 0xC0000002.
    virtual NTSTATUS Initialize();
    // 0 or a negative errno; the base gives -EOPNOTSUPP.
    virtual int Attach();
    virtual int Detach();
    virtual bool IsAttached();

    ULONG TagIndex() const { return m_TagIndex; }

    static void operator delete(void *block) noexcept;

private:
    std::atomic<ULONG> m_RefCount;
    ULONG m_TagIndex;
};

// Attached by the skeleton's attach step or by the program's own code.
class AutoloadProgramAttacher final : public BpfProgramAttacher {
public:
    explicit AutoloadProgramAttacher(ULONG tagIndex) : BpfProgramAttacher(tagIndex) {}

    NTSTATUS Initialize() override { return STATUS_SUCCESS; }
};

// How a dynamic attacher attaches: BpfProgramAttach (dynamic_programs.h);
// tests give one that fails as the kernel would. Null with errno on failure.
using BpfProgramAttachFn = bpf_link *(*)(const bpf_program *program);

// Attaches the program by its section kind and owns the link; destruction
// destroys a held link.
class DynamicProgramAttacher final : public BpfProgramAttacher {
public:
    // sfm: where an EBUSY attach is reported; null means the process-wide
    // TrampolineSfmRequests() at the time of the failure.
    DynamicProgramAttacher(bpf_program *program, ULONG tagIndex, ITrampolineSfmRequests *sfm = nullptr,
                           BpfProgramAttachFn attach = nullptr);
    ~DynamicProgramAttacher() override;

    // IsDynamicAttachSupported: 0 for fentry, fexit and fmod_ret programs and
    // for raw_tp/, raw_tracepoint/, kprobe/, kretprobe/, uprobe/ and
    // uretprobe/ sections; 0xE00400AC for any other kind.
    NTSTATUS Initialize() override;
    int Attach() override;
    int Detach() override;
    bool IsAttached() override;

    bpf_link *Link() const { return m_Link; }

private:
    bpf_program *m_Program; // not owned
    bpf_link *m_Link;       // owned, may be absent
    ITrampolineSfmRequests *m_Sfm;
    BpfProgramAttachFn m_Attach;
};

NTSTATUS IsDynamicAttachSupported(const bpf_program *program);

// Type 1 makes the autoload object, type 2 the dynamic one, both for the
// program; type 0 gives 0xC000000D, any other 0xC000009A, as does a failed
// allocation. The out slot receives the new object's first reference; its
// previous reference is released.
struct BpfProgramLoaderFactory {
    static NTSTATUS CreateObject(ULONG loaderType, bpf_program *program, BpfProgramLoader **loader);
};

struct BpfProgramAttacherFactory {
    static NTSTATUS CreateObject(ULONG loaderType, bpf_program *program, BpfProgramAttacher **attacher);
};

// Replaces a slot's reference: takes one on the new object (which may be
// null) and releases the slot's previous one.
void ReplaceReference(BpfProgramLoader *&slot, BpfProgramLoader *object);
void ReplaceReference(BpfProgramAttacher *&slot, BpfProgramAttacher *object);
