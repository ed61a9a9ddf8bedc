#include "runtime/host/btf_probe.h"

#include <bpf/btf.h>
#include <linux/btf.h>

#include <cerrno>

#include "runtime/host/os_release.h"
#include "runtime/base/trace.h"

bool IsForEachMapElemSupported()
{
    if (!PlatformAllowsForEachMapElem()) {
        return false;
    }
    struct btf *vmlinux = btf__load_vmlinux_btf();
    if (vmlinux == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not load BTF info: %!ERRNO!", errno);
        return false;
    }
    // The kernel's helper definitions leave a typedef per helper in BTF.
    const bool found = btf__find_by_name_kind(vmlinux, "btf_bpf_for_each_map_elem", BTF_KIND_TYPEDEF) > 0;
    btf__free(vmlinux);
    return found;
}
