// SPDX-License-Identifier: GPL-2.0
/* PHP script visibility: uprobes on the interpreter (php8.x, x86-64).
 *
 * php_execute_script(zend_file_handle *) starts the run of a script file:
 * its handle is noted per thread in php_script_exec_map and the script is
 * reported (PHP_EXECUTE_SCRIPT). compile_file(zend_file_handle *, int)
 * compiles that file and every included one: each is reported except the
 * running script's own handle, which php_execute_script already reported.
 * zend_prepare_string_for_scanning(zval *, zend_string *) is handed the
 * code of an eval() (PHP_EVAL_STRING), and php_base64_decode_ex returns the
 * decoded zend_string (PHP_BASE64_DECODE); both name the running script in
 * FS_PATH. Outside a script file (php -r) an eval names its code as the
 * interpreter does, and a decoding, which has no name, is not reported.
 * The handle stays valid while the script runs: the interpreter keeps it in
 * the caller's frame; a thread's entry goes when the thread exits.
 * Everything is user memory, read with bounded lengths; a string whose
 * length does not end at its terminator is not trusted. */

#include "sarnel.h"
#include "program_tags.h"
#include "common/ringbuf.h"
#include "common/process.h"

/* zend_string: refcount header (8), hash (8), len (8), then the bytes and
 * a NUL. zend_file_handle (PHP >= 8.1): a 40-byte handle union, then the
 * filename and opened_path zend_string pointers. zval: the value, then the
 * type byte. */
#define PHP_ZSTR_LEN_OFFSET 16
#define PHP_ZSTR_VAL_OFFSET 24
#define PHP_FILE_HANDLE_FILENAME_OFFSET 40
#define PHP_FILE_HANDLE_OPENED_PATH_OFFSET 48
#define PHP_ZVAL_TYPE_OFFSET 8
#define PHP_IS_STRING 6

/* Bytes kept of a path and of an evaluated or decoded string, NUL
 * included; powers of two, so a length is bounded by a mask. */
#define PHP_PATH_CAP 4096u
#define PHP_STRING_CAP 16384u
#define PHP_TLV_HEADER 4u

_Static_assert(sizeof(sarnel_msg_php_string_t) + 2 * PHP_TLV_HEADER + PHP_STRING_CAP + PHP_PATH_CAP <=
                   SARNEL_ALLOC_SLAB_SIZE,
               "a PHP string record fits a slab");
_Static_assert(sizeof(sarnel_msg_php_execute_script_t) + PHP_PATH_CAP <= SARNEL_ALLOC_SLAB_SIZE,
               "a PHP script record fits a slab");

/* The calling process's table entry, or null when the sensor excluded it
 * (the entry then is not needed). *upid is 0 for a process the table does
 * not know yet; its records go to the least-used ring. */
static __always_inline int php_process(struct upid_entry **entry, __u64 *upid)
{
    __s32 tgid = (__s32)(bpf_get_current_pid_tgid() >> 32);
    if (tgid == g_const_config.tgid_excluded)
        return 0;
    *entry = sarnel_upid_lookup(tgid);
    *upid = *entry ? (*entry)->upid : 0;
    if (*upid && bpf_map_lookup_elem(&excluded_upids, upid))
        return 0;
    return 1;
}

/* Copies the zend_string at zstr into dst as a NUL-terminated text of at
 * most cap bytes (cap a power of two). Returns the bytes written with the
 * NUL, or 0 when the string cannot be read or does not look like one. */
static __always_inline __u32 php_read_zstr(const void *zstr, __u8 *dst, __u32 cap)
{
    if (!zstr)
        return 0;
    __u64 len = 0;
    if (bpf_probe_read_user(&len, sizeof(len), (const __u8 *)zstr + PHP_ZSTR_LEN_OFFSET) != 0)
        return 0;
    const __u8 *val = (const __u8 *)zstr + PHP_ZSTR_VAL_OFFSET;
    __u8 terminator = 1;
    if (len >= (1ull << 31) || bpf_probe_read_user(&terminator, 1, val + len) != 0 || terminator != 0)
        return 0;
    __u64 n = len < cap - 1 ? len : cap - 1;
    barrier_var(n);
    n &= cap - 1;
    if (n && bpf_probe_read_user(dst, n, val) != 0)
        return 0;
    dst[n] = 0;
    return (__u32)n + 1;
}

static __always_inline const void *php_user_pointer(const void *base, __u32 offset)
{
    const void *value = 0;
    if (bpf_probe_read_user(&value, sizeof(value), (const __u8 *)base + offset) != 0)
        return 0;
    return value;
}

/* The path of a file handle: the path the interpreter opened, or the name
 * it was given. */
static __always_inline __u32 php_read_handle_path(const void *handle, __u8 *dst)
{
    __u32 size = php_read_zstr(php_user_pointer(handle, PHP_FILE_HANDLE_OPENED_PATH_OFFSET), dst, PHP_PATH_CAP);
    if (size == 0)
        size = php_read_zstr(php_user_pointer(handle, PHP_FILE_HANDLE_FILENAME_OFFSET), dst, PHP_PATH_CAP);
    return size;
}

/* The file handle of the script this thread runs, or null. */
static __always_inline const void *php_running_script(void)
{
    pid_t tid = (pid_t)bpf_get_current_pid_tgid();
    __u64 *handle = bpf_map_lookup_elem(&php_script_exec_map, &tid);
    return handle ? (const void *)*handle : 0;
}

