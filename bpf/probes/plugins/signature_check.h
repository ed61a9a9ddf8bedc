#pragma once
// "SignatureCheck": compares each probe's declared prototype of its hooked
// kernel function with the kernel's BTF description of that function; a
// kprobe whose function BTF lacks may still load when the kernel symbol
// table has it (plainly, without parameters, or through "btf_optional").

#include "bpf/probes/plugins/kernel_symbols.h"
#include "bpf/probes/probe_plugin.h"
#include "runtime/base/pool_array.h"

class SignatureCheckPlugin final : public ProbePlugin {
public:
    SignatureCheckPlugin();

    const char *GetName() const override { return "SignatureCheck"; }
    NTSTATUS Initialize(struct btf *KernelBtf) override;
    void Reset() override;
    NTSTATUS HandleProbe(PluginHolder *Holder, BpfProbe *Probe) override;
    NTSTATUS HandleTaggedProbe(PluginHolder *Holder, const ProbeTag &Tag, BpfProbe *Probe) override;

    NTSTATUS CheckProbeSignature(BpfProbe *Probe);
    const KernelSymbols &GetKernelSymbols() const { return m_Symbols; }

private:
    bool IsBtfMissing(BpfProbe *Probe) const;

    const struct btf *m_KernelBtf;
    KernelSymbols m_Symbols;
    PoolArray<BpfProbe *> m_BtfMissing; // by identity
};

NTSTATUS CreateSignatureCheckPlugin(ProbePlugin **Plugin);
