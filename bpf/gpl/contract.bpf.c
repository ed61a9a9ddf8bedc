// SPDX-License-Identifier: GPL-2.0
/* The object's contract with user space: the map definitions in table order
 * and the global variables at their fixed section offsets. This translation
 * unit is linked first, so its maps and globals lead their sections. */

#include "vmlinux.h"
#include <bpf/bpf_helpers.h>

char LICENSE[] SEC("license") = "GPL";
