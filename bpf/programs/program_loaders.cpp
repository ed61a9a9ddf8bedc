// Program loaders and attachers of the main eBPF object.

#include "bpf/programs/program_loaders.h"

#include <bpf/libbpf.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "bpf/programs/dynamic_programs.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

std::atomic<ITrampolineSfmRequests *> g_TrampolineSfmRequests{nullptr};

// Expected attach types of the trampoline programs (fentry, fexit, fmod_ret).
constexpr int kTraceFentry = 24;
constexpr int kModifyReturn = 26;

const char *ProgramName(const bpf_program *program)
{
    return program != nullptr ? bpf_program__name(program) : "(null)";
}

} // namespace

ITrampolineSfmRequests *InstallTrampolineSfmRequests(ITrampolineSfmRequests *requests)
{
    return g_TrampolineSfmRequests.exchange(requests);
}

ITrampolineSfmRequests *TrampolineSfmRequests() { return g_TrampolineSfmRequests.load(); }

// ---- BpfProgramLoader ---------------------------------------------------------------------------------------------

BpfProgramLoader::BpfProgramLoader(bpf_program *program, ULONG tagIndex)
    : m_Program(program), m_RefCount(1), m_TagIndex(tagIndex)
{
}

BpfProgramLoader::~BpfProgramLoader() = default;

ULONG BpfProgramLoader::AddRef() { return m_RefCount.fetch_add(1) + 1; }

ULONG BpfProgramLoader::Release()
{
    const ULONG count = m_RefCount.fetch_sub(1) - 1;
    if (count == 0) {
        delete this;
    }
    return count;
}

ULONG BpfProgramLoader::GetRefCount() { return m_RefCount.load(); }

int BpfProgramLoader::Load() { return -EOPNOTSUPP; }

int BpfProgramLoader::Unload() { return -EOPNOTSUPP; }

bool BpfProgramLoader::IsLoaded() { return false; }

// The block carries its tag in the pool header: freed by address.
void BpfProgramLoader::operator delete(void *block) noexcept { ExFreePoolWithTag(block, 0); }

bool AutoloadProgramLoader::IsLoaded() { return BpfProgramFd(m_Program) >= 0; }

DynamicProgramLoader::~DynamicProgramLoader()
{
    if (IsLoaded()) {
        const int result = BpfProgramUnloadDynamic(m_Program);
        if (result != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to unload program '%s': %!ERRNO!", ProgramName(m_Program),
                     std::abs(result));
        }
    }
}

int DynamicProgramLoader::Load()
{
    if (IsLoaded()) {
        return 0;
    }
    return BpfProgramLoadDynamic(m_Program);
}

int DynamicProgramLoader::Unload()
{
    if (!IsLoaded()) {
        return 0;
    }
    return BpfProgramUnloadDynamic(m_Program);
}

bool DynamicProgramLoader::IsLoaded() { return BpfProgramFd(m_Program) >= 0; }

// ---- BpfProgramAttacher -------------------------------------------------------------------------------------------

BpfProgramAttacher::BpfProgramAttacher(ULONG tagIndex) : m_RefCount(1), m_TagIndex(tagIndex) {}

BpfProgramAttacher::~BpfProgramAttacher() = default;

ULONG BpfProgramAttacher::AddRef() { return m_RefCount.fetch_add(1) + 1; }

ULONG BpfProgramAttacher::Release()
{
    const ULONG count = m_RefCount.fetch_sub(1) - 1;
    if (count == 0) {
        delete this;
    }
    return count;
}

ULONG BpfProgramAttacher::GetRefCount() { return m_RefCount.load(); }

NTSTATUS BpfProgramAttacher::Initialize() { return STATUS_NOT_IMPLEMENTED; }

int BpfProgramAttacher::Attach() { return -EOPNOTSUPP; }

int BpfProgramAttacher::Detach() { return -EOPNOTSUPP; }

bool BpfProgramAttacher::IsAttached() { return false; }

void BpfProgramAttacher::operator delete(void *block) noexcept { ExFreePoolWithTag(block, 0); }

NTSTATUS IsDynamicAttachSupported(const bpf_program *program)
{
    const int attachType = static_cast<int>(bpf_program__expected_attach_type(program));
    if (attachType >= kTraceFentry && attachType <= kModifyReturn) {
        return STATUS_SUCCESS;
    }
    static const char *const kPrefixes[] = {"raw_tp/", "raw_tracepoint/", "kprobe/",
                                            "kretprobe/", "uprobe/",        "uretprobe/"};
    const char *section = bpf_program__section_name(program);
    if (section != nullptr) {
        for (const char *prefix : kPrefixes) {
            if (std::strncmp(section, prefix, std::strlen(prefix)) == 0) {
                return STATUS_SUCCESS;
            }
        }
    }
    return STATUS_BPF_NOT_USABLE;
}

