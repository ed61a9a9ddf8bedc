#include "bpf/probes/plugins/signature_check.h"

#include <linux/btf.h>

#include "bpf/probes/bpf_probe.h"
#include "bpf/probes/btf_type_info.h"
#include "bpf/probes/probe_tag.h"
#include "runtime/base/trace.h"

namespace {

constexpr NTSTATUS kFewerKernelParameters = STATUS_INFO_LENGTH_MISMATCH;
constexpr ULONG kParameterMismatches = 12;

int CompareProbe(BpfProbe *const &Entry, BpfProbe *const &Probe) { return QvCompareIdentity(Entry, Probe); }

} // namespace

SignatureCheckPlugin::SignatureCheckPlugin()
    : ProbePlugin(ProbePluginOperationsOf<SignatureCheckPlugin>()), m_KernelBtf(nullptr),
      m_BtfMissing(QV_TAG_BPF_PLUGIN)
{
}

NTSTATUS SignatureCheckPlugin::Initialize(struct btf *KernelBtf)
{
    m_KernelBtf = KernelBtf;
    // Read once for the life of the plugin.
    if (m_Symbols.Empty()) {
        return m_Symbols.Read();
    }
    return STATUS_SUCCESS;
}

void SignatureCheckPlugin::Reset() { m_BtfMissing.Free(); }

bool SignatureCheckPlugin::IsBtfMissing(BpfProbe *Probe) const
{
    size_t index = 0;
    return m_BtfMissing.Find(Probe, CompareProbe, &index);
}

NTSTATUS SignatureCheckPlugin::HandleProbe(PluginHolder *, BpfProbe *Probe) { return CheckProbeSignature(Probe); }

NTSTATUS SignatureCheckPlugin::CheckProbeSignature(BpfProbe *Probe)
{
    // A probe a gate already refused stays refused: looking it up here could
    // only let "btf_optional" make it loadable again.
    if (!Probe->IsLoadable()) {
        return STATUS_SUCCESS;
    }
    if (Probe->IsRawTracepoint() || Probe->IsCgroup() || Probe->IsUprobe()) {
        return STATUS_SUCCESS;
    }
    // The object declares the hooked function's signature as the second
    // parameter of the program's own function.
    const BtfTypeInfo *prototype = Probe->GetTypeInfo().GetParameter(1);
    if (prototype == nullptr || prototype->GetKind() != BTF_TYPE_INFO_FUNCTION) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Probe %s has no type info, it'll still be loaded but can't be type checked.",
                 Probe->GetName());
        return STATUS_SUCCESS;
    }
    const char *function = Probe->GetHookName();
    BtfTypeInfo kernel;
    NTSTATUS status = kernel.FromBtfByName(m_KernelBtf, function, BTF_KIND_FUNC);
    if (NT_SUCCESS(status)) {
        const NTSTATUS check = kernel.CheckCompatible(*prototype);
        if (NT_SUCCESS(check)) {
            return STATUS_SUCCESS;
        }
        const ULONG index = static_cast<ULONG>(check) - static_cast<ULONG>(STATUS_INVALID_PARAMETER_1);
        if (index < kParameterMismatches) {
            const BtfTypeInfo *kernelParameter = kernel.GetParameter(index);
            const BtfTypeInfo *probeParameter = prototype->GetParameter(index);
            Probe->MarkNotLoadable("Incompatible type: param_index=%u, kernel_type=%s, probe_type=%s", index,
                                   kernelParameter != nullptr ? kernelParameter->GetName() : "",
                                   probeParameter != nullptr ? probeParameter->GetName() : "");
        } else if (check == kFewerKernelParameters) {
            Probe->MarkNotLoadable("Incompatible type: different #args, kernel_type=%s, probe_type=%s",
                                   kernel.GetName(), prototype->GetName());
        } else {
            Probe->MarkNotLoadable("Incompatible type: reason=%08x, kernel_type=%s, probe_type=%s",
                                   static_cast<ULONG>(check), kernel.GetName(), prototype->GetName());
        }
        return STATUS_SUCCESS;
    }
    if (status == STATUS_NOT_FOUND) {
        if (prototype->GetParameterCount() == 0 && !Probe->IsTrampoline()) {
            if (!m_Symbols.Contains(function)) {
                Probe->MarkNotLoadable("Function \"%s\" not found in kernel symbols", function);
            }
            return STATUS_SUCCESS;
        }
        Probe->MarkNotLoadable("Function \"%s\" not found in kernel BTF data", function);
        if (!NT_SUCCESS(m_BtfMissing.InsertSortedUnique(Probe, CompareProbe))) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        return STATUS_SUCCESS;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to parse kernel BTF type info for probe %s [%!STATUS!]", function, status);
    if (status != STATUS_NOT_SUPPORTED) {
        Probe->MarkNotLoadable("Function \"%s\": failed to parse BTF type info", function);
        return status;
    }
    if (prototype->GetParameterCount() != 0 || Probe->IsTrampoline()) {
        Probe->MarkNotLoadable("Function \"%s\": failed to parse required BTF type info", function);
        return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS SignatureCheckPlugin::HandleTaggedProbe(PluginHolder *, const ProbeTag &Tag, BpfProbe *Probe)
{
    if (!Tag.KeyIs(PROBE_TAG_BTF_OPTIONAL) || Probe->IsTrampoline() || !IsBtfMissing(Probe)) {
        return STATUS_SUCCESS;
    }
    if (m_Symbols.Contains(Probe->GetHookName())) {
        Probe->MarkLoadable();
        QV_TRACE(TRACE_LEVEL_WARNING, "Set <%s> to loadable without BTF information.", Probe->GetName());
    } else {
        QV_TRACE(TRACE_LEVEL_WARNING, "No BTF entry for <%s> and no entry for \"%s\" in kallsyms.", Probe->GetName(),
                 Probe->GetHookName());
    }
    return STATUS_SUCCESS;
}

NTSTATUS CreateSignatureCheckPlugin(ProbePlugin **Plugin) { return CreateProbePlugin<SignatureCheckPlugin>(Plugin); }
