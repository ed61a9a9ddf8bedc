// SPDX-License-Identifier: GPL-2.0
/* Key and value types of the maps that only the programs read and write.
 * The layouts user space touches live in bpf/shared/sarnel_bpf_shared.h;
 * these are sized here and get their fields with the programs that use them. */
#ifndef SARNEL_BPF_MAP_TYPES_H
#define SARNEL_BPF_MAP_TYPES_H

#include "bpf/shared/sarnel_bpf_shared.h"

#define SARNEL_OPAQUE_TYPE(name, size) \
    typedef struct name { __u8 bytes[size]; } name##_t; \
    SARNEL_ASSERT_SIZE(struct name, size)
#define SARNEL_OPAQUE_STRUCT(name, size) \
    struct name { __u8 bytes[size]; }; \
    SARNEL_ASSERT_SIZE(struct name, size)

/* Hook arguments stashed from entry to return, N 64-bit values. */
struct sarnel_args_1 { __u64 args[1]; };
struct sarnel_args_2 { __u64 args[2]; };
struct sarnel_args_3 { __u64 args[3]; };
struct sarnel_args_4 { __u64 args[4]; };
struct sarnel_args_5 { __u64 args[5]; };

struct sarnel_ipv6_key { __u32 addr[4]; };
struct sarnel_u64_pair { __u64 val[2]; };
struct sarnel_env_scratch { char buf[32768]; };

typedef __u32 cf_active_files_array_index_t;
typedef __u32 mount_count_t;
typedef __u64 upid_refcount_t;

SARNEL_OPAQUE_TYPE(container_context, 128);
SARNEL_OPAQUE_STRUCT(cf_hook_context, 144);
SARNEL_OPAQUE_TYPE(env_op_rate_limit_key, 24);
SARNEL_OPAQUE_TYPE(data_socket_key, 8);
SARNEL_OPAQUE_TYPE(data_socket_val, 16);
SARNEL_OPAQUE_STRUCT(kml_hook_context, 8264);
SARNEL_OPAQUE_TYPE(mem_exe_inode_key, 32);
SARNEL_OPAQUE_TYPE(prctl_rate_limit_key, 8);
SARNEL_OPAQUE_STRUCT(net_udp_conn, 64);
SARNEL_OPAQUE_TYPE(php_script_key, 24);
SARNEL_OPAQUE_TYPE(php_eval_string_key, 24);
SARNEL_OPAQUE_TYPE(php_base64_decode_key, 24);
SARNEL_OPAQUE_STRUCT(path_buf, 4112);
SARNEL_OPAQUE_STRUCT(prog_load_hook_context, 296);
SARNEL_OPAQUE_TYPE(cmdline_redirect_info, 360);
/* ssh_sessions_map value, keyed by the inode of the connection's socket:
 * what the SSH family (syscalls/ssh.h) has captured of one connection that
 * the daemon accepted, until its SSH_CONN record leaves. The data areas are
 * read only up to their lengths. */
#define SSH_SESSION_TEXT_MAX 63  /* an identification text or user-name record */
#define SSH_SESSION_KEY_MAX 1023 /* a key entry */
#define SSH_SESSION_KEXINIT_MAX 2047
#define SSH_SESSION_EARLIER_KEYS 4
#define SSH_SESSION_EARLIER_SIZE 2000
typedef struct ssh_session {
    __u64 ssh_session_id;
    __u64 daemon_upid;  /* the daemon that accepted */
    __u64 session_upid; /* its per-connection process, once it spoke */
    __u64 sock_inode;
    sarnel_ssh_tuple_t tuple;
    __u8 family;
    __u8 kex_stage;    /* kex_stage_t */
    __u8 flags;        /* ssh_flags_t */
    __u8 keys_offered; /* saturates at 255 */
    __u8 earlier_count;
    __u8 line_pos;  /* bytes of the client's current line, up to 255 */
    __u8 line_skip; /* that line is not an identification line */
    __u8 pad0;
    __u16 server_ver_len;
    __u16 client_ver_len;
    __u16 kexinit_len;
    __u16 username_len;
    __u16 last_key_len;
    __u16 earlier_len;
    __u16 earlier_lens[SSH_SESSION_EARLIER_KEYS];
    __u8 pad1[28];
    char server_ver[64];
    char client_ver[64];
    __u8 username[64];
    __u8 last_key[1024];
    __u8 earlier[SSH_SESSION_EARLIER_SIZE];
    __u8 kexinit[2048];
} ssh_session_t;
SARNEL_ASSERT_SIZE(struct ssh_session, 5392);
SARNEL_ASSERT_OFFSET(struct ssh_session, server_ver, 128);
SARNEL_ASSERT_OFFSET(struct ssh_session, earlier, 1344);
SARNEL_ASSERT_OFFSET(struct ssh_session, kexinit, 3344);
SARNEL_OPAQUE_TYPE(ssh_rate_limit_key, 16);
SARNEL_OPAQUE_TYPE(ratelimit_key, 16);
SARNEL_OPAQUE_TYPE(ratelimit_entry, 16);
SARNEL_OPAQUE_STRUCT(hook_context_key, 8);
SARNEL_OPAQUE_STRUCT(hook_context, 12464);
SARNEL_OPAQUE_TYPE(handled_upid_write_key, 16);
SARNEL_OPAQUE_TYPE(file_written_key, 16);
SARNEL_OPAQUE_TYPE(file_written_value, 48);
SARNEL_OPAQUE_TYPE(fv_bounding_key, 40);

