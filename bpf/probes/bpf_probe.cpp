// The probe record: filled from one program of the opened object, marked by
// the plugins, and the program's load type and loader objects.

#include "bpf/probes/bpf_probe.h"

#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <linux/bpf.h>

#include <cstdlib>
#include <cstring>

#include "runtime/base/status.h"
#include "runtime/base/trace.h"

#include "bpf/programs/dynamic_programs.h"
#include "bpf/programs/program_loaders.h"

namespace {

const char *SkipOptionalMark(const char *Section) { return Section[0] == '?' ? Section + 1 : Section; }

bool StartsWith(const char *Text, const char *Prefix) { return strncmp(Text, Prefix, strlen(Prefix)) == 0; }

bool IsRawTracepointSection(const char *Section)
{
    const char *at = strstr(Section, "raw_tp");
    if (at == nullptr) {
        at = strstr(Section, "raw_tracepoint");
    }
    return at != nullptr && (at - Section) <= 1;
}

} // namespace

BpfProbe::BpfProbe()
    : m_Program(nullptr), m_Name{}, m_FunctionTypeId(-1), m_HookName{}, m_Trampoline(0), m_RawTracepoint(0),
      m_Iterator(0), m_Tc(0), m_Uprobe(0), m_Cgroup(0), m_Kprobe(0), m_LoadWithoutAttach(0), m_Helpers{},
      m_Optional(0), m_Disabled(0), m_DisableReason{}, m_NotLoadable(0), m_NotLoadableReason{},
      m_LockInitialized(false), m_LoaderType(ProbeLoaderTypeNone), m_Loader(nullptr), m_Attacher(nullptr)
{
}

BpfProbe::~BpfProbe()
{
    ReleaseLoaderObjects();
    m_LoaderSettings.Clear();
}

void BpfProbe::ReleaseLoaderObjects()
{
    if (m_Loader != nullptr) {
        m_Loader->Release();
    }
    if (m_Attacher != nullptr) {
        m_Attacher->Release();
    }
    m_Loader = nullptr;
    m_Attacher = nullptr;
}

bool BpfProbe::IsUprobeSection(const char *Section)
{
    if (Section == nullptr) {
        return false;
    }
    Section = SkipOptionalMark(Section);
    return StartsWith(Section, "uprobe/") || StartsWith(Section, "uretprobe/");
}

bool BpfProbe::IsKprobeSection(const char *Section)
{
    if (Section == nullptr) {
        return false;
    }
    Section = SkipOptionalMark(Section);
    return StartsWith(Section, "kprobe/") || StartsWith(Section, "kretprobe/");
}

NTSTATUS BpfProbe::Initialize(struct bpf_object *Object, struct bpf_program *Program)
{
    m_Program = Program;
    struct btf *btf = bpf_object__btf(Object);
    if (btf == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Object has no BTF information");
        return STATUS_NO_DATA_DETECTED;
    }
    const char *name = bpf_program__name(Program);
    size_t nameLength = strlen(name);
    if (nameLength >= BPF_PROBE_NAME_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Program name is too long: %s", name);
        return STATUS_BUFFER_TOO_SMALL;
    }
    memcpy(m_Name, name, nameLength + 1);

    int id = btf__find_by_name_kind(btf, m_Name, BTF_KIND_FUNC);
    if (id < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to find %s in BTF info", m_Name);
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    m_FunctionTypeId = id;
    NTSTATUS status = m_TypeInfo.FromBtf(btf, static_cast<ULONG>(id));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get type information for %s", m_Name);
        return status;
    }
    if (m_TypeInfo.GetKind() != BTF_TYPE_INFO_FUNCTION) {
        QV_TRACE(TRACE_LEVEL_ERROR, "%s is not a function type", m_Name);
        return STATUS_UNSUCCESSFUL;
    }
    status = m_LoaderLock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to init the loader update lock: %!STATUS!", status);
        return status;
    }
    m_LockInitialized = true;

    m_HookName[0] = '\0';
    const char *section = bpf_program__section_name(Program);
    enum bpf_attach_type attach = bpf_program__expected_attach_type(Program);
    enum bpf_prog_type type = bpf_program__type(Program);
    m_Trampoline = attach == BPF_TRACE_FENTRY || attach == BPF_TRACE_FEXIT || attach == BPF_MODIFY_RETURN;
    m_RawTracepoint = section != nullptr && IsRawTracepointSection(section);
    m_Iterator = attach == BPF_TRACE_ITER;
    m_Tc = type == BPF_PROG_TYPE_SCHED_CLS;
    if (section == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't find section name for \"%s\"", m_Name);
    }
    m_Uprobe = IsUprobeSection(section);
    m_Kprobe = IsKprobeSection(section);
    m_Cgroup = type == BPF_PROG_TYPE_CGROUP_SKB || type == BPF_PROG_TYPE_CGROUP_SOCK ||
               type == BPF_PROG_TYPE_CGROUP_SOCK_ADDR || type == BPF_PROG_TYPE_CGROUP_SOCKOPT;
    m_LoadWithoutAttach = 0;

    // Kernel helper calls only: a BPF-to-BPF call has source register 1, a
    // kernel-function call 2.
    memset(m_Helpers, 0, sizeof(m_Helpers));
    const struct bpf_insn *insns = bpf_program__insns(Program);
    size_t count = bpf_program__insn_cnt(Program);
    for (size_t i = 0; insns != nullptr && i < count; ++i) {
        if (insns[i].code == (BPF_JMP | BPF_CALL) && insns[i].src_reg == 0 && insns[i].imm >= 0 &&
            insns[i].imm < static_cast<int>(BPF_PROBE_HELPER_COUNT)) {
            m_Helpers[insns[i].imm] = 1;
        }
    }

    m_DisableReason[0] = '\0';
    m_Optional = 0;
    m_Disabled = 0;
    m_NotLoadable = 0;
    m_NotLoadableReason[0] = '\0';

    if (bpf_program__autoload(Program)) {
        ApplyLoadType();
    } else {
        Disable("Disabled by default");
    }

    if (m_Tc || m_Uprobe || m_Cgroup) {
        return STATUS_SUCCESS;
    }
    status = ReadHookName(section);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get target kernel function for %s", m_Name);
    }
    return status;
}

