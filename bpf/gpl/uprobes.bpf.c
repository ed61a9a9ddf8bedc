// SPDX-License-Identifier: GPL-2.0
/* User-space probes, attached at run time to a file and an offset, and the
 * on-demand inode-information program. Neutral bodies until their handlers
 * arrive. */

#include "sarnel.h"
#include "program_tags.h"

#define UPROBE(name)                                  \
    SARNEL_PROGRAM(name, struct pt_regs *ctx)         \
    {                                                 \
        return 0;                                     \
    }

UPROBE(env_variable_clearenv_uprobe)
UPROBE(env_variable_putenv_uprobe)
UPROBE(env_variable_setenv_uprobe)
UPROBE(cdp_golang_tls_write_uprobe)
UPROBE(cdp_golang_tls_read_uprobe)
UPROBE(cdp_openssl_write_uprobe)
UPROBE(cdp_openssl_write_ex_uprobe)
UPROBE(cdp_openssl_read_uprobe)
UPROBE(cdp_openssl_read_ex_uprobe)
UPROBE(cdp_openssl_write_uretprobe)
UPROBE(cdp_openssl_write_ex_uretprobe)
UPROBE(cdp_openssl_read_uretprobe)
UPROBE(cdp_openssl_read_ex_uretprobe)
UPROBE(php_visibility_php_execute_script_uprobe)
UPROBE(php_visibility_exec_zend_hash_add_empty_element_uprobe)
UPROBE(php_visibility_compile_compile_file_uprobe)
UPROBE(php_visibility_extended_zend_prepare_string_uprobe)
UPROBE(php_visibility_extended_base64_decode_uretprobe)

/* Run by the loader with a test run to fill g_uprobe_state; never attached. */
SARNEL_PROGRAM(uprobe_core_inode_info, struct bpf_raw_tracepoint_args *ctx)
{
    return 0;
}