/* tpfb_sys_ctx value: a syscall's number, arguments and entry time. */
struct tpfb_sys_ctx {
    __u64 nr;
    __u64 args[6];
    __u64 ts;
};
SARNEL_ASSERT_SIZE(struct tpfb_sys_ctx, 64);

/* tpfb_mmap_inodes: the recorded mappers of the files entered into
 * uprobe_inode_mmaped, for INODE_MUNMAP. Three kinds of entry share the map
 * (dev is the encoded device, as in struct uprobe_inode):
 *   {0, dev, inode}                  a file: n = its recorded mappers, inode =
 *                                    the kernel's inode (its address); kept at
 *                                    n = 0 while processes older than the load
 *                                    map the file
 *   {tgid, LIST_DEV, HEAD}           a process: n = slots taken
 *   {tgid, LIST_DEV, slot < 64}      a process's slot: the file's inode, dev
 * A process's exec and exit give back its slots; the last mapper of a file
 * reports the unmap, unless a process older than the load still maps it. */
struct tpfb_mmap_inode {
    __u32 tgid;
    __u32 dev;
    __u64 inode;
};
SARNEL_ASSERT_SIZE(struct tpfb_mmap_inode, 16);

struct tpfb_mmap_value {
    __u64 inode; /* a slot: the file's inode; a file: the kernel's inode */
    __u64 n;     /* a file, a process: the count; a slot: the file's dev */
};
SARNEL_ASSERT_SIZE(struct tpfb_mmap_value, 16);

#define TPFB_MMAP_LIST_DEV 0xffffffffu
#define TPFB_MMAP_HEAD 0xffffffffffffffffull
#define TPFB_MMAP_SLOTS 64

/* tpfb_generations cells: the exclusion list (excluded_upids gained an
 * entry) and write tracking (started over with its feature). */
#define TPFB_GEN_EXCLUSION 0
#define TPFB_GEN_WRITTEN 1
#define TPFB_GEN_COUNT 2

/* Behind the generations, a line apart from them (the dispatchers read
 * those on every syscall): the UPIDs the exec record names most (parents,
 * group and session leaders), one cell per pid modulo the count. A cell
 * holds a UPID only while pid_to_upid holds that UPID under the pid in its
 * low bits. */
#define TPFB_UPID_CACHE_FIRST 16
#define TPFB_UPID_CACHE_CELLS 1024
#define TPFB_GENERATIONS_CELLS (TPFB_UPID_CACHE_FIRST + TPFB_UPID_CACHE_CELLS)

/* Files a process's leader entry tracks as written; more go to
 * file_written_context. */
#define TPFB_WRITTEN_SLOTS 8

/* A token bucket laid out as msg_ratelimit's values: 6-ms ticks and the
 * tokens left. A zeroed one fills at its first take, so it lets through
 * what a bucket made by that record would. */
struct tpfb_bucket {
    __u64 tick;
    __s64 tokens;
};

/* What the filters made of the last FS_OPEN or FS_CLOSE the process built:
 * its file (dentry, mount, the name's hash and length) and, in tick, the
 * 6-ms tick it was built in with TPFB_VERDICT_KEPT when a client took it. A
 * refusal by the empty bucket in that tick is counted by it for the same
 * file, without building the path again. */
struct tpfb_verdict {
    __u64 dentry;
    __u64 mnt;
    __u64 hash_len;
    __u64 tick;
};
#define TPFB_VERDICT_KEPT (1ull << 63)

/* tpfb_task_ctx value. upid and the verdict are the task's own; the written
 * part, the buckets and the filter verdicts are used in the group leader's
 * entry only, for all its threads. */
struct tpfb_task_ctx {
    __u64 upid;         /* 0: not known yet */
    __u32 excluded_gen; /* TPFB_GEN_EXCLUSION when the verdict was taken */
    __u32 excluded;
    __u32 written_gen;                 /* TPFB_GEN_WRITTEN the slots belong to */
    __u32 spilled;                     /* marks that went to file_written_context */
    __u64 written[TPFB_WRITTEN_SLOTS]; /* struct file *, 0: free */
    __u64 bucket_upid;                 /* the UPID fs_buckets belong to */
    struct tpfb_bucket fs_buckets[2];  /* the process's FS_OPEN and FS_CLOSE buckets */
    struct tpfb_verdict fs_verdicts[2]; /* and the filters' verdicts on their last records */
};
SARNEL_ASSERT_SIZE(struct tpfb_task_ctx, 192);

/* Inner-map templates of the map-in-maps whose shape is fixed. */
struct ipv4_policy_inner {
    __uint(type, BPF_MAP_TYPE_HASH);
    __type(key, __u32);
    __type(value, int);
    __uint(max_entries, 1);
};
struct ipv6_policy_inner {
    __uint(type, BPF_MAP_TYPE_HASH);
    __type(key, struct sarnel_ipv6_key);
    __type(value, int);
    __uint(max_entries, 1);
};
struct tm_bucket_inner {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __type(key, __u32);
    __type(value, hbfw_rule_t);
    __uint(max_entries, 8);
};

struct aio_kiocb;
struct super_block;

#endif /* SARNEL_BPF_MAP_TYPES_H */