NTSTATUS BpfProbe::ReadHookName(const char *Section)
{
    if (Section == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't find section name for \"%s\"", m_Name);
        return STATUS_NOT_FOUND;
    }
    const char *slash = strchr(Section, '/');
    if (slash == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't find hook for \"%s\"", m_Name);
        return STATUS_NOT_FOUND;
    }
    ULONG written = 0;
    NTSTATUS status = QvSnprintf(&written, m_HookName, sizeof(m_HookName), "%s%s", m_Iterator ? "bpf_iter_" : "",
                                 slash + 1);
    if (status != STATUS_SUCCESS) {
        m_HookName[0] = '\0';
        return STATUS_UNSUCCESSFUL;
    }
    if (strchr(m_HookName, '+') != nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Offsets are not supported");
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// ---- Marks --------------------------------------------------------------------------

void BpfProbe::SetReason(char *Reason, const char *Format, va_list Arguments)
{
    ULONG written = 0;
    NTSTATUS status = QvVSnprintf(&written, Reason, BPF_PROBE_REASON_SIZE, Format, Arguments);
    if (status != STATUS_SUCCESS) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to write reason for disabling probe: 0x%08x", static_cast<ULONG>(status));
    }
}

void BpfProbe::Disable(const char *Format, ...)
{
    va_list arguments;
    va_start(arguments, Format);
    DisableV(Format, arguments);
    va_end(arguments);
}

void BpfProbe::DisableV(const char *Format, va_list Arguments)
{
    m_Disabled = 1;
    SetReason(m_DisableReason, Format, Arguments);
    ApplyLoadType();
}

void BpfProbe::Enable()
{
    m_Optional = 0;
    m_Disabled = 0;
    ApplyLoadType();
}

void BpfProbe::MarkNotLoadable(const char *Format, ...)
{
    va_list arguments;
    va_start(arguments, Format);
    MarkNotLoadableV(Format, arguments);
    va_end(arguments);
}

void BpfProbe::MarkNotLoadableV(const char *Format, va_list Arguments)
{
    m_NotLoadable = 1;
    SetReason(m_NotLoadableReason, Format, Arguments);
}

void BpfProbe::MarkLoadable() { m_NotLoadable = 0; }

void BpfProbe::SetLoaderSettings(LoaderSettings *Settings)
{
    AcquireLoaderLock();
    m_LoaderSettings.Clear();
    m_LoaderSettings = std::move(*Settings);
    Settings->Clear();
    ReleaseLoaderLock();
}

// ---- Loader state ---------------------------------------------------------------------

NTSTATUS BpfProbe::SetLoaderType(ULONG Type)
{
    if (Type == m_LoaderType) {
        return STATUS_SUCCESS;
    }
    if (m_LoaderType != ProbeLoaderTypeNone) {
        QV_TRACE(TRACE_LEVEL_ERROR, "An attempt to overwrite the loader type for a probe %s", m_Name);
        return STATUS_INVALID_PARAMETER_1;
    }
    if (Type != ProbeLoaderTypeAutoload && m_LoaderSettings.m_Operation == LOADER_SETTINGS_NONE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "An attempt to set a loader type for a probe %s with missing loader settings",
                 m_Name);
        return STATUS_INVALID_PARAMETER_2;
    }
    if (m_Loader != nullptr || m_Attacher != nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "An attempt to set a loader type for a probe %s with assigned loader and attacher objects", m_Name);
        return STATUS_INVALID_PARAMETER_3;
    }
    m_LoaderType = Type;
    return STATUS_SUCCESS;
}