/* One PHP_EXECUTE_SCRIPT record for the file behind handle. */
static __always_inline int php_script_send(const void *handle)
{
    struct upid_entry *entry = 0;
    __u64 upid = 0;
    if (!php_process(&entry, &upid))
        return 0;
    struct alloc_slab *slab = sarnel_slab_alloc();
    if (!slab) {
        SARNEL_ERROR(BPF_ERR_PHP_NOMEM, SARNEL_MSG_PHP_EXECUTE_SCRIPT, 0, 0);
        sarnel_count_dropped(SARNEL_MSG_PHP_EXECUTE_SCRIPT);
        return 0;
    }
    sarnel_msg_php_execute_script_t *msg = (sarnel_msg_php_execute_script_t *)slab->buf;
    __u32 size = php_read_handle_path(handle, &slab->buf[sizeof(*msg)]);
    /* No path, no record: the consumer would drop it anyway. */
    if (size != 0) {
        __builtin_memset(msg, 0, sizeof(*msg));
        msg->header.kind = SARNEL_MSG_PHP_EXECUTE_SCRIPT;
        msg->upid = upid;
        msg->tgid = (__u32)(bpf_get_current_pid_tgid() >> 32);
        __u64 uid_gid = bpf_get_current_uid_gid();
        msg->uid = (__u32)uid_gid;
        msg->gid = (__u32)(uid_gid >> 32);
        msg->mnt_ns_id = sarnel_task_mnt_ns(bpf_get_current_task_btf());
        msg->timestamp = sarnel_real_now_ns();
        msg->path_size = size;
        sarnel_msg_send(upid, entry ? &entry->info : 0, slab->buf, sizeof(*msg) + size, SARNEL_NO_SEQNO_OFFSET);
    }
    sarnel_slab_free(slab);
    return 0;
}

/* One PHP_EVAL_STRING or PHP_BASE64_DECODE record: the string, then the
 * running script's path, or fallback_name where no script runs (null: no
 * record, nothing names the code). */
static __always_inline int php_string_send(__u32 kind, __u16 type, const void *zstr, const void *fallback_name)
{
    struct upid_entry *entry = 0;
    __u64 upid = 0;
    if (!zstr || !php_process(&entry, &upid))
        return 0;
    const void *script = php_running_script();
    if (!script && !fallback_name)
        return 0;
    struct alloc_slab *slab = sarnel_slab_alloc();
    if (!slab) {
        SARNEL_ERROR(BPF_ERR_PHP_NOMEM, kind, 0, 0);
        sarnel_count_dropped(kind);
        return 0;
    }
    const __u32 first = sizeof(sarnel_msg_php_string_t);
    __u32 size = php_read_zstr(zstr, &slab->buf[first + PHP_TLV_HEADER], PHP_STRING_CAP);
    if (size == 0)
        goto out;
    tlv_t *text = (tlv_t *)&slab->buf[first];
    text->type = type;
    text->length = (__u16)size;

    __u32 second = first + PHP_TLV_HEADER + size;
    barrier_var(second);
    if (second > first + PHP_TLV_HEADER + PHP_STRING_CAP)
        goto out;
    __u8 *path = &slab->buf[second + PHP_TLV_HEADER];
    __u32 path_size = script ? php_read_handle_path(script, path) : 0;
    if (path_size == 0 && fallback_name)
        path_size = php_read_zstr(fallback_name, path, PHP_PATH_CAP);
    if (path_size == 0)
        goto out;
    tlv_t *file = (tlv_t *)&slab->buf[second];
    file->type = TLV_FS_PATH;
    file->length = (__u16)path_size;

    sarnel_msg_php_string_t *msg = (sarnel_msg_php_string_t *)slab->buf;
    __builtin_memset(msg, 0, sizeof(*msg));
    msg->header.kind = kind;
    msg->upid = upid;
    msg->timestamp = sarnel_real_now_ns();
    msg->tlv_size = 2 * PHP_TLV_HEADER + size + path_size;
    sarnel_msg_send(upid, entry ? &entry->info : 0, slab->buf, first + msg->tlv_size, SARNEL_NO_SEQNO_OFFSET);
out:
    sarnel_slab_free(slab);
    return 0;
}

SARNEL_PROGRAM(php_visibility_php_execute_script_uprobe, struct pt_regs *ctx)
{
    const void *handle = (const void *)PT_REGS_PARM1(ctx);
    if (!handle)
        return 0;
    pid_t tid = (pid_t)bpf_get_current_pid_tgid();
    __u64 value = (__u64)handle;
    bpf_map_update_elem(&php_script_exec_map, &tid, &value, BPF_ANY);
    return php_script_send(handle);
}

SARNEL_PROGRAM(php_visibility_compile_compile_file_uprobe, struct pt_regs *ctx)
{
    const void *handle = (const void *)PT_REGS_PARM1(ctx);
    if (!handle || handle == php_running_script())
        return 0;
    return php_script_send(handle);
}

SARNEL_PROGRAM(php_visibility_extended_zend_prepare_string_uprobe, struct pt_regs *ctx)
{
    const void *code = (const void *)PT_REGS_PARM1(ctx);
    if (!code)
        return 0;
    __u8 type = 0;
    const void *source = 0;
    if (bpf_probe_read_user(&type, sizeof(type), (const __u8 *)code + PHP_ZVAL_TYPE_OFFSET) != 0 ||
        type != PHP_IS_STRING || bpf_probe_read_user(&source, sizeof(source), code) != 0)
        return 0;
    /* Outside a script file (php -r) the code's own name stands for it. */
    return php_string_send(SARNEL_MSG_PHP_EVAL_STRING, TLV_PHP_EVAL_STRING, source, (const void *)PT_REGS_PARM2(ctx));
}

SARNEL_PROGRAM(php_visibility_extended_base64_decode_uretprobe, struct pt_regs *ctx)
{
    return php_string_send(SARNEL_MSG_PHP_BASE64_DECODE, TLV_PHP_BASE64_DECODE_STRING, (const void *)PT_REGS_RC(ctx),
                           0);
}
