// Per-program load types over the public libbpf interface.

#include "bpf/loader/dynamic_programs.h"

#include <bpf/libbpf.h>

#include <cerrno>

const char *BpfProgLoadTypeName(int type)
{
    switch (type) {
    case BPF_PROG_LOAD_TYPE_DISABLED:
        return "BPF_PROG_LOAD_TYPE_DISABLED";
    case BPF_PROG_LOAD_TYPE_AUTO:
        return "BPF_PROG_LOAD_TYPE_AUTO";
    case BPF_PROG_LOAD_TYPE_DYNAMIC:
        return "BPF_PROG_LOAD_TYPE_DYNAMIC";
    default:
        return "BPF_PROG_LOAD_TYPE_UNKNOWN";
    }
}

int BpfObjectRegisterSource(bpf_object *, const void *, size_t) { return -EOPNOTSUPP; }
void BpfObjectForgetSource(bpf_object *) {}
int BpfProgramSetLoadType(bpf_program *, int) { return -EOPNOTSUPP; }
int BpfProgramGetLoadType(const bpf_program *program)
{
    return bpf_program__autoload(program) ? BPF_PROG_LOAD_TYPE_AUTO : BPF_PROG_LOAD_TYPE_DISABLED;
}
int BpfProgramLoadDynamic(bpf_program *) { return -EOPNOTSUPP; }
int BpfProgramUnloadDynamic(bpf_program *) { return -EOPNOTSUPP; }
int BpfProgramFd(const bpf_program *program) { return bpf_program__fd(program); }
bpf_link *BpfProgramAttach(const bpf_program *program) { return bpf_program__attach(program); }
bpf_link *BpfProgramAttachUprobe(const bpf_program *program, int pid, const char *binaryPath, size_t funcOffset,
                                 const bpf_uprobe_opts *opts)
{
    return bpf_program__attach_uprobe_opts(program, pid, binaryPath, funcOffset, opts);
}