void BpfProbe::ApplyLoadType()
{
    AcquireLoaderLock();
    ApplyLoadTypeLocked();
    ReleaseLoaderLock();
}

void BpfProbe::ApplyLoadTypeLocked()
{
    if (m_Program == nullptr) {
        return;
    }
    int loadType = BPF_PROG_LOAD_TYPE_AUTO;
    bool autoAttach = false;
    if (m_Disabled) {
        loadType = BPF_PROG_LOAD_TYPE_DISABLED;
    } else if (m_LoaderType == ProbeLoaderTypeDynamic) {
        loadType = BPF_PROG_LOAD_TYPE_DYNAMIC;
    } else if (m_Iterator || m_Tc || m_Uprobe || m_Cgroup || m_LoadWithoutAttach) {
        // Loaded with the object, attached by their own code.
        loadType = BPF_PROG_LOAD_TYPE_AUTO;
    } else {
        autoAttach = true;
    }
    int result = BpfProgramSetLoadType(m_Program, loadType);
    if (result != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "BPF program %s set loadtype %s failed, %!ERRNO!", m_Name,
                 BpfProgLoadTypeName(loadType), abs(result));
        return;
    }
    bpf_program__set_autoattach(m_Program, autoAttach);
}

bool BpfProbe::WantsLoaded(BpfFeaturePredicate Predicate, void *Context)
{
    AcquireLoaderLock();
    bool wants = true;
    if (m_Disabled) {
        wants = false;
    } else if (m_LoaderType == ProbeLoaderTypeDynamic) {
        wants = false;
        for (ULONG feature : m_LoaderSettings.m_Features) {
            if (Predicate != nullptr && Predicate(feature, Context)) {
                wants = true;
                break;
            }
        }
    }
    ReleaseLoaderLock();
    return wants;
}

bool BpfProbe::IsLoaded()
{
    AcquireLoaderLock();
    bool loaded = m_Loader != nullptr && m_Loader->IsLoaded();
    ReleaseLoaderLock();
    return loaded;
}

bool BpfProbe::IsAttached()
{
    AcquireLoaderLock();
    bool attached = m_Attacher != nullptr && m_Attacher->IsAttached();
    ReleaseLoaderLock();
    return attached;
}

bool BpfProbe::GetLoaderAndAttacher(BpfProgramLoader **Loader, BpfProgramAttacher **Attacher)
{
    AcquireLoaderLock();
    ReplaceReference(*Loader, m_Loader);
    ReplaceReference(*Attacher, m_Attacher);
    bool both = m_Loader != nullptr && m_Attacher != nullptr;
    ReleaseLoaderLock();
    return both;
}

NTSTATUS BpfProbe::MakeLoaderAndAttacher(BpfProgramLoader **Loader, BpfProgramAttacher **Attacher)
{
    AcquireLoaderLock();
    if (m_Loader != nullptr && m_Attacher != nullptr) {
        ReplaceReference(*Loader, m_Loader);
        ReplaceReference(*Attacher, m_Attacher);
        ReleaseLoaderLock();
        return STATUS_SUCCESS;
    }
    ULONG type = m_LoaderType;
    ReleaseLoaderLock();

    // The factories run without the lock; a second thread may build a pair
    // at the same time, and the first installed pair stays.
    BpfProgramLoader *loader = nullptr;
    NTSTATUS status = BpfProgramLoaderFactory::CreateObject(type, m_Program, &loader);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "BpfProgramLoaderFactory::CreateObject failed for %s: %!STATUS!", m_Name, status);
        return status;
    }
    BpfProgramAttacher *attacher = nullptr;
    status = BpfProgramAttacherFactory::CreateObject(type, m_Program, &attacher);
    if (NT_SUCCESS(status)) {
        status = attacher->Initialize();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize attacher for program '%s': %!STATUS!", m_Name, status);
            attacher->Release();
            attacher = nullptr;
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "BpfProgramAttacherFactory::CreateObject failed for %s: %!STATUS!", m_Name,
                 status);
        loader->Release();
        return status;
    }

    AcquireLoaderLock();
    if (m_Loader != nullptr) {
        loader->Release();
        attacher->Release();
    } else {
        m_Loader = loader;
        if (m_Attacher != nullptr) {
            m_Attacher->Release();
        }
        m_Attacher = attacher;
    }
    ReplaceReference(*Loader, m_Loader);
    ReplaceReference(*Attacher, m_Attacher);
    ReleaseLoaderLock();
    return STATUS_SUCCESS;
}