DynamicProgramAttacher::DynamicProgramAttacher(bpf_program *program, ULONG tagIndex, ITrampolineSfmRequests *sfm,
                                               BpfProgramAttachFn attach)
    : BpfProgramAttacher(tagIndex), m_Program(program), m_Link(nullptr), m_Sfm(sfm),
      m_Attach(attach != nullptr ? attach : BpfProgramAttach)
{
}

DynamicProgramAttacher::~DynamicProgramAttacher() { Detach(); }

NTSTATUS DynamicProgramAttacher::Initialize() { return IsDynamicAttachSupported(m_Program); }

int DynamicProgramAttacher::Attach()
{
    if (m_Link != nullptr) {
        return 0;
    }
    bpf_link *link = m_Attach(m_Program);
    const long error = libbpf_get_error(link);
    if (error != 0 || link == nullptr) {
        const int e = error != 0 ? static_cast<int>(error) : -EINVAL;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to attach program '%s': %!ERRNO!", ProgramName(m_Program), std::abs(e));
        if (e == -EBUSY) {
            ITrampolineSfmRequests *sfm = m_Sfm != nullptr ? m_Sfm : TrampolineSfmRequests();
            if (sfm != nullptr) {
                sfm->RequestSfmForTrampolines();
            }
        }
        return e;
    }
    m_Link = link;
    return 0;
}

int DynamicProgramAttacher::Detach()
{
    if (m_Link == nullptr) {
        return 0;
    }
    const int result = bpf_link__destroy(m_Link);
    m_Link = nullptr;
    if (result != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to detach program '%s': %!ERRNO!", ProgramName(m_Program),
                 std::abs(result));
    }
    return result;
}

bool DynamicProgramAttacher::IsAttached() { return m_Link != nullptr; }

// ---- Factories ----------------------------------------------------------------------------------------------------

void ReplaceReference(BpfProgramLoader *&slot, BpfProgramLoader *object)
{
    if (object != nullptr) {
        object->AddRef();
    }
    BpfProgramLoader *previous = slot;
    slot = object;
    if (previous != nullptr) {
        previous->Release();
    }
}

void ReplaceReference(BpfProgramAttacher *&slot, BpfProgramAttacher *object)
{
    if (object != nullptr) {
        object->AddRef();
    }
    BpfProgramAttacher *previous = slot;
    slot = object;
    if (previous != nullptr) {
        previous->Release();
    }
}

namespace {

template <typename Base>
void TakeFirstReference(Base **slot, Base *object)
{
    Base *previous = *slot;
    *slot = object;
    if (previous != nullptr) {
        previous->Release();
    }
}

} // namespace

NTSTATUS BpfProgramLoaderFactory::CreateObject(ULONG loaderType, bpf_program *program, BpfProgramLoader **loader)
{
    BpfProgramLoader *object = nullptr;
    switch (loaderType) {
    case PROBE_LOADER_TYPE_NONE:
        return STATUS_INVALID_PARAMETER;
    case PROBE_LOADER_TYPE_AUTOLOAD:
        object = new (QvPaged, QV_TAG_BPF_PROGRAM_LOADER)
            AutoloadProgramLoader(program, QV_TAG_BPF_PROGRAM_LOADER);
        break;
    case PROBE_LOADER_TYPE_DYNAMIC:
        object = new (QvPaged, QV_TAG_BPF_PROGRAM_LOADER) DynamicProgramLoader(program, QV_TAG_BPF_PROGRAM_LOADER);
        break;
    default:
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (object == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    TakeFirstReference(loader, object);
    return STATUS_SUCCESS;
}

NTSTATUS BpfProgramAttacherFactory::CreateObject(ULONG loaderType, bpf_program *program,
                                                 BpfProgramAttacher **attacher)
{
    BpfProgramAttacher *object = nullptr;
    switch (loaderType) {
    case PROBE_LOADER_TYPE_NONE:
        return STATUS_INVALID_PARAMETER;
    case PROBE_LOADER_TYPE_AUTOLOAD:
        object = new (QvPaged, QV_TAG_BPF_PROGRAM_ATTACHER) AutoloadProgramAttacher(QV_TAG_BPF_PROGRAM_ATTACHER);
        break;
    case PROBE_LOADER_TYPE_DYNAMIC:
        object = new (QvPaged, QV_TAG_BPF_PROGRAM_ATTACHER)
            DynamicProgramAttacher(program, QV_TAG_BPF_PROGRAM_ATTACHER);
        break;
    default:
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (object == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    TakeFirstReference(attacher, object);
    return STATUS_SUCCESS;
}
