/* SPDX-License-Identifier: (GPL-2.0-only OR BSD-2-Clause) */
/*
 * The byte layouts that the eBPF programs of sarnel_bpf and the sensor's user
 * space share: the ring-buffer record header, the message kinds with their
 * minimum sizes and UPID offsets, TLV types, sub-structures and flag sets, the
 * ERROR record, the error and statistics lists, the map keys and values that
 * user space reads or writes, and the layouts of the contract globals.
 *
 * Plain C, included by the BPF sources (after vmlinux.h) and by C++. Only
 * fixed-width members, padding spelled out, no bool or enum members; every
 * size and offset is asserted here, and a test compares them with the
 * object's BTF.
 */
#ifndef SARNEL_BPF_SHARED_H
#define SARNEL_BPF_SHARED_H

#if !defined(__bpf__)
#include <linux/types.h>
#endif

#ifdef __cplusplus
#define SARNEL_ASSERT(cond, text) static_assert(cond, text)
#else
#define SARNEL_ASSERT(cond, text) _Static_assert(cond, text)
#endif
#define SARNEL_ASSERT_SIZE(type, size) SARNEL_ASSERT(sizeof(type) == (size), "size of " #type)
#define SARNEL_ASSERT_OFFSET(type, member, offset) \
    SARNEL_ASSERT(__builtin_offsetof(type, member) == (offset), "offset of " #type "." #member)

/* ------------------------------------------------------------------------ */
/* Records                                                                   */
/* ------------------------------------------------------------------------ */

/* Every ring-buffer record: this header, then the kind's payload. */
typedef struct sarnel_msg_header {
    __u32 kind;     /* sarnel_msg_kind_t */
    __u32 reserved; /* never written by the programs, never read */
} sarnel_msg_header_t;
SARNEL_ASSERT_SIZE(sarnel_msg_header_t, 8);
SARNEL_ASSERT_OFFSET(sarnel_msg_header_t, kind, 0);
SARNEL_ASSERT_OFFSET(sarnel_msg_header_t, reserved, 4);

/* Marks a kind whose UPID the dispatcher does not check. */
#define SARNEL_MSG_NO_UPID 0xffffffffu

/*
 * The message kinds, one row each: X(number, name, minimum record size,
 * payload offset of the UPID or SARNEL_MSG_NO_UPID). Kind 41 is unused and
 * has no row. The enum, the dispatcher's size checks and the names all come
 * from this table.
 */
#define SARNEL_MSG_KIND_TABLE(X)                                   \
    X(0, SARNEL_MSG_EXEC, 248, SARNEL_MSG_NO_UPID)                 \
    X(1, SARNEL_MSG_CRITICAL_FILE_ACCESSED, 48, 0)                 \
    X(2, SARNEL_MSG_CRITICAL_FILE_MODIFIED, 48, 0)                 \
    X(3, SARNEL_MSG_ENOEXEC, 48, 0)                                \
    X(4, SARNEL_MSG_ERROR, 40, SARNEL_MSG_NO_UPID)                 \
    X(5, SARNEL_MSG_EXIT, 40, SARNEL_MSG_NO_UPID)                  \
    X(6, SARNEL_MSG_NET_ACCEPT, 56, 0)                             \
    X(7, SARNEL_MSG_NET_BIND, 56, 0)                               \
    X(8, SARNEL_MSG_NET_CONNECT, 56, 0)                            \
    X(9, SARNEL_MSG_NET_DATA, 56, 0)                               \
    X(10, SARNEL_MSG_NET_LISTEN, 56, 0)                            \
    X(11, SARNEL_MSG_MEM_LOCKED, 40, 0)                            \
    X(12, SARNEL_MSG_MEM_MADVISE, 48, 0)                           \
    X(13, SARNEL_MSG_MEM_MAP, 64, 0)                               \
    X(14, SARNEL_MSG_MEM_PRCTL, 48, 0)                             \
    X(15, SARNEL_MSG_MEM_PROTECT, 48, 0)                           \
    X(16, SARNEL_MSG_MEM_PTRACE, 64, 0)                            \
    X(17, SARNEL_MSG_MEM_RLIMIT, 48, 0)                            \
    X(18, SARNEL_MSG_MEM_SHARED_LIB, 120, 0)                       \
    X(19, SARNEL_MSG_MEM_SHARED_LIB_NOPATH, 56, 0)                 \
    X(20, SARNEL_MSG_MEM_USER_RW, 56, 0)                           \
    X(21, SARNEL_MSG_CREATE_SOCKET, 32, 0)                         \
    X(22, SARNEL_MSG_NETLINK_SEND, 32, 0)                          \
    X(23, SARNEL_MSG_PKT_FILTER_ATTACH, 32, 0)                     \
    X(24, SARNEL_MSG_ENV_EMPTY, 24, 8)                             \
    X(25, SARNEL_MSG_ENV_CRITICAL, 32, 16)                         \
    X(26, SARNEL_MSG_FS_ACL, 152, 120)                             \
    X(27, SARNEL_MSG_FS_CHATTR, 152, 120)                          \
    X(28, SARNEL_MSG_FS_CHMOD, 152, 120)                           \
    X(29, SARNEL_MSG_FS_CHOWN, 152, 120)                           \
    X(30, SARNEL_MSG_FS_CLOSE, 152, 120)                           \
    X(31, SARNEL_MSG_FS_LINK, 144, 120)                            \
    X(32, SARNEL_MSG_FS_MKDIR, 144, 120)                           \
    X(33, SARNEL_MSG_FS_MOUNT, 160, 120)                           \
    X(34, SARNEL_MSG_FS_OPEN, 152, 120)                            \
    X(35, SARNEL_MSG_FS_RENAME, 152, 120)                          \
    X(36, SARNEL_MSG_FS_RMDIR, 144, 120)                           \
    X(37, SARNEL_MSG_FS_STATFS, 144, 120)                          \
    X(38, SARNEL_MSG_FS_UNLINK, 144, 120)                          \
    X(39, SARNEL_MSG_SETID, 32, 0)                                 \
    X(40, SARNEL_MSG_SHELL_FORK_ONLY, 48, SARNEL_MSG_NO_UPID)      \
    X(42, SARNEL_MSG_PROG_LOAD, 80, 0)                             \
    X(43, SARNEL_MSG_SIGNAL, 40, 8)                                \
    X(44, SARNEL_MSG_KERN_MOD_LOAD, 72, 8)                         \
    X(45, SARNEL_MSG_CAP_CHANGE, 56, 0)                            \
    X(46, SARNEL_MSG_CHROOT, 32, 0)                                \
    X(47, SARNEL_MSG_CONTAINER_CGROUP, 32, 0)                      \
    X(48, SARNEL_MSG_INODE_MMAP, 80, 0)                            \
    X(49, SARNEL_MSG_INODE_MUNMAP, 40, 0)                          \
    X(50, SARNEL_MSG_PHP_BASE64_DECODE, 32, 0)                     \
    X(51, SARNEL_MSG_PHP_EXECUTE_SCRIPT, 56, 0)                    \
    X(52, SARNEL_MSG_PHP_EVAL_STRING, 32, 0)                       \
    X(53, SARNEL_MSG_RUNDOWN_TGID, 24, 0)                          \
    X(54, SARNEL_MSG_FLOW_CONTROL, 40, 16)                         \
    X(55, SARNEL_MSG_FLOW_DATA, 56, 16)                            \
    X(56, SARNEL_MSG_SSH_CONN, 104, 0)                             \
    X(57, SARNEL_MSG_SURFACE_EXTRACTION, 32, 0)                    \
    X(58, SARNEL_MSG_HBFW_MATCH, 104, SARNEL_MSG_NO_UPID)          \
    X(59, SARNEL_MSG_POD, 56, 0)

#define SARNEL_ENUM_ROW_4(number, name, min_size, upid_at) name = number,
enum sarnel_msg_kind {
    SARNEL_MSG_KIND_TABLE(SARNEL_ENUM_ROW_4)
    SARNEL_MSG_MAX = 60
};
typedef __u32 sarnel_msg_kind_t;

/* The UPID, the 64-bit unique process id. */
typedef __u64 upid_t;

/* ------------------------------------------------------------------------ */
/* TLVs                                                                      */
/* ------------------------------------------------------------------------ */

/* One entry of a payload's TLV area; `length` value bytes follow. */
typedef struct tlv {
    __u16 type; /* tlv_type_t */
    __u16 length;
} tlv_t;
SARNEL_ASSERT_SIZE(tlv_t, 4);
SARNEL_ASSERT_OFFSET(tlv_t, type, 0);
SARNEL_ASSERT_OFFSET(tlv_t, length, 2);

enum tlv_type {
    TLV_EXEC_PATH = 0,
    TLV_EXEC_ARGS = 1,
    TLV_EXEC_ENV = 2,
    TLV_EXEC_CWD = 3,
    TLV_EXEC_ROOT = 4,
    TLV_EXEC_SCRIPT = 5,
    TLV_EXEC_SHELL_REDIRECT_PID_INFO = 6,
    TLV_EXEC_SHELL_REDIRECT_PGID_INFO = 7,
    TLV_SHELL_REDIRECT_STDIN_PATH = 8,
    TLV_SHELL_REDIRECT_STDOUT_PATH = 9,
    TLV_SHELL_REDIRECT_STDERR_PATH = 10,
    TLV_SHELL_CONNECTION_V4_INFO = 11,
    TLV_NET_TUPLE_ANON = 12,
    TLV_NET_TUPLE_V4 = 13,
    TLV_NET_TUPLE_V6 = 14,
    TLV_NET_DATA = 15,
    TLV_NET_CBPF_FILTER = 16,
    TLV_FS_ACL_OLD = 17,
    TLV_FS_ACL_NEW = 18,
    TLV_FS_PATH = 19,
    TLV_FS_UPIDS = 20,
    TLV_PROG_LOAD_LICENSE = 21,
    TLV_PROG_LOAD_NAME = 22,
    TLV_DEV_NAME = 23,
    TLV_FS_TYPE = 24,
    TLV_KERN_MOD_LOAD_FILE = 25,
    TLV_KERN_MOD_LOAD_UARGS = 26,
    TLV_CONTAINER_CGROUP_PATH = 27,
    TLV_CONTAINER_ID = 28,
    TLV_MMAP_PATH = 29,
    TLV_ENV_CRITICAL = 30,
    TLV_TASK_COMM = 31,
    TLV_TASK_COMM_LEADER = 32,
    TLV_HTTP_REQUEST_START_LINE = 33,
    TLV_HTTP_HEADERS = 34,
    TLV_NET_ICMP = 35,
    TLV_POD_ID = 36,
    TLV_PHP_EVAL_STRING = 37,
    TLV_PHP_BASE64_DECODE_STRING = 38,
};
typedef __u16 tlv_type_t;

/* ------------------------------------------------------------------------ */
/* Sub-structures that several kinds share                                  */
/* ------------------------------------------------------------------------ */

typedef struct sarnel_timespec64 {
    __s64 tv_sec;
    __s64 tv_nsec;
} sarnel_timespec64_t;
SARNEL_ASSERT_SIZE(sarnel_timespec64_t, 16);
SARNEL_ASSERT_OFFSET(sarnel_timespec64_t, tv_sec, 0);
SARNEL_ASSERT_OFFSET(sarnel_timespec64_t, tv_nsec, 8);

/* A user and group id pair. */
typedef struct sarnel_cred_pair {
    __u32 uid;
    __u32 gid;
} sarnel_cred_pair_t;
SARNEL_ASSERT_SIZE(sarnel_cred_pair_t, 8);
SARNEL_ASSERT_OFFSET(sarnel_cred_pair_t, uid, 0);
SARNEL_ASSERT_OFFSET(sarnel_cred_pair_t, gid, 4);

/* The identity of a file. */
typedef struct sarnel_fs_metadata {
    sarnel_timespec64_t ctime;
    sarnel_timespec64_t mtime;
    __u64 inode;
    __u32 dev_id;      /* kernel-internal device number */
    __u32 dev_mnt_ctr; /* the device's mount counter */
    __u64 mnt_ns_id;
    __u64 fs_magic;
} sarnel_fs_metadata_t;
SARNEL_ASSERT_SIZE(sarnel_fs_metadata_t, 64);
SARNEL_ASSERT_OFFSET(sarnel_fs_metadata_t, ctime, 0);
SARNEL_ASSERT_OFFSET(sarnel_fs_metadata_t, mtime, 16);
SARNEL_ASSERT_OFFSET(sarnel_fs_metadata_t, inode, 32);
SARNEL_ASSERT_OFFSET(sarnel_fs_metadata_t, dev_id, 40);
SARNEL_ASSERT_OFFSET(sarnel_fs_metadata_t, dev_mnt_ctr, 44);
SARNEL_ASSERT_OFFSET(sarnel_fs_metadata_t, mnt_ns_id, 48);
SARNEL_ASSERT_OFFSET(sarnel_fs_metadata_t, fs_magic, 56);

/* Connection tuples; ports and addresses in network byte order. */
typedef struct connection_tuple_anon {
    __u16 sport;
    __u16 dport;
} connection_tuple_anon_t;
SARNEL_ASSERT_SIZE(connection_tuple_anon_t, 4);
SARNEL_ASSERT_OFFSET(connection_tuple_anon_t, sport, 0);
SARNEL_ASSERT_OFFSET(connection_tuple_anon_t, dport, 2);

typedef struct connection_tuple_v4 {
    __u16 sport;
    __u16 dport;
    __u32 saddr;
    __u32 daddr;
} connection_tuple_v4_t;
SARNEL_ASSERT_SIZE(connection_tuple_v4_t, 12);
SARNEL_ASSERT_OFFSET(connection_tuple_v4_t, sport, 0);
SARNEL_ASSERT_OFFSET(connection_tuple_v4_t, dport, 2);
SARNEL_ASSERT_OFFSET(connection_tuple_v4_t, saddr, 4);
SARNEL_ASSERT_OFFSET(connection_tuple_v4_t, daddr, 8);

typedef struct connection_tuple_v6 {
    __u16 sport;
    __u16 dport;
    __u8 pad0[4];
    __u8 saddr[16];
    __u8 daddr[16];
} connection_tuple_v6_t;
SARNEL_ASSERT_SIZE(connection_tuple_v6_t, 40);
SARNEL_ASSERT_OFFSET(connection_tuple_v6_t, sport, 0);
SARNEL_ASSERT_OFFSET(connection_tuple_v6_t, dport, 2);
SARNEL_ASSERT_OFFSET(connection_tuple_v6_t, saddr, 8);
SARNEL_ASSERT_OFFSET(connection_tuple_v6_t, daddr, 24);

enum pid_redirect_flags {
    STDOUT_APPEND = 1,
    STDERR_APPEND = 2,
};
typedef __u32 pid_redirect_flags_t;

typedef struct pid_redirect_info {
    __s32 pid;
    __u32 cmd_index; /* position of the command in its pipeline */
    __u32 flags;     /* pid_redirect_flags_t */
    __u32 stdin_mode;
    __u32 stdout_mode;
    __u32 stderr_mode;
    __u64 upid;
} pid_redirect_info_t;
SARNEL_ASSERT_SIZE(pid_redirect_info_t, 32);
SARNEL_ASSERT_OFFSET(pid_redirect_info_t, pid, 0);
SARNEL_ASSERT_OFFSET(pid_redirect_info_t, cmd_index, 4);
SARNEL_ASSERT_OFFSET(pid_redirect_info_t, flags, 8);
SARNEL_ASSERT_OFFSET(pid_redirect_info_t, stdin_mode, 12);
SARNEL_ASSERT_OFFSET(pid_redirect_info_t, stdout_mode, 16);
SARNEL_ASSERT_OFFSET(pid_redirect_info_t, stderr_mode, 20);
SARNEL_ASSERT_OFFSET(pid_redirect_info_t, upid, 24);

/* An ACL: this head, then `count` entries. */
typedef struct fs_acl {
    __u32 count;
    __u8 is_uncached_acl;
    __u8 pad0[3];
} fs_acl_t;
SARNEL_ASSERT_SIZE(fs_acl_t, 8);
SARNEL_ASSERT_OFFSET(fs_acl_t, count, 0);
SARNEL_ASSERT_OFFSET(fs_acl_t, is_uncached_acl, 4);

typedef struct fs_acl_entry {
    __s16 tag;
    __u16 perm;
    __u32 id; /* uid or gid */
} fs_acl_entry_t;
SARNEL_ASSERT_SIZE(fs_acl_entry_t, 8);
SARNEL_ASSERT_OFFSET(fs_acl_entry_t, tag, 0);
SARNEL_ASSERT_OFFSET(fs_acl_entry_t, perm, 2);
SARNEL_ASSERT_OFFSET(fs_acl_entry_t, id, 4);

/* ------------------------------------------------------------------------ */
/* Flag sets and enumerations carried in payloads                           */
/* ------------------------------------------------------------------------ */

enum bpf_exec_flags {
    BPF_NO_FLAGS = 0,
    BPF_IFN_DELETED = 1,
    BPF_IFN_TRUNCATED = 2,
    BPF_CWD_DELETED = 4,
    BPF_CWD_TRUNCATED = 8,
    BPF_ROOT_DELETED = 16,
    BPF_ROOT_TRUNCATED = 32,
    BPF_SCRIPT_DELETED = 64,
    BPF_SCRIPT_TRUNCATED = 128,
    BPF_SCRIPT_UNRESOLVED = 256,
    BPF_ENV_TRUNCATED = 512,
    BPF_SYNTHETIC = 1024,
    BPF_NEW_SESSION = 2048,
    BPF_NEW_PROCESS_GROUP = 4096,
    BPF_SHELL_REDIRECT = 8192,
    BPF_PHP_EXEC_CMD = 16384,
    BPF_CONTAINER_INIT = 32768,
    BPF_CONTAINER_INIT_EXEC = 65536,
    BPF_EXEC_POD_ID = 131072,
};
typedef __u32 bpf_exec_flags_t;

enum bpf_fs_flags {
    BPF_FS_NO_FLAGS = 0,
    BPF_FS_SOURCE_DELETED = 1,
    BPF_FS_SOURCE_TRUNCATED = 2,
    BPF_FS_TARGET_DELETED = 4,
    BPF_FS_TARGET_TRUNCATED = 8,
    BPF_FS_ROOT_DELETED = 16,
    BPF_FS_ROOT_TRUNCATED = 32,
};
typedef __u32 bpf_fs_flags_t;

enum dpath_flags {
    DPATH_NO_FLAGS = 0,
    DPATH_DELETED = 1,
    DPATH_TRUNCATED = 2,
};
typedef __u16 dpath_flags_t;

enum bpf_event_client_id {
    NO_CLIENT = 0,
    FS_CLIENT = 1,
    FV_CLIENT = 2,
    CE_CLIENT = 4,
};
typedef __u32 bpf_event_client_id_t;

enum bpf_exit_flags {
    BPF_EXIT_PROCESS = 1,
    BPF_EXIT_GROUP = 2,
    BPF_EXIT_SESSION = 4,
    BPF_EXIT_NO_AUTO_REAP = 8,
};
typedef __u32 bpf_exit_flags_t;

enum cf_event_id {
    CF_ACCESSED = 1,
    CF_MODIFIED = 2,
};
typedef __u8 cf_event_id_t;

enum cgroup_msg_type {
    CGROUP_CREATED = 0,
    CGROUP_REMOVED = 1,
};
typedef __u8 cgroup_msg_type_t;

enum pod_msg_type {
    POD_CREATED = 0,
    POD_REMOVED = 1,
};
typedef __u8 pod_msg_type_t;

enum bpf_network_flags {
    BPF_NET_FLOW_SESSION_SAMPLED = 1,
};
typedef __u8 bpf_network_flags_t;

enum connection_dir {
    CONN_DIR_OUTBOUND = 0,
    CONN_DIR_INBOUND = 1,
    CONN_DIR_NEITHER = 2,
};
typedef __u8 connection_dir_t;

enum net_app_proto {
    NET_APP_PROTO_DNS = 0,
    NET_APP_PROTO_FTP = 1,
    NET_APP_PROTO_HTTP_REQ = 2,
    NET_APP_PROTO_HTTP_RESP = 3,
    NET_APP_PROTO_IMAP = 4,
    NET_APP_PROTO_POP3 = 5,
    NET_APP_PROTO_SMTP = 6,
    NET_APP_PROTO_TLS = 7,
    NET_APP_PROTO_DBUS = 8,
    NET_APP_PROTO_ICMP = 9,
};
typedef __u8 net_app_proto_t;

enum pipeline_state {
    SHELL_PIPELINE_UNKNOWN = 0,
    SHELL_PIPELINE_COMPLETED = 1,
    SHELL_PIPELINE_TRUNCATED = 2,
    SHELL_PIPELINE_EVICTED = 4,
};
typedef __u32 pipeline_state_t;

enum kml_action_type {
    KML_ACTION_INVALID = 0,
    KML_ACTION_MEMORY = 1,
    KML_ACTION_FILE = 2,
};
typedef __u32 kml_action_type_t;

enum mem_method {
    MEM_METHOD_PROCFS = 0,
    MEM_METHOD_PROCESS_VM = 1,
};
typedef __u8 mem_method_t;

enum ssh_flags {
    SSH_FLAG_NONE = 0,
    SSH_FLAG_USERNAME_TRUNCATED = 1,
    SSH_FLAG_KEXINIT_TRUNCATED = 2,
    SSH_FLAG_TRIED_PASSWORD = 4,
    SSH_FLAG_KEY_DATA_DISCARDED = 8,
    SSH_FLAG_KEY_TYPE_UNSUPPORTED = 16,
};
typedef __u8 ssh_flags_t;

enum kex_stage {
    SSH_KEX_STAGE_UNKNOWN = 0,
    SSH_KEX_STAGE_BANNER_SERVER = 1,
    SSH_KEX_STAGE_BANNER_CLIENT = 2,
    SSH_KEX_STAGE_INIT_CLIENT = 3,
    SSH_KEX_STAGE_DONE_OK = 4,
    SSH_KEX_STAGE_DONE_ERR = 5,
};
typedef __u8 kex_stage_t;

enum flow_transmission_type {
    FLOW_TRANSMISSION_TYPE_CLOSE = 0,
    FLOW_TRANSMISSION_TYPE_SENDMSG = 1,
    FLOW_TRANSMISSION_TYPE_RECVMSG = 2,
    FLOW_TRANSMISSION_TYPE_SSL_WRITE = 3,
    FLOW_TRANSMISSION_TYPE_SSL_WRITE_EX = 4,
    FLOW_TRANSMISSION_TYPE_SSL_READ = 5,
    FLOW_TRANSMISSION_TYPE_SSL_READ_EX = 6,
    FLOW_TRANSMISSION_TYPE_GOLANG_WRITE = 7,
    FLOW_TRANSMISSION_TYPE_GOLANG_READ = 8,
};
typedef __u8 flow_transmission_type_t;

/* ------------------------------------------------------------------------ */
/* The FLOW_DATA record: one segment of data a process sent or received     */
/* ------------------------------------------------------------------------ */

/* TLVs from `tlv_size` on, in this order: TLV_NET_TUPLE_V4 (family 2 only),
 * TLV_NET_DATA, TLV_TASK_COMM, then TLV_TASK_COMM_LEADER. */
typedef struct sarnel_msg_flow_data {
    sarnel_msg_header_t header;
    __u64 time_ns;             /* wall clock */
    __u16 family;              /* 0 when the socket is unknown, 2 for IPv4 */
    __u8 transmission_type;    /* flow_transmission_type_t */
    __u8 pad0[5];
    __u64 upid;
    __u32 uid;
    __u32 segment_index;
    __u32 segment_count;
    __u32 tlv_size;
    __u8 last_segment;         /* boolean */
    __u8 pad1[7];
} sarnel_msg_flow_data_t;
SARNEL_ASSERT_SIZE(sarnel_msg_flow_data_t, 56);
SARNEL_ASSERT_OFFSET(sarnel_msg_flow_data_t, time_ns, 8);
SARNEL_ASSERT_OFFSET(sarnel_msg_flow_data_t, family, 16);
SARNEL_ASSERT_OFFSET(sarnel_msg_flow_data_t, transmission_type, 18);
SARNEL_ASSERT_OFFSET(sarnel_msg_flow_data_t, upid, 24);
SARNEL_ASSERT_OFFSET(sarnel_msg_flow_data_t, uid, 32);
SARNEL_ASSERT_OFFSET(sarnel_msg_flow_data_t, segment_index, 36);
SARNEL_ASSERT_OFFSET(sarnel_msg_flow_data_t, segment_count, 40);
SARNEL_ASSERT_OFFSET(sarnel_msg_flow_data_t, tlv_size, 44);
SARNEL_ASSERT_OFFSET(sarnel_msg_flow_data_t, last_segment, 48);

/* ------------------------------------------------------------------------ */
/* The RUNDOWN_TGID record: one per thread group of the process rundown     */
/* ------------------------------------------------------------------------ */

typedef struct sarnel_msg_rundown_tgid {
    sarnel_msg_header_t header;
    __u64 upid; /* 0 while the process has no pid_to_upid entry */
    __u32 tgid;
    __u32 reserved;
} sarnel_msg_rundown_tgid_t;
SARNEL_ASSERT_SIZE(sarnel_msg_rundown_tgid_t, 24);
SARNEL_ASSERT_OFFSET(sarnel_msg_rundown_tgid_t, upid, 8);
SARNEL_ASSERT_OFFSET(sarnel_msg_rundown_tgid_t, tgid, 16);

/* ------------------------------------------------------------------------ */
/* Process records: EXEC (then TLVs), EXIT, SETID                            */
/* ------------------------------------------------------------------------ */

typedef struct sarnel_exec_upids {
    __u64 task;
    __u64 parent;
    __u64 group_leader;
    __u64 session_leader;
} sarnel_exec_upids_t;
SARNEL_ASSERT_SIZE(sarnel_exec_upids_t, 32);

/* EXEC: the fixed part, then TLVs in this order: PATH, CWD, ROOT, SCRIPT,
 * ARGS, ENV, the shell-pipeline TLVs, CONTAINER_ID, POD_ID. */
typedef struct sarnel_msg_exec {
    sarnel_msg_header_t header;
    __s32 pid;
    __u32 flags; /* bpf_exec_flags_t */
    __u64 ringbuf_seqno;
    sarnel_exec_upids_t upids;
    sarnel_cred_pair_t creds_real;
    sarnel_cred_pair_t creds_eff;
    sarnel_cred_pair_t creds_saved;
    __u64 creds_cap_permitted;
    __u64 ssh_session_id;
    __u64 start_time_real_ns;
    __u32 args_orig_size;
    __u32 pid_ns;
    char tty_name[64];
    sarnel_fs_metadata_t exec_metadata;
    __u32 tty_index;
    __u32 tlv_size;
} sarnel_msg_exec_t;
SARNEL_ASSERT_SIZE(sarnel_msg_exec_t, 8 + 240);
SARNEL_ASSERT_OFFSET(sarnel_msg_exec_t, pid, 8 + 0);
SARNEL_ASSERT_OFFSET(sarnel_msg_exec_t, flags, 8 + 4);
SARNEL_ASSERT_OFFSET(sarnel_msg_exec_t, ringbuf_seqno, 8 + 8);
SARNEL_ASSERT_OFFSET(sarnel_msg_exec_t, upids, 8 + 16);
SARNEL_ASSERT_OFFSET(sarnel_msg_exec_t, creds_real, 8 + 48);
SARNEL_ASSERT_OFFSET(sarnel_msg_exec_t, creds_eff, 8 + 56);
SARNEL_ASSERT_OFFSET(sarnel_msg_exec_t, creds_saved, 8 + 64);
SARNEL_ASSERT_OFFSET(sarnel_msg_exec_t, creds_cap_permitted, 8 + 72);
SARNEL_ASSERT_OFFSET(sarnel_msg_exec_t, ssh_session_id, 8 + 80);
SARNEL_ASSERT_OFFSET(sarnel_msg_exec_t, start_time_real_ns, 8 + 88);
SARNEL_ASSERT_OFFSET(sarnel_msg_exec_t, args_orig_size, 8 + 96);
SARNEL_ASSERT_OFFSET(sarnel_msg_exec_t, pid_ns, 8 + 100);
SARNEL_ASSERT_OFFSET(sarnel_msg_exec_t, tty_name, 8 + 104);
SARNEL_ASSERT_OFFSET(sarnel_msg_exec_t, exec_metadata, 8 + 168);
SARNEL_ASSERT_OFFSET(sarnel_msg_exec_t, tty_index, 8 + 232);
SARNEL_ASSERT_OFFSET(sarnel_msg_exec_t, tlv_size, 8 + 236);

typedef struct sarnel_msg_exit {
    sarnel_msg_header_t header;
    __s32 pid;
    __u32 flags; /* bpf_exit_flags_t */
    __u64 upid;
    __u64 leader; /* session leader with BPF_EXIT_SESSION, else process-group leader */
    __u64 end_time_real_ns;
} sarnel_msg_exit_t;
SARNEL_ASSERT_SIZE(sarnel_msg_exit_t, 8 + 32);
SARNEL_ASSERT_OFFSET(sarnel_msg_exit_t, pid, 8 + 0);
SARNEL_ASSERT_OFFSET(sarnel_msg_exit_t, flags, 8 + 4);
SARNEL_ASSERT_OFFSET(sarnel_msg_exit_t, upid, 8 + 8);
SARNEL_ASSERT_OFFSET(sarnel_msg_exit_t, leader, 8 + 16);
SARNEL_ASSERT_OFFSET(sarnel_msg_exit_t, end_time_real_ns, 8 + 24);

#define SARNEL_SETID_NEW_SESSION 1u
#define SARNEL_SETID_NEW_PROCESS_GROUP 2u
typedef struct sarnel_msg_setid {
    sarnel_msg_header_t header;
    __u64 upid;
    __s32 pid;
    __u32 setid_flags; /* SARNEL_SETID_* */
    __u64 ringbuf_seqno;
} sarnel_msg_setid_t;
SARNEL_ASSERT_SIZE(sarnel_msg_setid_t, 8 + 24);
SARNEL_ASSERT_OFFSET(sarnel_msg_setid_t, upid, 8 + 0);
SARNEL_ASSERT_OFFSET(sarnel_msg_setid_t, pid, 8 + 8);
SARNEL_ASSERT_OFFSET(sarnel_msg_setid_t, setid_flags, 8 + 12);
SARNEL_ASSERT_OFFSET(sarnel_msg_setid_t, ringbuf_seqno, 8 + 16);

/* ------------------------------------------------------------------------ */
/* Container records: CONTAINER_CGROUP (then TLVs), POD                      */
/* ------------------------------------------------------------------------ */

/* CONTAINER_CGROUP TLVs: CONTAINER_CGROUP_PATH, CONTAINER_ID, POD_ID. */
typedef struct sarnel_msg_container_cgroup {
    sarnel_msg_header_t header;
    __u64 upid;
    __u64 timestamp; /* real time, ns */
    __u8 type;       /* cgroup_msg_type_t */
    __u8 pad0[3];
    __u32 tlv_size;
} sarnel_msg_container_cgroup_t;
SARNEL_ASSERT_SIZE(sarnel_msg_container_cgroup_t, 8 + 24);
SARNEL_ASSERT_OFFSET(sarnel_msg_container_cgroup_t, upid, 8 + 0);
SARNEL_ASSERT_OFFSET(sarnel_msg_container_cgroup_t, timestamp, 8 + 8);
SARNEL_ASSERT_OFFSET(sarnel_msg_container_cgroup_t, type, 8 + 16);
SARNEL_ASSERT_OFFSET(sarnel_msg_container_cgroup_t, tlv_size, 8 + 20);

#define SARNEL_POD_ID_LEN 37
typedef struct sarnel_msg_pod {
    sarnel_msg_header_t header;
    __u64 upid;
    __u8 type; /* pod_msg_type_t */
    char pod_id[SARNEL_POD_ID_LEN];
    __u8 pad0[2];
} sarnel_msg_pod_t;
SARNEL_ASSERT_SIZE(sarnel_msg_pod_t, 8 + 48);
SARNEL_ASSERT_OFFSET(sarnel_msg_pod_t, upid, 8 + 0);
SARNEL_ASSERT_OFFSET(sarnel_msg_pod_t, type, 8 + 8);
SARNEL_ASSERT_OFFSET(sarnel_msg_pod_t, pod_id, 8 + 9);

/* ---- file-system records ---- */

/* Kernel-internal device number: major in bits 20-31, minor in bits 0-19. */
typedef __u32 bpf_dev_t;

/* Critical-file ids: one bit per row of the sensor's critical-file table. */
typedef __u64 cf_id_t;

/* The acting task of a file-system record. */
typedef struct common_proc_data {
    __u32 pid;  /* thread id */
    __u32 tgid; /* process id */
    __u32 uid;  /* real */
    __u32 gid;
    __u32 euid;
    __u32 egid;
    __u64 timestamp; /* real time, ns */
} common_proc_data_t;
SARNEL_ASSERT_SIZE(common_proc_data_t, 32);
SARNEL_ASSERT_OFFSET(common_proc_data_t, pid, 0);
SARNEL_ASSERT_OFFSET(common_proc_data_t, tgid, 4);
SARNEL_ASSERT_OFFSET(common_proc_data_t, uid, 8);
SARNEL_ASSERT_OFFSET(common_proc_data_t, gid, 12);
SARNEL_ASSERT_OFFSET(common_proc_data_t, euid, 16);
SARNEL_ASSERT_OFFSET(common_proc_data_t, egid, 20);
SARNEL_ASSERT_OFFSET(common_proc_data_t, timestamp, 24);

/* Inode attributes at the time of the operation; all 0 where the inode is
 * gone by the time the record is written (unlink, rmdir, rename source).
 * FS_CHMOD and FS_CHOWN carry the mode and owner before the call when the
 * call's enter found the inode while file-integrity monitoring was on. */
typedef struct msg_inode_data {
    __u32 mode;
    __u32 uid;
    __u32 gid;
    __u32 pad;
    __u64 ino;
    __s64 size;
    __u64 blocks;
    sarnel_timespec64_t ctime;
} msg_inode_data_t;
SARNEL_ASSERT_SIZE(msg_inode_data_t, 56);
SARNEL_ASSERT_OFFSET(msg_inode_data_t, mode, 0);
SARNEL_ASSERT_OFFSET(msg_inode_data_t, uid, 4);
SARNEL_ASSERT_OFFSET(msg_inode_data_t, gid, 8);
SARNEL_ASSERT_OFFSET(msg_inode_data_t, pad, 12);
SARNEL_ASSERT_OFFSET(msg_inode_data_t, ino, 16);
SARNEL_ASSERT_OFFSET(msg_inode_data_t, size, 24);
SARNEL_ASSERT_OFFSET(msg_inode_data_t, blocks, 32);
SARNEL_ASSERT_OFFSET(msg_inode_data_t, ctime, 40);

/* The file acted on. */
typedef struct common_file_data {
    __u64 mnt_ns_id;
    __u64 fs_magic;
    __s32 gendisk_flags;
    bpf_dev_t dev;
    msg_inode_data_t inode;
} common_file_data_t;
SARNEL_ASSERT_SIZE(common_file_data_t, 80);
SARNEL_ASSERT_OFFSET(common_file_data_t, mnt_ns_id, 0);
SARNEL_ASSERT_OFFSET(common_file_data_t, fs_magic, 8);
SARNEL_ASSERT_OFFSET(common_file_data_t, gendisk_flags, 16);
SARNEL_ASSERT_OFFSET(common_file_data_t, dev, 20);
SARNEL_ASSERT_OFFSET(common_file_data_t, inode, 24);

/* The head of every file-system payload (kinds 26-38). */
typedef struct fs_msg_common {
    common_proc_data_t proc;
    common_file_data_t file;
    __u32 pad;
    __u32 clients; /* bpf_event_client_id_t mask */
} fs_msg_common_t;
SARNEL_ASSERT_SIZE(fs_msg_common_t, 120);
SARNEL_ASSERT_OFFSET(fs_msg_common_t, proc, 0);
SARNEL_ASSERT_OFFSET(fs_msg_common_t, file, 32);
SARNEL_ASSERT_OFFSET(fs_msg_common_t, pad, 112);
SARNEL_ASSERT_OFFSET(fs_msg_common_t, clients, 116);

/* ACL types of FS_ACL and FS_CHMOD (0 in FS_CHMOD: no ACL in the change). */
#define SARNEL_FS_ACL_TYPE_ACCESS 0x8000
#define SARNEL_FS_ACL_TYPE_DEFAULT 0x4000

/* FS_ACL TLVs: FS_PATH, FS_ACL_NEW, FS_ACL_OLD. */
typedef struct sarnel_msg_fs_acl {
    sarnel_msg_header_t header;
    fs_msg_common_t common;
    __u64 upid;
    __u16 old_mode;
    __u8 pad0[2];
    __u32 reserved;
    __s32 acl_type; /* SARNEL_FS_ACL_TYPE_* */
    __u32 tlv_size;
} sarnel_msg_fs_acl_t;
SARNEL_ASSERT_SIZE(sarnel_msg_fs_acl_t, 8 + 144);
SARNEL_ASSERT_OFFSET(sarnel_msg_fs_acl_t, common, 8 + 0);
SARNEL_ASSERT_OFFSET(sarnel_msg_fs_acl_t, upid, 8 + 120);
SARNEL_ASSERT_OFFSET(sarnel_msg_fs_acl_t, old_mode, 8 + 128);
SARNEL_ASSERT_OFFSET(sarnel_msg_fs_acl_t, reserved, 8 + 132);
SARNEL_ASSERT_OFFSET(sarnel_msg_fs_acl_t, acl_type, 8 + 136);
SARNEL_ASSERT_OFFSET(sarnel_msg_fs_acl_t, tlv_size, 8 + 140);

/* FS_CHATTR TLVs: FS_PATH. */
typedef struct sarnel_msg_fs_chattr {
    sarnel_msg_header_t header;
    fs_msg_common_t common;
    __u64 upid;
    __u64 attr_flags; /* the FS_IOC_SETFLAGS value */
    __u32 reserved;
    __u32 tlv_size;
} sarnel_msg_fs_chattr_t;
SARNEL_ASSERT_SIZE(sarnel_msg_fs_chattr_t, 8 + 144);
SARNEL_ASSERT_OFFSET(sarnel_msg_fs_chattr_t, upid, 8 + 120);
SARNEL_ASSERT_OFFSET(sarnel_msg_fs_chattr_t, attr_flags, 8 + 128);
SARNEL_ASSERT_OFFSET(sarnel_msg_fs_chattr_t, reserved, 8 + 136);
SARNEL_ASSERT_OFFSET(sarnel_msg_fs_chattr_t, tlv_size, 8 + 140);

/* FS_CHMOD TLVs: FS_PATH, then FS_ACL_NEW and FS_ACL_OLD when acl_type is
 * set, then CONTAINER_ID for CE_CLIENT. */
typedef struct sarnel_msg_fs_chmod {
    sarnel_msg_header_t header;
    fs_msg_common_t common;
    __u64 upid;
    __u16 new_mode;
    __u8 pad0[2];
    __u32 flags;    /* bpf_fs_flags_t */
    __s32 acl_type; /* SARNEL_FS_ACL_TYPE_* or 0 */
    __u32 tlv_size;
} sarnel_msg_fs_chmod_t;
SARNEL_ASSERT_SIZE(sarnel_msg_fs_chmod_t, 8 + 144);
SARNEL_ASSERT_OFFSET(sarnel_msg_fs_chmod_t, upid, 8 + 120);
SARNEL_ASSERT_OFFSET(sarnel_msg_fs_chmod_t, new_mode, 8 + 128);
SARNEL_ASSERT_OFFSET(sarnel_msg_fs_chmod_t, flags, 8 + 132);
SARNEL_ASSERT_OFFSET(sarnel_msg_fs_chmod_t, acl_type, 8 + 136);
SARNEL_ASSERT_OFFSET(sarnel_msg_fs_chmod_t, tlv_size, 8 + 140);

/* FS_CHOWN TLVs: FS_PATH, then CONTAINER_ID for CE_CLIENT. An id left
 * unchanged by the call (-1) carries the file's current one. */
typedef struct sarnel_msg_fs_chown {
    sarnel_msg_header_t header;
    fs_msg_common_t common;
    __u64 upid;
    __u32 new_uid;
    __u32 new_gid;
    __u32 flags; /* bpf_fs_flags_t */
    __u32 tlv_size;
} sarnel_msg_fs_chown_t;
SARNEL_ASSERT_SIZE(sarnel_msg_fs_chown_t, 8 + 144);
SARNEL_ASSERT_OFFSET(sarnel_msg_fs_chown_t, upid, 8 + 120);
SARNEL_ASSERT_OFFSET(sarnel_msg_fs_chown_t, new_uid, 8 + 128);
SARNEL_ASSERT_OFFSET(sarnel_msg_fs_chown_t, new_gid, 8 + 132);
SARNEL_ASSERT_OFFSET(sarnel_msg_fs_chown_t, flags, 8 + 136);
SARNEL_ASSERT_OFFSET(sarnel_msg_fs_chown_t, tlv_size, 8 + 140);

/* FS_CLOSE TLVs: FS_PATH (the file), FS_PATH (the process's root). */
typedef struct sarnel_msg_fs_close {
    sarnel_msg_header_t header;
    fs_msg_common_t common;
    __u64 upid;
    __u32 file_value; /* the file's f_flags at close */
    __u32 flags;      /* bpf_fs_flags_t */
    __u32 reserved;
    __u32 tlv_size;
} sarnel_msg_fs_close_t;
SARNEL_ASSERT_SIZE(sarnel_msg_fs_close_t, 8 + 144);
SARNEL_ASSERT_OFFSET(sarnel_msg_fs_close_t, upid, 8 + 120);
SARNEL_ASSERT_OFFSET(sarnel_msg_fs_close_t, file_value, 8 + 128);
SARNEL_ASSERT_OFFSET(sarnel_msg_fs_close_t, flags, 8 + 132);
SARNEL_ASSERT_OFFSET(sarnel_msg_fs_close_t, reserved, 8 + 136);
SARNEL_ASSERT_OFFSET(sarnel_msg_fs_close_t, tlv_size, 8 + 140);

/* FS_LINK, FS_MKDIR, FS_RMDIR, FS_STATFS and FS_UNLINK: one FS_PATH TLV
 * (for FS_LINK the new name). */
typedef struct sarnel_msg_fs_path {
    sarnel_msg_header_t header;
    fs_msg_common_t common;
    __u64 upid;
    __u32 flags; /* bpf_fs_flags_t */
    __u32 tlv_size;
} sarnel_msg_fs_path_t;
SARNEL_ASSERT_SIZE(sarnel_msg_fs_path_t, 8 + 136);
SARNEL_ASSERT_OFFSET(sarnel_msg_fs_path_t, upid, 8 + 120);
SARNEL_ASSERT_OFFSET(sarnel_msg_fs_path_t, flags, 8 + 128);
SARNEL_ASSERT_OFFSET(sarnel_msg_fs_path_t, tlv_size, 8 + 132);

/* FS_MOUNT TLVs: FS_PATH (mount point), DEV_NAME, FS_TYPE, CONTAINER_ID;
 * each but the first only when known. */
typedef struct sarnel_msg_fs_mount {
    sarnel_msg_header_t header;
    fs_msg_common_t common;
    __u64 upid;
    __u64 mount_flags;
    __u64 container_time_ns; /* time since the container started */
    __u32 tlv_size;
    __u32 reserved;
} sarnel_msg_fs_mount_t;
SARNEL_ASSERT_SIZE(sarnel_msg_fs_mount_t, 8 + 152);
SARNEL_ASSERT_OFFSET(sarnel_msg_fs_mount_t, upid, 8 + 120);
SARNEL_ASSERT_OFFSET(sarnel_msg_fs_mount_t, mount_flags, 8 + 128);
SARNEL_ASSERT_OFFSET(sarnel_msg_fs_mount_t, container_time_ns, 8 + 136);
SARNEL_ASSERT_OFFSET(sarnel_msg_fs_mount_t, tlv_size, 8 + 144);
SARNEL_ASSERT_OFFSET(sarnel_msg_fs_mount_t, reserved, 8 + 148);

/* FS_OPEN TLVs: FS_PATH. */
typedef struct sarnel_msg_fs_open {
    sarnel_msg_header_t header;
    fs_msg_common_t common;
    __u64 upid;
    __s32 open_flags;
    __u32 flags;    /* bpf_fs_flags_t */
    __u8 created;   /* boolean: the open created the file */
    __u8 pad0[3];
    __u32 tlv_size;
} sarnel_msg_fs_open_t;
SARNEL_ASSERT_SIZE(sarnel_msg_fs_open_t, 8 + 144);
SARNEL_ASSERT_OFFSET(sarnel_msg_fs_open_t, upid, 8 + 120);
SARNEL_ASSERT_OFFSET(sarnel_msg_fs_open_t, open_flags, 8 + 128);
SARNEL_ASSERT_OFFSET(sarnel_msg_fs_open_t, flags, 8 + 132);
SARNEL_ASSERT_OFFSET(sarnel_msg_fs_open_t, created, 8 + 136);
SARNEL_ASSERT_OFFSET(sarnel_msg_fs_open_t, tlv_size, 8 + 140);

/* FS_RENAME TLVs: FS_PATH (old), FS_PATH (new). `common.file` is the object
 * moved. */
typedef struct sarnel_msg_fs_rename {
    sarnel_msg_header_t header;
    fs_msg_common_t common;
    __u64 upid;
    __u32 rename_value; /* the renameat2 flags */
    __u32 reserved;
    __u32 flags; /* bpf_fs_flags_t */
    __u32 tlv_size;
} sarnel_msg_fs_rename_t;
SARNEL_ASSERT_SIZE(sarnel_msg_fs_rename_t, 8 + 144);
SARNEL_ASSERT_OFFSET(sarnel_msg_fs_rename_t, upid, 8 + 120);
SARNEL_ASSERT_OFFSET(sarnel_msg_fs_rename_t, rename_value, 8 + 128);
SARNEL_ASSERT_OFFSET(sarnel_msg_fs_rename_t, reserved, 8 + 132);
SARNEL_ASSERT_OFFSET(sarnel_msg_fs_rename_t, flags, 8 + 136);
SARNEL_ASSERT_OFFSET(sarnel_msg_fs_rename_t, tlv_size, 8 + 140);

/* CRITICAL_FILE_ACCESSED and CRITICAL_FILE_MODIFIED. */
typedef struct sarnel_msg_critical_file {
    sarnel_msg_header_t header;
    __u64 upid;
    __u64 timestamp; /* real time, ns */
    __u64 ids;       /* cf_id_t bits */
    __u32 uid;       /* the file's owner */
    __u32 gid;
    __u8 rescan;     /* boolean: the maps need filling again */
    __u8 pad0;
    __u16 mode;
    __u32 pad1;
} sarnel_msg_critical_file_t;
SARNEL_ASSERT_SIZE(sarnel_msg_critical_file_t, 8 + 40);
SARNEL_ASSERT_OFFSET(sarnel_msg_critical_file_t, upid, 8 + 0);
SARNEL_ASSERT_OFFSET(sarnel_msg_critical_file_t, timestamp, 8 + 8);
SARNEL_ASSERT_OFFSET(sarnel_msg_critical_file_t, ids, 8 + 16);
SARNEL_ASSERT_OFFSET(sarnel_msg_critical_file_t, uid, 8 + 24);
SARNEL_ASSERT_OFFSET(sarnel_msg_critical_file_t, gid, 8 + 28);
SARNEL_ASSERT_OFFSET(sarnel_msg_critical_file_t, rescan, 8 + 32);
SARNEL_ASSERT_OFFSET(sarnel_msg_critical_file_t, mode, 8 + 34);

/* ---- Module, eBPF-program, SSH, PHP and inbound-HTTP records ---- */

/* PROG_LOAD: a bpf(BPF_PROG_LOAD) another process made; TLVs in this order,
 * each optional: PROG_LOAD_LICENSE, PROG_LOAD_NAME, CONTAINER_ID. */
typedef struct bpf_prog_load_info {
    __u64 first_insn; /* the first instruction as the probe read it */
    __u64 insns;      /* address of the instruction array in the loader */
    __u32 insn_cnt;   /* 8-byte instructions */
    __u32 pad;
} bpf_prog_load_info_t;
SARNEL_ASSERT_SIZE(bpf_prog_load_info_t, 24);

typedef struct sarnel_msg_prog_load {
    sarnel_msg_header_t header;
    __u64 upid;
    __u64 timestamp;           /* wall clock, ns */
    __u64 container_timestamp;
    __s32 ret;
    __u16 bpf_cmd;
    __u16 pad;
    __u32 prog_type;
    __u32 attach_btf_id;
    bpf_prog_load_info_t insns;
    __u32 pid;
    __u32 tlv_size;
} sarnel_msg_prog_load_t;
SARNEL_ASSERT_SIZE(sarnel_msg_prog_load_t, 8 + 72);
SARNEL_ASSERT_OFFSET(sarnel_msg_prog_load_t, upid, 8 + 0);
SARNEL_ASSERT_OFFSET(sarnel_msg_prog_load_t, timestamp, 8 + 8);
SARNEL_ASSERT_OFFSET(sarnel_msg_prog_load_t, container_timestamp, 8 + 16);
SARNEL_ASSERT_OFFSET(sarnel_msg_prog_load_t, ret, 8 + 24);
SARNEL_ASSERT_OFFSET(sarnel_msg_prog_load_t, bpf_cmd, 8 + 28);
SARNEL_ASSERT_OFFSET(sarnel_msg_prog_load_t, prog_type, 8 + 32);
SARNEL_ASSERT_OFFSET(sarnel_msg_prog_load_t, attach_btf_id, 8 + 36);
SARNEL_ASSERT_OFFSET(sarnel_msg_prog_load_t, insns, 8 + 40);
SARNEL_ASSERT_OFFSET(sarnel_msg_prog_load_t, pid, 8 + 64);
SARNEL_ASSERT_OFFSET(sarnel_msg_prog_load_t, tlv_size, 8 + 68);

/* KERN_MOD_LOAD: init_module (action 1) or finit_module (action 2); TLVs in
 * this order: KERN_MOD_LOAD_UARGS (optional), KERN_MOD_LOAD_FILE (file
 * loads). */
typedef struct sarnel_msg_kern_mod_load {
    sarnel_msg_header_t header;
    __u32 action; /* kml_action_type_t */
    __s32 pid;
    __u64 upid;
    __u64 session_leader;
    __u64 timestamp; /* wall clock, ns */
    __s32 ret;
    __u32 pad;
    __u64 umod;
    __u64 len;
    __s32 flags;
    __u32 tlv_size;
} sarnel_msg_kern_mod_load_t;
SARNEL_ASSERT_SIZE(sarnel_msg_kern_mod_load_t, 8 + 64);
SARNEL_ASSERT_OFFSET(sarnel_msg_kern_mod_load_t, action, 8 + 0);
SARNEL_ASSERT_OFFSET(sarnel_msg_kern_mod_load_t, pid, 8 + 4);
SARNEL_ASSERT_OFFSET(sarnel_msg_kern_mod_load_t, upid, 8 + 8);
SARNEL_ASSERT_OFFSET(sarnel_msg_kern_mod_load_t, session_leader, 8 + 16);
SARNEL_ASSERT_OFFSET(sarnel_msg_kern_mod_load_t, timestamp, 8 + 24);
SARNEL_ASSERT_OFFSET(sarnel_msg_kern_mod_load_t, ret, 8 + 32);
SARNEL_ASSERT_OFFSET(sarnel_msg_kern_mod_load_t, umod, 8 + 40);
SARNEL_ASSERT_OFFSET(sarnel_msg_kern_mod_load_t, len, 8 + 48);
SARNEL_ASSERT_OFFSET(sarnel_msg_kern_mod_load_t, flags, 8 + 56);
SARNEL_ASSERT_OFFSET(sarnel_msg_kern_mod_load_t, tlv_size, 8 + 60);

/* PHP_EXECUTE_SCRIPT: the fixed part, then path_size bytes of the path
 * (NUL included; no TLVs). */
typedef struct sarnel_msg_php_execute_script {
    sarnel_msg_header_t header;
    __u64 upid;
    __u32 tgid;
    __u32 uid;
    __u32 gid;
    __u32 pad;
    __u64 mnt_ns_id;
    __u64 timestamp; /* wall clock, ns */
    __u64 path_size;
} sarnel_msg_php_execute_script_t;
SARNEL_ASSERT_SIZE(sarnel_msg_php_execute_script_t, 8 + 48);
SARNEL_ASSERT_OFFSET(sarnel_msg_php_execute_script_t, upid, 8 + 0);
SARNEL_ASSERT_OFFSET(sarnel_msg_php_execute_script_t, tgid, 8 + 8);
SARNEL_ASSERT_OFFSET(sarnel_msg_php_execute_script_t, uid, 8 + 12);
SARNEL_ASSERT_OFFSET(sarnel_msg_php_execute_script_t, gid, 8 + 16);
SARNEL_ASSERT_OFFSET(sarnel_msg_php_execute_script_t, mnt_ns_id, 8 + 24);
SARNEL_ASSERT_OFFSET(sarnel_msg_php_execute_script_t, timestamp, 8 + 32);
SARNEL_ASSERT_OFFSET(sarnel_msg_php_execute_script_t, path_size, 8 + 40);

/* PHP_EVAL_STRING and PHP_BASE64_DECODE: TLVs PHP_EVAL_STRING or
 * PHP_BASE64_DECODE_STRING, then FS_PATH (the PHP file being run). */
typedef struct sarnel_msg_php_string {
    sarnel_msg_header_t header;
    __u64 upid;
    __u64 timestamp; /* wall clock, ns */
    __u32 reserved;
    __u32 tlv_size;
} sarnel_msg_php_string_t;
SARNEL_ASSERT_SIZE(sarnel_msg_php_string_t, 8 + 24);
SARNEL_ASSERT_OFFSET(sarnel_msg_php_string_t, upid, 8 + 0);
SARNEL_ASSERT_OFFSET(sarnel_msg_php_string_t, timestamp, 8 + 8);
SARNEL_ASSERT_OFFSET(sarnel_msg_php_string_t, tlv_size, 8 + 20);

/* SURFACE_EXTRACTION: TLVs HTTP_REQUEST_START_LINE (optional), then
 * HTTP_HEADERS (the selected header lines). */
typedef struct sarnel_msg_surface_probe {
    sarnel_msg_header_t header;
    __u64 upid;
    __u64 time_ns; /* wall clock */
    __u32 pad;
    __u32 tlv_size;
} sarnel_msg_surface_probe_t;
SARNEL_ASSERT_SIZE(sarnel_msg_surface_probe_t, 8 + 24);
SARNEL_ASSERT_OFFSET(sarnel_msg_surface_probe_t, upid, 8 + 0);
SARNEL_ASSERT_OFFSET(sarnel_msg_surface_probe_t, time_ns, 8 + 8);
SARNEL_ASSERT_OFFSET(sarnel_msg_surface_probe_t, tlv_size, 8 + 20);

/* SSH_CONN: one accepted SSH connection, then data_len bytes: the server
 * and client identification texts, the client's KEXINIT packet, the
 * user-name record (big-endian u32 length, the name) and key_count key
 * entries. Every u32 inside the data is big-endian. */
typedef struct sarnel_ssh_tuple {
    __u16 sport; /* network byte order */
    __u16 dport; /* network byte order */
    /* IPv4: saddr at 0, daddr at 4 (network byte order); IPv6: 4 unused
     * bytes, saddr at 4, daddr at 20. */
    __u8 addrs[36];
} sarnel_ssh_tuple_t;
SARNEL_ASSERT_SIZE(sarnel_ssh_tuple_t, 40);

typedef struct sarnel_msg_ssh_conn {
    sarnel_msg_header_t header;
    __u64 upid;            /* the daemon that accepted */
    __u64 session_upid;    /* its per-connection process; 0 when unknown */
    __u64 timestamp;       /* wall clock, ns */
    __u64 ssh_session_id;
    sarnel_ssh_tuple_t tuple;
    __u64 sock_inode;
    __u8 key_count;        /* key entries in the data */
    __u8 keys_offered;     /* keys the client offered in all */
    __u8 family;           /* 2 or 10 */
    __u8 flags;            /* ssh_flags_t */
    __u16 reserved;
    __u16 server_ver_len;
    __u16 client_ver_len;
    __u16 kexinit_len;
    __u16 username_len;    /* the user-name record with its u32 length */
    __u16 data_len;
} sarnel_msg_ssh_conn_t;
SARNEL_ASSERT_SIZE(sarnel_msg_ssh_conn_t, 8 + 96);
SARNEL_ASSERT_OFFSET(sarnel_msg_ssh_conn_t, upid, 8 + 0);
SARNEL_ASSERT_OFFSET(sarnel_msg_ssh_conn_t, session_upid, 8 + 8);
SARNEL_ASSERT_OFFSET(sarnel_msg_ssh_conn_t, timestamp, 8 + 16);
SARNEL_ASSERT_OFFSET(sarnel_msg_ssh_conn_t, ssh_session_id, 8 + 24);
SARNEL_ASSERT_OFFSET(sarnel_msg_ssh_conn_t, tuple, 8 + 32);
SARNEL_ASSERT_OFFSET(sarnel_msg_ssh_conn_t, sock_inode, 8 + 72);
SARNEL_ASSERT_OFFSET(sarnel_msg_ssh_conn_t, key_count, 8 + 80);
SARNEL_ASSERT_OFFSET(sarnel_msg_ssh_conn_t, keys_offered, 8 + 81);
SARNEL_ASSERT_OFFSET(sarnel_msg_ssh_conn_t, family, 8 + 82);
SARNEL_ASSERT_OFFSET(sarnel_msg_ssh_conn_t, flags, 8 + 83);
SARNEL_ASSERT_OFFSET(sarnel_msg_ssh_conn_t, server_ver_len, 8 + 86);
SARNEL_ASSERT_OFFSET(sarnel_msg_ssh_conn_t, client_ver_len, 8 + 88);
SARNEL_ASSERT_OFFSET(sarnel_msg_ssh_conn_t, kexinit_len, 8 + 90);
SARNEL_ASSERT_OFFSET(sarnel_msg_ssh_conn_t, username_len, 8 + 92);
SARNEL_ASSERT_OFFSET(sarnel_msg_ssh_conn_t, data_len, 8 + 94);

/* ---- Memory, signal and environment records ---- */

/* ENOEXEC: TLV_FS_PATH of the file the kernel refused to run. */
typedef struct sarnel_msg_enoexec {
    sarnel_msg_header_t header;
    __u64 upid;
    __u32 uid;
    __u32 gid;
    __u64 mnt_ns_id;
    __u64 time_boot_ns;
    __s32 pid;
    __u32 tlv_size;
} sarnel_msg_enoexec_t;
SARNEL_ASSERT_SIZE(sarnel_msg_enoexec_t, 8 + 40);
SARNEL_ASSERT_OFFSET(sarnel_msg_enoexec_t, upid, 8 + 0);
SARNEL_ASSERT_OFFSET(sarnel_msg_enoexec_t, uid, 8 + 8);
SARNEL_ASSERT_OFFSET(sarnel_msg_enoexec_t, gid, 8 + 12);
SARNEL_ASSERT_OFFSET(sarnel_msg_enoexec_t, mnt_ns_id, 8 + 16);
SARNEL_ASSERT_OFFSET(sarnel_msg_enoexec_t, time_boot_ns, 8 + 24);
SARNEL_ASSERT_OFFSET(sarnel_msg_enoexec_t, pid, 8 + 32);
SARNEL_ASSERT_OFFSET(sarnel_msg_enoexec_t, tlv_size, 8 + 36);

/* CHROOT: TLV_FS_PATH of the new root, then TLV_CONTAINER_ID when known. */
typedef struct sarnel_msg_chroot {
    sarnel_msg_header_t header;
    __u64 upid;
    __u64 time_ns;
    __u32 tlv_size;
    __u32 pad0;
} sarnel_msg_chroot_t;
SARNEL_ASSERT_SIZE(sarnel_msg_chroot_t, 8 + 24);
SARNEL_ASSERT_OFFSET(sarnel_msg_chroot_t, upid, 8 + 0);
SARNEL_ASSERT_OFFSET(sarnel_msg_chroot_t, time_ns, 8 + 8);
SARNEL_ASSERT_OFFSET(sarnel_msg_chroot_t, tlv_size, 8 + 16);

/* CAP_CHANGE: the new sets, then TLV_CONTAINER_ID. */
typedef struct sarnel_msg_cap_change {
    sarnel_msg_header_t header;
    __u64 upid;
    __u64 time_ns;
    __u64 cap_permitted;
    __u64 cap_effective;
    __u64 cap_inheritable;
    __u32 pad0;
    __u32 tlv_size;
} sarnel_msg_cap_change_t;
SARNEL_ASSERT_SIZE(sarnel_msg_cap_change_t, 8 + 48);
SARNEL_ASSERT_OFFSET(sarnel_msg_cap_change_t, upid, 8 + 0);
SARNEL_ASSERT_OFFSET(sarnel_msg_cap_change_t, time_ns, 8 + 8);
SARNEL_ASSERT_OFFSET(sarnel_msg_cap_change_t, cap_permitted, 8 + 16);
SARNEL_ASSERT_OFFSET(sarnel_msg_cap_change_t, cap_effective, 8 + 24);
SARNEL_ASSERT_OFFSET(sarnel_msg_cap_change_t, cap_inheritable, 8 + 32);
SARNEL_ASSERT_OFFSET(sarnel_msg_cap_change_t, tlv_size, 8 + 44);

typedef struct sarnel_msg_signal {
    sarnel_msg_header_t header;
    __u64 time_ns;
    __u64 sender_upid;
    __u64 target_upid; /* 0 when the target has no pid_to_upid entry */
    __u32 signal;
    __u32 pad0;
} sarnel_msg_signal_t;
SARNEL_ASSERT_SIZE(sarnel_msg_signal_t, 8 + 32);
SARNEL_ASSERT_OFFSET(sarnel_msg_signal_t, time_ns, 8 + 0);
SARNEL_ASSERT_OFFSET(sarnel_msg_signal_t, sender_upid, 8 + 8);
SARNEL_ASSERT_OFFSET(sarnel_msg_signal_t, target_upid, 8 + 16);
SARNEL_ASSERT_OFFSET(sarnel_msg_signal_t, signal, 8 + 24);

/* ENV_CRITICAL: TLV_ENV_CRITICAL, "NAME=value" with its NUL. */
typedef struct sarnel_msg_env_critical {
    sarnel_msg_header_t header;
    __u64 timestamp;
    __u32 pid;
    __u32 tlv_size;
    __u64 upid;
} sarnel_msg_env_critical_t;
SARNEL_ASSERT_SIZE(sarnel_msg_env_critical_t, 8 + 24);
SARNEL_ASSERT_OFFSET(sarnel_msg_env_critical_t, timestamp, 8 + 0);
SARNEL_ASSERT_OFFSET(sarnel_msg_env_critical_t, pid, 8 + 8);
SARNEL_ASSERT_OFFSET(sarnel_msg_env_critical_t, tlv_size, 8 + 12);
SARNEL_ASSERT_OFFSET(sarnel_msg_env_critical_t, upid, 8 + 16);

typedef struct sarnel_msg_env_empty {
    sarnel_msg_header_t header;
    __u64 time_ns;
    __u64 upid;
} sarnel_msg_env_empty_t;
SARNEL_ASSERT_SIZE(sarnel_msg_env_empty_t, 8 + 16);
SARNEL_ASSERT_OFFSET(sarnel_msg_env_empty_t, upid, 8 + 8);

/* MEM_LOCKED: the mlock family's range. */
typedef struct sarnel_msg_mem_locked {
    sarnel_msg_header_t header;
    __u64 upid;
    __u64 time_ns;
    __u64 address;
    __u64 length;
} sarnel_msg_mem_locked_t;
SARNEL_ASSERT_SIZE(sarnel_msg_mem_locked_t, 8 + 32);

typedef struct sarnel_msg_mem_madvise {
    sarnel_msg_header_t header;
    __u64 upid;
    __u64 time_ns;
    __u64 address;
    __u64 length;
    __u64 advice;
} sarnel_msg_mem_madvise_t;
SARNEL_ASSERT_SIZE(sarnel_msg_mem_madvise_t, 8 + 40);
SARNEL_ASSERT_OFFSET(sarnel_msg_mem_madvise_t, advice, 8 + 32);

typedef struct sarnel_msg_mem_map {
    sarnel_msg_header_t header;
    __u64 upid;
    __u64 time_ns;
    __u64 requested_address;
    __u64 length;
    __u32 protection;
    __u32 pad0;
    __u64 mapped_address;
    __u32 flags;
    __u8 rundown; /* boolean: found by the iterator */
    __u8 pad1[3];
} sarnel_msg_mem_map_t;
SARNEL_ASSERT_SIZE(sarnel_msg_mem_map_t, 8 + 56);
SARNEL_ASSERT_OFFSET(sarnel_msg_mem_map_t, protection, 8 + 32);
SARNEL_ASSERT_OFFSET(sarnel_msg_mem_map_t, mapped_address, 8 + 40);
SARNEL_ASSERT_OFFSET(sarnel_msg_mem_map_t, flags, 8 + 48);
SARNEL_ASSERT_OFFSET(sarnel_msg_mem_map_t, rundown, 8 + 52);

#define SARNEL_PRCTL_NAME_LEN 16
typedef struct sarnel_msg_mem_prctl {
    sarnel_msg_header_t header;
    __u64 upid;
    __u64 time_ns;
    __u32 option;
    __u32 name_length; /* with the NUL; 0 unless PR_SET_NAME */
    char name[SARNEL_PRCTL_NAME_LEN];
} sarnel_msg_mem_prctl_t;
SARNEL_ASSERT_SIZE(sarnel_msg_mem_prctl_t, 8 + 40);
SARNEL_ASSERT_OFFSET(sarnel_msg_mem_prctl_t, option, 8 + 16);
SARNEL_ASSERT_OFFSET(sarnel_msg_mem_prctl_t, name_length, 8 + 20);
SARNEL_ASSERT_OFFSET(sarnel_msg_mem_prctl_t, name, 8 + 24);

typedef struct sarnel_msg_mem_protect {
    sarnel_msg_header_t header;
    __u64 upid;
    __u64 time_ns;
    __u64 address;
    __u64 length;
    __u32 protection;
    __u32 pad0;
} sarnel_msg_mem_protect_t;
SARNEL_ASSERT_SIZE(sarnel_msg_mem_protect_t, 8 + 40);
SARNEL_ASSERT_OFFSET(sarnel_msg_mem_protect_t, protection, 8 + 32);

typedef struct sarnel_msg_mem_ptrace {
    sarnel_msg_header_t header;
    __u64 upid;
    __u64 time_ns;
    __u64 request;
    __u64 target_upid;
    __u64 address;
    __u64 data;
    __u8 rundown; /* boolean: a tracer found by the iterator */
    __u8 pad0[7];
} sarnel_msg_mem_ptrace_t;
SARNEL_ASSERT_SIZE(sarnel_msg_mem_ptrace_t, 8 + 56);
SARNEL_ASSERT_OFFSET(sarnel_msg_mem_ptrace_t, request, 8 + 16);
SARNEL_ASSERT_OFFSET(sarnel_msg_mem_ptrace_t, target_upid, 8 + 24);
SARNEL_ASSERT_OFFSET(sarnel_msg_mem_ptrace_t, address, 8 + 32);
SARNEL_ASSERT_OFFSET(sarnel_msg_mem_ptrace_t, data, 8 + 40);
SARNEL_ASSERT_OFFSET(sarnel_msg_mem_ptrace_t, rundown, 8 + 48);

typedef struct sarnel_msg_mem_rlimit {
    sarnel_msg_header_t header;
    __u64 upid;
    __u64 time_ns;
    __u32 resource;
    __u32 pad0;
    __u64 soft_limit;
    __u64 hard_limit;
} sarnel_msg_mem_rlimit_t;
SARNEL_ASSERT_SIZE(sarnel_msg_mem_rlimit_t, 8 + 40);
SARNEL_ASSERT_OFFSET(sarnel_msg_mem_rlimit_t, resource, 8 + 16);
SARNEL_ASSERT_OFFSET(sarnel_msg_mem_rlimit_t, soft_limit, 8 + 24);
SARNEL_ASSERT_OFFSET(sarnel_msg_mem_rlimit_t, hard_limit, 8 + 32);

/* MEM_SHARED_LIB: the fixed part, then the NUL-terminated path. */
typedef struct sarnel_msg_mem_shared_lib {
    sarnel_msg_header_t header;
    __u64 upid;
    __u64 time_ns;
    __u64 address;
    __u32 uid;
    __u32 gid;
    __s32 pid;
    __u32 pad0;
    sarnel_fs_metadata_t metadata;
    __u8 rundown; /* boolean */
    __u8 pad1[7];
} sarnel_msg_mem_shared_lib_t;
SARNEL_ASSERT_SIZE(sarnel_msg_mem_shared_lib_t, 8 + 112);
SARNEL_ASSERT_OFFSET(sarnel_msg_mem_shared_lib_t, address, 8 + 16);
SARNEL_ASSERT_OFFSET(sarnel_msg_mem_shared_lib_t, uid, 8 + 24);
SARNEL_ASSERT_OFFSET(sarnel_msg_mem_shared_lib_t, pid, 8 + 32);
SARNEL_ASSERT_OFFSET(sarnel_msg_mem_shared_lib_t, metadata, 8 + 40);
SARNEL_ASSERT_OFFSET(sarnel_msg_mem_shared_lib_t, rundown, 8 + 104);

/* One executable file mapping of a no-path rundown. seen_mtime is the
 * file's mtime again: both sides copy it into the seen key, so the key of
 * one library is the same whoever builds it. */
#define SARNEL_MEM_SHLIB_MAX_ENTRIES 128
typedef struct sarnel_mem_shlib_entry {
    __u64 start;
    sarnel_fs_metadata_t metadata;
    sarnel_timespec64_t seen_mtime;
} sarnel_mem_shlib_entry_t;
SARNEL_ASSERT_SIZE(sarnel_mem_shlib_entry_t, 88);
SARNEL_ASSERT_OFFSET(sarnel_mem_shlib_entry_t, metadata, 8);
SARNEL_ASSERT_OFFSET(sarnel_mem_shlib_entry_t, seen_mtime, 72);

/* MEM_SHARED_LIB_NOPATH: the fixed part, then entry_count entries. */
typedef struct sarnel_msg_mem_shared_lib_nopath {
    sarnel_msg_header_t header;
    __u64 upid;
    __u64 time_ns;
    __u32 uid;
    __u32 gid;
    __s32 pid;
    __u32 entry_count;
    __u32 exe_dev; /* the kernel's device encoding */
    __u32 pad0;
    __u64 exe_inode;
} sarnel_msg_mem_shared_lib_nopath_t;
SARNEL_ASSERT_SIZE(sarnel_msg_mem_shared_lib_nopath_t, 8 + 48);
SARNEL_ASSERT_OFFSET(sarnel_msg_mem_shared_lib_nopath_t, uid, 8 + 16);
SARNEL_ASSERT_OFFSET(sarnel_msg_mem_shared_lib_nopath_t, pid, 8 + 24);
SARNEL_ASSERT_OFFSET(sarnel_msg_mem_shared_lib_nopath_t, entry_count, 8 + 28);
SARNEL_ASSERT_OFFSET(sarnel_msg_mem_shared_lib_nopath_t, exe_dev, 8 + 32);
SARNEL_ASSERT_OFFSET(sarnel_msg_mem_shared_lib_nopath_t, exe_inode, 8 + 40);

/* mem_seen_files key: a library as mapped by one executable. */
typedef struct sarnel_mem_shlib_seen_key {
    __u32 exe_dev;
    __u32 pad0;
    __u64 exe_inode;
    __u32 lib_dev;
    __u32 pad1;
    __u64 lib_inode;
    sarnel_timespec64_t lib_mtime;
} sarnel_mem_shlib_seen_key_t;
SARNEL_ASSERT_SIZE(sarnel_mem_shlib_seen_key_t, 48);
SARNEL_ASSERT_OFFSET(sarnel_mem_shlib_seen_key_t, exe_inode, 8);
SARNEL_ASSERT_OFFSET(sarnel_mem_shlib_seen_key_t, lib_dev, 16);
SARNEL_ASSERT_OFFSET(sarnel_mem_shlib_seen_key_t, lib_inode, 24);
SARNEL_ASSERT_OFFSET(sarnel_mem_shlib_seen_key_t, lib_mtime, 32);

typedef struct sarnel_msg_mem_user_rw {
    sarnel_msg_header_t header;
    __u64 upid;
    __u64 time_ns;
    __u64 target_upid;
    __u64 address;
    __u64 length;
    __u8 read;   /* 1 read, 0 write */
    __u8 method; /* mem_method_t */
    __u8 pad0[6];
} sarnel_msg_mem_user_rw_t;
SARNEL_ASSERT_SIZE(sarnel_msg_mem_user_rw_t, 8 + 48);
SARNEL_ASSERT_OFFSET(sarnel_msg_mem_user_rw_t, target_upid, 8 + 16);
SARNEL_ASSERT_OFFSET(sarnel_msg_mem_user_rw_t, read, 8 + 40);
SARNEL_ASSERT_OFFSET(sarnel_msg_mem_user_rw_t, method, 8 + 41);

/* INODE_MMAP: TLV_MMAP_PATH, the path with its NUL. */
typedef struct sarnel_msg_inode_mmap {
    sarnel_msg_header_t header;
    __u64 upid;
    __u64 mnt_ns_id;
    __u64 time_mono_ns;
    __u64 inode;
    __u64 dev;
    __u64 ctime_sec;
    __u64 ctime_nsec;
    __u32 dev_mnt_ctr;
    __u32 type; /* 0 the main binary, 1 a shared library */
    __s32 pid;
    __u32 tlv_size;
} sarnel_msg_inode_mmap_t;
SARNEL_ASSERT_SIZE(sarnel_msg_inode_mmap_t, 8 + 72);
SARNEL_ASSERT_OFFSET(sarnel_msg_inode_mmap_t, time_mono_ns, 8 + 16);
SARNEL_ASSERT_OFFSET(sarnel_msg_inode_mmap_t, ctime_sec, 8 + 40);
SARNEL_ASSERT_OFFSET(sarnel_msg_inode_mmap_t, dev_mnt_ctr, 8 + 56);
SARNEL_ASSERT_OFFSET(sarnel_msg_inode_mmap_t, type, 8 + 60);
SARNEL_ASSERT_OFFSET(sarnel_msg_inode_mmap_t, pid, 8 + 64);
SARNEL_ASSERT_OFFSET(sarnel_msg_inode_mmap_t, tlv_size, 8 + 68);

typedef struct sarnel_msg_inode_munmap {
    sarnel_msg_header_t header;
    __u64 upid;
    __u64 time_mono_ns;
    __u64 inode;
    __u64 dev;
} sarnel_msg_inode_munmap_t;
SARNEL_ASSERT_SIZE(sarnel_msg_inode_munmap_t, 8 + 32);
SARNEL_ASSERT_OFFSET(sarnel_msg_inode_munmap_t, dev, 8 + 24);

/* ------------------------------------------------------------------------ */
/* The ERROR record (kind SARNEL_MSG_ERROR, on the error ring buffer only)  */
/* ------------------------------------------------------------------------ */

typedef struct sarnel_msg_error {
    __u32 kind; /* bpf_err_kind_t */
    __u32 line; /* source line of the report */
    __u64 param1;
    __u64 param2;
    __u64 param3;
} sarnel_msg_error_t;
SARNEL_ASSERT_SIZE(sarnel_msg_error_t, 32);
SARNEL_ASSERT_OFFSET(sarnel_msg_error_t, kind, 0);
SARNEL_ASSERT_OFFSET(sarnel_msg_error_t, line, 4);
SARNEL_ASSERT_OFFSET(sarnel_msg_error_t, param1, 8);
SARNEL_ASSERT_OFFSET(sarnel_msg_error_t, param2, 16);
SARNEL_ASSERT_OFFSET(sarnel_msg_error_t, param3, 24);
SARNEL_ASSERT(sizeof(sarnel_msg_header_t) + sizeof(sarnel_msg_error_t) == 40, "ERROR record size");

/* ---- network records ---- */

/* NET_ACCEPT, NET_BIND, NET_CONNECT, NET_DATA, NET_LISTEN. TLVs from
 * `tlv_size` on: the connection tuple first (TLV_NET_TUPLE_ANON for AF_UNIX
 * with protocol 0, TLV_NET_TUPLE_V4 for AF_INET with ICMP, TCP or UDP,
 * TLV_NET_TUPLE_V6 for AF_INET6 with TCP, UDP or ICMPv6; local side first,
 * network byte order), then for NET_DATA the payload as TLV_NET_DATA. */
typedef struct sarnel_net_connect_info {
    __s16 tcp_retcode; /* the connect syscall's result: 0, -115, -111 ... */
    __u8 pad0[10];
} sarnel_net_connect_info_t;
SARNEL_ASSERT_SIZE(sarnel_net_connect_info_t, 12);

typedef struct sarnel_net_icmp_info {
    __u32 hdr_size; /* bytes of the ICMP header at the start of the payload */
    __u8 type;
    __u8 code;
    __u8 pad0[2];
} sarnel_net_icmp_info_t;
SARNEL_ASSERT_SIZE(sarnel_net_icmp_info_t, 8);

typedef struct sarnel_net_data_info {
    __u8 direction; /* connection_dir_t */
    __u8 app;       /* net_app_proto_t */
    __u8 pad0[2];
    sarnel_net_icmp_info_t icmp;
} sarnel_net_data_info_t;
SARNEL_ASSERT_SIZE(sarnel_net_data_info_t, 12);
SARNEL_ASSERT_OFFSET(sarnel_net_data_info_t, direction, 0);
SARNEL_ASSERT_OFFSET(sarnel_net_data_info_t, app, 1);
SARNEL_ASSERT_OFFSET(sarnel_net_data_info_t, icmp, 4);

typedef struct sarnel_msg_network {
    sarnel_msg_header_t header;
    __u64 upid;
    __u64 time_ns;    /* wall clock */
    __u16 family;     /* AF_UNIX, AF_INET or AF_INET6 */
    __u16 protocol;   /* IPPROTO_*; 0 for AF_UNIX */
    __u16 sock_type;  /* SOCK_* (3 is SOCK_RAW) */
    __u8 flags;       /* bpf_network_flags_t */
    __u8 pad0;
    union {
        sarnel_net_connect_info_t connect; /* NET_CONNECT */
        sarnel_net_data_info_t data;       /* NET_DATA */
    };
    __u8 pad[8];
    __u32 tlv_size;
} sarnel_msg_network_t;
SARNEL_ASSERT_SIZE(sarnel_msg_network_t, 8 + 48);
SARNEL_ASSERT_OFFSET(sarnel_msg_network_t, upid, 8 + 0);
SARNEL_ASSERT_OFFSET(sarnel_msg_network_t, time_ns, 8 + 8);
SARNEL_ASSERT_OFFSET(sarnel_msg_network_t, family, 8 + 16);
SARNEL_ASSERT_OFFSET(sarnel_msg_network_t, protocol, 8 + 18);
SARNEL_ASSERT_OFFSET(sarnel_msg_network_t, sock_type, 8 + 20);
SARNEL_ASSERT_OFFSET(sarnel_msg_network_t, flags, 8 + 22);
SARNEL_ASSERT_OFFSET(sarnel_msg_network_t, connect.tcp_retcode, 8 + 24);
SARNEL_ASSERT_OFFSET(sarnel_msg_network_t, data.direction, 8 + 24);
SARNEL_ASSERT_OFFSET(sarnel_msg_network_t, data.app, 8 + 25);
SARNEL_ASSERT_OFFSET(sarnel_msg_network_t, data.icmp.hdr_size, 8 + 28);
SARNEL_ASSERT_OFFSET(sarnel_msg_network_t, data.icmp.type, 8 + 32);
SARNEL_ASSERT_OFFSET(sarnel_msg_network_t, data.icmp.code, 8 + 33);
SARNEL_ASSERT_OFFSET(sarnel_msg_network_t, pad, 8 + 36);
SARNEL_ASSERT_OFFSET(sarnel_msg_network_t, tlv_size, 8 + 44);

/* CREATE_SOCKET: a SOCK_RAW socket, or an AF_NETLINK socket of protocol 11
 * (NETLINK_CONNECTOR, the process-event feed), that user space created
 * successfully. */
typedef struct sarnel_msg_create_socket {
    sarnel_msg_header_t header;
    __u64 upid;
    __u64 time_ns;
    __u16 family;
    __u16 sock_type;
    __u16 protocol;
    __u8 pad0[2];
} sarnel_msg_create_socket_t;
SARNEL_ASSERT_SIZE(sarnel_msg_create_socket_t, 8 + 24);
SARNEL_ASSERT_OFFSET(sarnel_msg_create_socket_t, upid, 8 + 0);
SARNEL_ASSERT_OFFSET(sarnel_msg_create_socket_t, time_ns, 8 + 8);
SARNEL_ASSERT_OFFSET(sarnel_msg_create_socket_t, family, 8 + 16);
SARNEL_ASSERT_OFFSET(sarnel_msg_create_socket_t, sock_type, 8 + 18);
SARNEL_ASSERT_OFFSET(sarnel_msg_create_socket_t, protocol, 8 + 20);

/* NETLINK_SEND: a message sent on a NETLINK_ROUTE socket. For RTM_NEWROUTE
 * and RTM_DELROUTE one TLV_NET_DATA follows with the bytes sent (bounded). */
typedef struct sarnel_msg_netlink {
    sarnel_msg_header_t header;
    __u64 upid;
    __u64 time_ns;
    __u16 nlmsg_type; /* of the first message sent */
    __u8 pad0[2];
    __u32 tlv_size;
} sarnel_msg_netlink_t;
SARNEL_ASSERT_SIZE(sarnel_msg_netlink_t, 8 + 24);
SARNEL_ASSERT_OFFSET(sarnel_msg_netlink_t, upid, 8 + 0);
SARNEL_ASSERT_OFFSET(sarnel_msg_netlink_t, time_ns, 8 + 8);
SARNEL_ASSERT_OFFSET(sarnel_msg_netlink_t, nlmsg_type, 8 + 16);
SARNEL_ASSERT_OFFSET(sarnel_msg_netlink_t, tlv_size, 8 + 20);

/* PKT_FILTER_ATTACH: a classic BPF filter attached with SO_ATTACH_FILTER;
 * one TLV_NET_CBPF_FILTER follows with the program (8 bytes an instruction,
 * bounded). */
typedef struct sarnel_msg_pkt_filter_attach {
    sarnel_msg_header_t header;
    __u64 upid;
    __u64 time_ns;
    __u32 user_reported_size; /* instruction count the caller gave */
    __u32 tlv_size;
} sarnel_msg_pkt_filter_attach_t;
SARNEL_ASSERT_SIZE(sarnel_msg_pkt_filter_attach_t, 8 + 24);
SARNEL_ASSERT_OFFSET(sarnel_msg_pkt_filter_attach_t, upid, 8 + 0);
SARNEL_ASSERT_OFFSET(sarnel_msg_pkt_filter_attach_t, time_ns, 8 + 8);
SARNEL_ASSERT_OFFSET(sarnel_msg_pkt_filter_attach_t, user_reported_size, 8 + 16);
SARNEL_ASSERT_OFFSET(sarnel_msg_pkt_filter_attach_t, tlv_size, 8 + 20);

/* FLOW_CONTROL: a tracked TCP connection was closed; one TLV_NET_TUPLE_V4
 * follows. (FLOW_DATA is sarnel_msg_flow_data_t above.) */
typedef struct sarnel_msg_flow_control {
    sarnel_msg_header_t header;
    __u64 time_ns;
    __u16 family;           /* 2 */
    __u8 transmission_type; /* flow_transmission_type_t: FLOW_TRANSMISSION_TYPE_CLOSE */
    __u8 pad0[5];
    __u64 upid;
    __u8 pad1[4];
    __u32 tlv_size;
} sarnel_msg_flow_control_t;
SARNEL_ASSERT_SIZE(sarnel_msg_flow_control_t, 8 + 32);
SARNEL_ASSERT_OFFSET(sarnel_msg_flow_control_t, time_ns, 8 + 0);
SARNEL_ASSERT_OFFSET(sarnel_msg_flow_control_t, family, 8 + 8);
SARNEL_ASSERT_OFFSET(sarnel_msg_flow_control_t, transmission_type, 8 + 10);
SARNEL_ASSERT_OFFSET(sarnel_msg_flow_control_t, upid, 8 + 16);
SARNEL_ASSERT_OFFSET(sarnel_msg_flow_control_t, tlv_size, 8 + 28);

/* HBFW_MATCH rule flags: bit 1 forces a report past the rule's rate limit. */
#define SARNEL_HBFW_RULE_FLAG_FORCE_REPORT 2u

/* HBFW_MATCH: a host-firewall rule matched a packet. Addresses in network
 * byte order, IPv4 in the first four bytes. */
typedef struct sarnel_hbfw_match_icmp {
    __u8 type;
    __u8 code;
} sarnel_hbfw_match_icmp_t;
SARNEL_ASSERT_SIZE(sarnel_hbfw_match_icmp_t, 2);

typedef struct sarnel_msg_hbfw_match {
    sarnel_msg_header_t header;
    __u64 rule_id;
    __u64 time_ns;
    __u8 policy_id[16];
    __u8 laddr[16];
    __u8 raddr[16];
    __u8 direction;  /* connection_dir_t */
    __u8 family;     /* 2 or 10 */
    __u8 protocol;
    __u8 rule_flags; /* low byte of the rule's flags */
    union {
        __u16 lport;                   /* TCP, UDP */
        sarnel_hbfw_match_icmp_t icmp; /* ICMP, ICMPv6 */
    };
    __u16 rport;
    __u32 table_index;
    __s32 action;
    __u64 owner_upid; /* 0 when unknown */
    __s32 owner_pid;  /* -1 when unknown */
    __u8 pad0[4];
} sarnel_msg_hbfw_match_t;
SARNEL_ASSERT_SIZE(sarnel_msg_hbfw_match_t, 8 + 96);
SARNEL_ASSERT_OFFSET(sarnel_msg_hbfw_match_t, rule_id, 8 + 0);
SARNEL_ASSERT_OFFSET(sarnel_msg_hbfw_match_t, time_ns, 8 + 8);
SARNEL_ASSERT_OFFSET(sarnel_msg_hbfw_match_t, policy_id, 8 + 16);
SARNEL_ASSERT_OFFSET(sarnel_msg_hbfw_match_t, laddr, 8 + 32);
SARNEL_ASSERT_OFFSET(sarnel_msg_hbfw_match_t, raddr, 8 + 48);
SARNEL_ASSERT_OFFSET(sarnel_msg_hbfw_match_t, direction, 8 + 64);
SARNEL_ASSERT_OFFSET(sarnel_msg_hbfw_match_t, family, 8 + 65);
SARNEL_ASSERT_OFFSET(sarnel_msg_hbfw_match_t, protocol, 8 + 66);
SARNEL_ASSERT_OFFSET(sarnel_msg_hbfw_match_t, rule_flags, 8 + 67);
SARNEL_ASSERT_OFFSET(sarnel_msg_hbfw_match_t, lport, 8 + 68);
SARNEL_ASSERT_OFFSET(sarnel_msg_hbfw_match_t, icmp.type, 8 + 68);
SARNEL_ASSERT_OFFSET(sarnel_msg_hbfw_match_t, icmp.code, 8 + 69);
SARNEL_ASSERT_OFFSET(sarnel_msg_hbfw_match_t, rport, 8 + 70);
SARNEL_ASSERT_OFFSET(sarnel_msg_hbfw_match_t, table_index, 8 + 72);
SARNEL_ASSERT_OFFSET(sarnel_msg_hbfw_match_t, action, 8 + 76);
SARNEL_ASSERT_OFFSET(sarnel_msg_hbfw_match_t, owner_upid, 8 + 80);
SARNEL_ASSERT_OFFSET(sarnel_msg_hbfw_match_t, owner_pid, 8 + 88);

/* ------------------------------------------------------------------------ */
/* BPF error codes and statistics counters                                   */
/* ------------------------------------------------------------------------ */

/* X(number, name); codes 40 and 41 are unused and have no row. */
#define SARNEL_BPF_ERR_TABLE(X)                             \
    X(0, BPF_ERR_GENERIC)                                   \
    X(1, BPF_ERR_PATH_NOMEM)                                \
    X(2, BPF_ERR_D_PATH_ALLOC)                              \
    X(3, BPF_ERR_EXEC_NOMEM)                                \
    X(4, BPF_ERR_UPID_MAP_LOOKUP)                           \
    X(5, BPF_ERR_UPID_MAP_UPDATE)                           \
    X(6, BPF_ERR_UPID_MAP_DELETE)                           \
    X(7, BPF_ERR_DROPPED_EXIT_FAILED)                       \
    X(8, BPF_ERR_SCRIPT_MAP_LOOKUP)                         \
    X(9, BPF_ERR_SCRIPT_MAP_UPDATE)                         \
    X(10, BPF_ERR_SCRIPT_MAP_DELETE)                        \
    X(11, BPF_ERR_UPID_COLLISION)                           \
    X(12, BPF_ERR_CANT_READ_PATH)                           \
    X(13, BPF_ERR_CANT_READ_ENV)                            \
    X(14, BPF_ERR_CANT_READ_ARGS)                           \
    X(15, BPF_ERR_CANT_READ_TTY)                            \
    X(16, BPF_ERR_CANT_READ_CWD)                            \
    X(17, BPF_ERR_CANT_READ_ROOT)                           \
    X(18, BPF_ERR_CANT_READ_SCRIPT)                         \
    X(19, BPF_ERR_CANT_READ_IPV6)                           \
    X(20, BPF_ERR_DEV_MNT_CTR_MAP_UPDATE)                   \
    X(21, BPF_ERR_MNT_NS_MAP_ACCESS)                        \
    X(22, BPF_ERR_MEM_NOMEM)                                \
    X(23, BPF_ERR_SAVE_HOOK_ARGS)                           \
    X(24, BPF_ERR_GENERATION_NUM)                           \
    X(25, BPF_ERR_LEASTUSED_RB_INDEX)                       \
    X(26, BPF_ERR_FS_CANT_UPDATE_CONTEXT)                   \
    X(27, BPF_ERR_FS_CANT_ALLOC_CONTEXT)                    \
    X(28, BPF_ERR_FS_CANT_READ_KERN_BUF)                    \
    X(29, BPF_ERR_UPID_REFCOUNT)                            \
    X(30, BPF_ERR_NO_PROCESS_RINGBUF)                       \
    X(31, BPF_ERR_NEW_HOOK_CONTEXT)                         \
    X(32, BPF_ERR_CLEAR_HOOK_CONTEXT)                       \
    X(33, BPF_ERR_LOAD_HOOK_CONTEXT)                        \
    X(34, BPF_ERR_CANT_READ_NET_TUPLE)                      \
    X(35, BPF_ERR_UDP_CONNECTIONS_MAP_UPDATE)               \
    X(36, BPF_ERR_UDP_CONNECTIONS_MAP_DELETE)               \
    X(37, BPF_ERR_PROCESS_UDP_CONN_COUNT_MAP_LOOKUP)        \
    X(38, BPF_ERR_PROCESS_UDP_CONN_COUNT_MAP_UPDATE)        \
    X(39, BPF_ERR_RECENT_CLOSED_SOCKETS_MAP_UPDATE)         \
    X(42, BPF_ERR_ALLOC_NEW)                                \
    X(43, BPF_ERR_ALLOC_DELETE)                             \
    X(44, BPF_ERR_ALLOC_TOOLARGE)                           \
    X(45, BPF_ERR_ALLOC_QUEUE_LOOKUP)                       \
    X(46, BPF_ERR_ALLOC_SLAB_LOOKUP)                        \
    X(47, BPF_ERR_NET_NOMEM)                                \
    X(48, BPF_ERR_SESSION_LEADER)                           \
    X(49, BPF_ERR_CANT_READ_NETLINK_MESSAGE)                \
    X(50, BPF_ERR_CF_DEVINO_MAP_UPDATE)                     \
    X(51, BPF_ERR_CF_PID_DEDUP_MAP_UPDATE)                  \
    X(52, BPF_ERR_LOOKUP_FAILED_ON_RENAME)                  \
    X(53, BPF_ERR_SHELL_REDIRECT_DELETE)                    \
    X(54, BPF_ERR_PROG_LOAD_NOMEM)                          \
    X(55, BPF_ERR_SHELL_FORK_ONLY_NOMEM)                    \
    X(56, BPF_ERR_FV_TIMEBOUND_ENTRY_FAILED)                \
    X(57, BPF_ERR_MKDIR_COLLECTION_FAILED)                  \
    X(58, BPF_ERR_SHELL_TTY_WITH_NO_SESSION)                \
    X(59, BPF_ERR_SHELL_TTY_WITH_NO_FILE_STRUCT)            \
    X(60, BPF_ERR_UNLINK_COLLECTION_FAILED)                 \
    X(61, BPF_ERR_KERN_MOD_LOAD_NOMEM)                      \
    X(62, BPF_ERR_RENAME_COLLECTION_FAILED)                 \
    X(63, BPF_ERR_SHELL_REDIRECT_UPDATE)                    \
    X(64, BPF_ERR_LINK_COLLECTION_FAILED)                   \
    X(65, BPF_ERR_CGROUP_NOMEM)                             \
    X(66, BPF_ERR_CONTAINER_MAP_UPDATE)                     \
    X(67, BPF_ERR_RMDIR_COLLECTION_FAILED)                  \
    X(68, BPF_ERR_UPROBE_NOMEM)                             \
    X(69, BPF_ERR_UPROBE_DROPPED_DETACH_FAILED)             \
    X(70, BPF_ERR_UPROBE_MAP_UPDATE_FAILED)                 \
    X(71, BPF_ERR_UPROBE_MAP_DELETE_FAILED)                 \
    X(72, BPF_ERR_FLOW_DATA_SOCKETS_MAP_UPDATE)             \
    X(73, BPF_ERR_FLOW_READ_TUPLE_FAILED)                   \
    X(74, BPF_ERR_HBFW_UNKNOWN_ACTION)                      \
    X(75, BPF_ERR_FLOW_READ_COMM_FAILED)                    \
    X(76, BPF_ERR_ACL_COLLECTION_FAILED)                    \
    X(77, BPF_ERR_SK_STORAGE_UPDATE)                        \
    X(78, BPF_ERR_ENV_NOMEM)                                \
    X(79, BPF_ERR_PHP_NOMEM)                                \
    X(80, BPF_ERR_SURFACE_NOMEM)                            \
    X(81, BPF_ERR_UNEXPECTED_IO_URING_STRUCT)               \
    X(82, BPF_ERR_AIO_REQ_MAP_UPDATE_FAILED)                \
    X(83, BPF_ERR_IO_URING_TGID_MAP_UPDATE_FAILED)          \
    X(84, BPF_ERR_CANT_READ_CONTAINER_ID)                   \
    X(85, BPF_ERR_HANDLE_DROPPED_CONTAINER_STOP_FAILED)     \
    X(86, BPF_ERR_NETLINK_TOOLARGE)                         \
    X(87, BPF_ERR_FLOW_FILE_FD_NOT_FOUND)                   \
    X(88, BPF_ERR_FLOW_INVALID_FILE_SOCK)                   \
    X(89, BPF_ERR_FLOW_CONN_FROM_SOCKET_FAILED)             \
    X(90, BPF_ERR_FLOW_USER_POINTER_READ_FAILED)            \
    X(91, BPF_ERR_FLOW_NOMEM)                               \
    X(92, BPF_ERR_SSH_NOMEM)                                \
    X(93, BPF_ERR_SSH_SESSION_MAP_UPDATE)                   \
    X(94, BPF_ERR_SSH_SUBPROC_MAP_UPDATE)                   \
    X(95, BPF_ERR_RENAME_COMPLETION_FAILED)                 \
    X(96, BPF_ERR_CANT_READ_POD_ID)                         \
    X(97, BPF_ERR_POD_ID_MAP_UPDATE)                        \
    X(98, BPF_ERR_POD_MAX_CGROUP_DEPTH_EXCEEDED)            \
    X(99, BPF_ERR_POD_CGROUP_DEPTH_INVALID)                 \
    X(100, BPF_ERR_ENOEXEC_NOMEM)

#define SARNEL_ENUM_ROW_2(number, name) name = number,
enum bpf_err_kind {
    SARNEL_BPF_ERR_TABLE(SARNEL_ENUM_ROW_2)
    BPF_ERR_MAX = 101
};
typedef __u32 bpf_err_kind_t;

/* X(number, name) */
#define SARNEL_BPF_STATS_TABLE(X)                                    \
    X(0, BPF_STATS_COUNTER_GENERIC)                                  \
    X(1, BPF_STATS_NET_COPY_FROM_ITER_FAILED)                        \
    X(2, BPF_STATS_COUNTER_UDP_CONNECTION_PROCESS_LIMIT)             \
    X(3, BPF_STATS_COUNTER_UDP_CONNECTION_MAP_FULL)                  \
    X(4, BPF_STATS_COUNTER_UDP_CONNECTION_PROCESS_NOT_FOUND)         \
    X(5, BPF_STATS_COUNTER_UPID_MAP_KEY_ALREADY_EXISTS)              \
    X(6, BPF_STATS_NET_DATA_READ_ON_SENDMSG_EXIT)                    \
    X(7, BPF_STATS_NET_CANT_READ_CBPF_FILTER)                        \
    X(8, BPF_STATS_LOAD_HOOK_ARGS_FAILED)                            \
    X(9, BPF_STATS_PROG_LOAD_COPY_FROM_USER_FAILED)                  \
    X(10, BPF_STATS_PROG_LOAD_COPY_FROM_KERNEL_FAILED)               \
    X(11, BPF_STATS_EXCEEDED_MAX_WRITTEN_UPIDS)                      \
    X(12, BPF_STATS_SHELL_CMDLINE_LOOKUP_FAILED)                     \
    X(13, BPF_STATS_KERN_MOD_LOAD_ENTRY_EVICTED)                     \
    X(14, BPF_STATS_KERN_MOD_LOAD_COPY_FROM_USER_FAILED)             \
    X(15, BPF_STATS_FS_ACL_DFA_DROPPED)                              \
    X(16, BPF_STATS_FS_ACL_MAX_ENTRIES_EXCEEDED)                     \
    X(17, BPF_STATS_FS_ARGS_ENTRY_EVICTED)                           \
    X(18, BPF_STATS_FS_CHATTR_COLLECTION_FAILED)                     \
    X(19, BPF_STATS_FS_CHATTR_DFA_DROPPED)                           \
    X(20, BPF_STATS_FS_CHATTR_UNEXPECTED_EXT4_STRUCT)                \
    X(21, BPF_STATS_FS_CHATTR_UNEXPECTED_XFS_STRUCT)                 \
    X(22, BPF_STATS_FS_CHMOD_ACL_COLLECTION_FAILED)                  \
    X(23, BPF_STATS_FS_LINK_DFA_DROPPED)                             \
    X(24, BPF_STATS_FS_MKDIR_DFA_DROPPED)                            \
    X(25, BPF_STATS_FS_RENAME_DFA_DROPPED)                           \
    X(26, BPF_STATS_FS_RMDIR_DFA_DROPPED)                            \
    X(27, BPF_STATS_FS_SETATTR_DFA_DROPPED)                          \
    X(28, BPF_STATS_FS_STATFS_DFA_DROPPED)                           \
    X(29, BPF_STATS_FS_UNLINK_DFA_DROPPED)                           \
    X(30, BPF_STATS_EXEC_ARGS_COPY_FROM_USER_FAILED)                 \
    X(31, BPF_STATS_EXEC_ENV_COPY_FROM_USER_FAILED)                  \
    X(32, BPF_STATS_ENV_CRITICAL_COPY_FROM_USER_FAILED)              \
    X(33, BPF_STATS_SHELL_CMDLINE_ENTRY_REUSED)                      \
    X(34, BPF_STATS_SHELL_CMDLINE_ENTRY_EVICTED)                     \
    X(35, BPF_STATS_FLOW_DATA_SEGMENTS_EXCEEDED)                     \
    X(36, BPF_STATS_UPROBE_INODE_MMAPED_FULL)                        \
    X(37, BPF_STATS_UPROBE_DROPPED_INODE_MUMAP_FULL)                 \
    X(38, BPF_STATS_UPROBE_INODE_EXCLUDED)                           \
    X(39, BPF_STATS_UPROBE_INODE_CTIME_CHANGED)                      \
    X(40, BPF_STATS_HBFW_NO_MATCH)                                   \
    X(41, BPF_STATS_HBFW_NO_MAP_INDEX)                               \
    X(42, BPF_STATS_HBFW_MAP_DELETE_FAILED)                          \
    X(43, BPF_STATS_HBFW_FRAG_MAP_UPDATE_FAILED)                     \
    X(44, BPF_STATS_HBFW_FRAG_DROP)                                  \
    X(45, BPF_STATS_HBFW_NO_CLASSIFIER)                              \
    X(46, BPF_STATS_FLOW_DATA_SIZE_EXCEEDED)                         \
    X(47, BPF_STATS_FLOW_FD_BIO_GUESS_FAILED)                        \
    X(48, BPF_STATS_FLOW_FD_BIO_GUESS_SUCCEEDED)

enum bpf_stats_kind {
    SARNEL_BPF_STATS_TABLE(SARNEL_ENUM_ROW_2)
    BPF_STATS_COUNTER_MAX = 49
};
typedef __u32 bpf_stats_kind_t;

/* ------------------------------------------------------------------------ */
/* Map keys and values that user space reads or writes                       */
/* ------------------------------------------------------------------------ */

/* upid_info: a 64-bit field set. */
typedef __u64 upid_info_t;
#define UPID_INFO_RB_SEQNO_BITS 38
#define UPID_INFO_RB_SEQNO_MASK ((1ull << UPID_INFO_RB_SEQNO_BITS) - 1)
#define UPID_INFO_RB_INDEX_SHIFT 38
#define UPID_INFO_RB_INDEX_MASK 0x1full
#define UPID_INFO_IS_SYNTHETIC (1ull << 43)
#define UPID_INFO_IS_FORK (1ull << 44)
#define UPID_INFO_IS_GROUP_LEADER (1ull << 45)
#define UPID_INFO_IS_SESSION_LEADER (1ull << 46)
#define UPID_INFO_IS_PID_LEADER (1ull << 47)
#define UPID_INFO_HAS_LEADER_EXEC (1ull << 48)
#define UPID_INFO_HAS_LEADER_FORK (1ull << 49)
#define UPID_INFO_HAS_FOLLOWERS (1ull << 50)
#define UPID_INFO_WAS_EXEC_SENT (1ull << 51)
#define UPID_INFO_WAS_LEADER_SENT (1ull << 52)
#define UPID_INFO_IS_PHP_EXEC_CMD (1ull << 53)
/* The process may hold slots in tpfb_mmap_inodes (set before its first one
 * is taken): without it the exec and exit programs skip the slot list. */
#define UPID_INFO_HAS_MAPPERS (1ull << 54)
/* Set at the fork of a process whose parent had an ssh_subprocs_map entry
 * (copied to the child there). For a process seen at its fork without it,
 * the exec and exit programs skip the map: whatever enters such a process
 * in the map later must set this bit in its pid_to_upid entry as well. */
#define UPID_INFO_HAS_SSH_SESSION (1ull << 55)
/* The process may hold sockets that flow visibility tracks (set when it
 * gives flow data, copied to its children at fork): without it the exit
 * program skips the walk of its descriptors for their ends. */
#define UPID_INFO_HAS_FLOW_SOCKETS (1ull << 56)

/* pid_to_upid value. */
typedef struct upid_entry {
    __u64 upid;
    __u64 leader; /* UPID of the group leader */
    __u64 info;   /* upid_info_t */
} upid_entry_t;
SARNEL_ASSERT_SIZE(struct upid_entry, 24);
SARNEL_ASSERT_OFFSET(struct upid_entry, upid, 0);
SARNEL_ASSERT_OFFSET(struct upid_entry, leader, 8);
SARNEL_ASSERT_OFFSET(struct upid_entry, info, 16);

/* dropped_exits value (key upid_t). */
typedef struct dropped_exit_entry {
    __s32 pid;
    __u32 flags; /* bpf_exit_flags_t */
    __u64 leader;
    __u64 info; /* upid_info_t */
    __u64 end_time_real_ns;
} dropped_exit_entry_t;
SARNEL_ASSERT_SIZE(struct dropped_exit_entry, 32);
SARNEL_ASSERT_OFFSET(struct dropped_exit_entry, pid, 0);
SARNEL_ASSERT_OFFSET(struct dropped_exit_entry, flags, 4);
SARNEL_ASSERT_OFFSET(struct dropped_exit_entry, leader, 8);
SARNEL_ASSERT_OFFSET(struct dropped_exit_entry, info, 16);
SARNEL_ASSERT_OFFSET(struct dropped_exit_entry, end_time_real_ns, 24);

/* dropped_container_stop_entries value (key u64 upid). */
#define SARNEL_CONTAINER_ID_LEN 65
#define SARNEL_CGROUP_PATH_LEN 4096
typedef struct dropped_container_stop_entry {
    __u64 upid;
    __u64 info; /* upid_info_t */
    __u64 stop_time_real_ns;
    char container_id[SARNEL_CONTAINER_ID_LEN];
    __u8 pad0[7];
    char cgroup_path[SARNEL_CGROUP_PATH_LEN];
} dropped_container_stop_entry_t;
SARNEL_ASSERT_SIZE(struct dropped_container_stop_entry, 4192);
SARNEL_ASSERT_OFFSET(struct dropped_container_stop_entry, upid, 0);
SARNEL_ASSERT_OFFSET(struct dropped_container_stop_entry, info, 8);
SARNEL_ASSERT_OFFSET(struct dropped_container_stop_entry, stop_time_real_ns, 16);
SARNEL_ASSERT_OFFSET(struct dropped_container_stop_entry, container_id, 24);
SARNEL_ASSERT_OFFSET(struct dropped_container_stop_entry, pad0, 89);
SARNEL_ASSERT_OFFSET(struct dropped_container_stop_entry, cgroup_path, 96);

/* mnt_ns_info value (key u64 mount-namespace inode). */
typedef struct mnt_ns_entry {
    __s32 tgids[4]; /* unused slots 0 */
    __u64 inum;
} mnt_ns_entry_t;
SARNEL_ASSERT_SIZE(struct mnt_ns_entry, 24);
SARNEL_ASSERT_OFFSET(struct mnt_ns_entry, tgids, 0);
SARNEL_ASSERT_OFFSET(struct mnt_ns_entry, inum, 16);

/* alloc_memory_slabs value. */
#define SARNEL_ALLOC_SLAB_SIZE 32768
typedef struct alloc_slab {
    __u32 queue_index;
    __u32 slab_index;
    __u8 buf[SARNEL_ALLOC_SLAB_SIZE];
} alloc_slab_t;
SARNEL_ASSERT_SIZE(struct alloc_slab, 32776);
SARNEL_ASSERT_OFFSET(struct alloc_slab, queue_index, 0);
SARNEL_ASSERT_OFFSET(struct alloc_slab, slab_index, 4);
SARNEL_ASSERT_OFFSET(struct alloc_slab, buf, 8);

/* container_engine_prefix_trie and k8s_pod_prefix_trie. */
typedef struct ce_trie_key {
    __u32 prefixlen; /* bits */
    char data[24];
} ce_trie_key_t;
SARNEL_ASSERT_SIZE(struct ce_trie_key, 28);
SARNEL_ASSERT_OFFSET(struct ce_trie_key, prefixlen, 0);
SARNEL_ASSERT_OFFSET(struct ce_trie_key, data, 4);

typedef struct ce_trie_value {
    __u64 len; /* prefix length in characters */
} ce_trie_value_t;
SARNEL_ASSERT_SIZE(struct ce_trie_value, 8);
SARNEL_ASSERT_OFFSET(struct ce_trie_value, len, 0);

typedef struct pod_trie_key {
    __u32 prefixlen; /* bits */
    char data[24];
} pod_trie_key_t;
SARNEL_ASSERT_SIZE(struct pod_trie_key, 28);
SARNEL_ASSERT_OFFSET(struct pod_trie_key, prefixlen, 0);
SARNEL_ASSERT_OFFSET(struct pod_trie_key, data, 4);

typedef struct pod_trie_value {
    __u64 len; /* prefix length in characters */
} pod_trie_value_t;
SARNEL_ASSERT_SIZE(struct pod_trie_value, 8);
SARNEL_ASSERT_OFFSET(struct pod_trie_value, len, 0);

/* env_vars_critical key; its value is a u64. */
typedef struct env_var_lpm_key {
    __u32 prefix_len_bits;
    char data[64];
} env_var_lpm_key_t;
SARNEL_ASSERT_SIZE(struct env_var_lpm_key, 68);
SARNEL_ASSERT_OFFSET(struct env_var_lpm_key, prefix_len_bits, 0);
SARNEL_ASSERT_OFFSET(struct env_var_lpm_key, data, 4);

/* mnt_devname_prefix_trie. */
typedef struct mnt_dev_trie_key {
    __u32 prefixlen; /* bits */
    char data[32];
} mnt_dev_trie_key_t;
SARNEL_ASSERT_SIZE(struct mnt_dev_trie_key, 36);
SARNEL_ASSERT_OFFSET(struct mnt_dev_trie_key, prefixlen, 0);
SARNEL_ASSERT_OFFSET(struct mnt_dev_trie_key, data, 4);

typedef struct mnt_dev_trie_value {
    __u8 filter_out; /* boolean */
} mnt_dev_trie_value_t;
SARNEL_ASSERT_SIZE(struct mnt_dev_trie_value, 1);
SARNEL_ASSERT_OFFSET(struct mnt_dev_trie_value, filter_out, 0);

/* cf_devino_map key. */
typedef struct devino {
    __u32 device;
    __u8 pad0[4];
    __u64 inode_nr;
} devino_t;
SARNEL_ASSERT_SIZE(struct devino, 16);
SARNEL_ASSERT_OFFSET(struct devino, device, 0);
SARNEL_ASSERT_OFFSET(struct devino, inode_nr, 8);

/* cf_path_trie and cf_file_name_trie keys. */
typedef struct cf_path_trie_key {
    __u32 prefixlen; /* bits */
    char data[48];
} cf_path_trie_key_t;
SARNEL_ASSERT_SIZE(struct cf_path_trie_key, 52);
SARNEL_ASSERT_OFFSET(struct cf_path_trie_key, prefixlen, 0);
SARNEL_ASSERT_OFFSET(struct cf_path_trie_key, data, 4);

typedef struct cf_file_name_trie_key {
    __u32 prefixlen; /* bits */
    char data[15];
    __u8 pad0[1];
} cf_file_name_trie_key_t;
SARNEL_ASSERT_SIZE(struct cf_file_name_trie_key, 20);
SARNEL_ASSERT_OFFSET(struct cf_file_name_trie_key, prefixlen, 0);
SARNEL_ASSERT_OFFSET(struct cf_file_name_trie_key, data, 4);
SARNEL_ASSERT_OFFSET(struct cf_file_name_trie_key, pad0, 19);

/* cf_devino_map and cf_path_trie value. */
typedef struct cf_file_info {
    __u64 cfid;
    __u64 accessed_mask;
    __u64 modified_mask;
    __u32 mnt_count;
    __u8 file_flags;
    __u8 pad0[3];
} cf_file_info_t;
SARNEL_ASSERT_SIZE(struct cf_file_info, 32);
SARNEL_ASSERT_OFFSET(struct cf_file_info, cfid, 0);
SARNEL_ASSERT_OFFSET(struct cf_file_info, accessed_mask, 8);
SARNEL_ASSERT_OFFSET(struct cf_file_info, modified_mask, 16);
SARNEL_ASSERT_OFFSET(struct cf_file_info, mnt_count, 24);
SARNEL_ASSERT_OFFSET(struct cf_file_info, file_flags, 28);
SARNEL_ASSERT_OFFSET(struct cf_file_info, pad0, 29);

/* cf_file_name_trie value. */
typedef struct cf_file_name {
    __u8 is_critical; /* boolean */
} cf_file_name_t;
SARNEL_ASSERT_SIZE(struct cf_file_name, 1);
SARNEL_ASSERT_OFFSET(struct cf_file_name, is_critical, 0);

/* cf_active_files value (key u32 0 or 1). */
typedef struct cf_active_files {
    struct devino devino;
    __u64 cfid;
} cf_active_files_t;
SARNEL_ASSERT_SIZE(struct cf_active_files, 24);
SARNEL_ASSERT_OFFSET(struct cf_active_files, devino, 0);
SARNEL_ASSERT_OFFSET(struct cf_active_files, cfid, 16);

/* Key of uprobe_inode_mmaped (value u64 change time), uprobe_inode_excluded
 * (value i32) and uprobe_inode_ratelimit (value u64). */
typedef struct uprobe_inode {
    __u64 inode;
    __u32 real_dev_id;
    __u8 pad0[4];
} uprobe_inode_t;
SARNEL_ASSERT_SIZE(struct uprobe_inode, 16);
SARNEL_ASSERT_OFFSET(struct uprobe_inode, inode, 0);
SARNEL_ASSERT_OFFSET(struct uprobe_inode, real_dev_id, 8);
SARNEL_ASSERT_OFFSET(struct uprobe_inode, pad0, 12);
typedef __u64 uprobe_attach_inode_ctime_t;

/* surface_context_map value (key 0). */
enum surface_extraction_flags {
    SURFACE_EXTRACT_NONE = 0,
    SURFACE_EXTRACT_HTTP_REQUEST_START_LINE = 1,
    SURFACE_EXTRACT_HTTP_HOST_HEADER = 2,
    SURFACE_EXTRACT_HTTP_FORWARDED_HEADER = 4,
};
typedef __u32 surface_extraction_flags_t;

typedef struct surface_context {
    __u32 num_requests_processed;
    __u32 max_requests_processed;
    __u32 extraction_flags; /* surface_extraction_flags_t */
    __u16 monitored_ports[4];
} surface_context_t;
SARNEL_ASSERT_SIZE(surface_context_t, 20);
SARNEL_ASSERT_OFFSET(surface_context_t, num_requests_processed, 0);
SARNEL_ASSERT_OFFSET(surface_context_t, max_requests_processed, 4);
SARNEL_ASSERT_OFFSET(surface_context_t, extraction_flags, 8);
SARNEL_ASSERT_OFFSET(surface_context_t, monitored_ports, 12);

/* ssh_subprocs_map value (key pid_t, a thread-group id): the SSH session a
 * process belongs to. The SSH programs enter the daemon's per-connection
 * process; its descendants inherit the entry at fork and their EXEC records
 * carry the id. */
typedef struct ssh_subproc_ctx {
    __u64 ssh_session_id;
    __u64 session_upid;
} ssh_subproc_ctx_t;
SARNEL_ASSERT_SIZE(ssh_subproc_ctx_t, 16);
SARNEL_ASSERT_OFFSET(ssh_subproc_ctx_t, ssh_session_id, 0);
SARNEL_ASSERT_OFFSET(ssh_subproc_ctx_t, session_upid, 8);

/* pod_ids_map value (key u64). */
#define SARNEL_POD_ID_LEN 37
typedef struct pod_context {
    char pod_id[SARNEL_POD_ID_LEN];
    __u8 is_rundown;     /* boolean */
    __u8 rmdir_deferred; /* boolean */
    __u8 pad0[1];
    __u32 rb_index;
} pod_context_t;
SARNEL_ASSERT_SIZE(pod_context_t, 44);
SARNEL_ASSERT_OFFSET(pod_context_t, pod_id, 0);
SARNEL_ASSERT_OFFSET(pod_context_t, is_rundown, 37);
SARNEL_ASSERT_OFFSET(pod_context_t, rmdir_deferred, 38);
SARNEL_ASSERT_OFFSET(pod_context_t, pad0, 39);
SARNEL_ASSERT_OFFSET(pod_context_t, rb_index, 40);

/* Host firewall: one address, IPv6 (eight big-endian u16) or IPv4 (one
 * big-endian u32 in the first four bytes). */
typedef union hbfw_addr {
    __u16 v6[8];
    __u32 v4;
    __u64 val[2];
} hbfw_addr_t;
SARNEL_ASSERT_SIZE(hbfw_addr_t, 16);

typedef struct hbfw_l4_ports {
    __u16 lport_min;
    __u16 lport_max;
    __u16 rport_min;
    __u16 rport_max;
} hbfw_l4_ports_t;
SARNEL_ASSERT_SIZE(hbfw_l4_ports_t, 8);
SARNEL_ASSERT_OFFSET(hbfw_l4_ports_t, lport_min, 0);
SARNEL_ASSERT_OFFSET(hbfw_l4_ports_t, lport_max, 2);
SARNEL_ASSERT_OFFSET(hbfw_l4_ports_t, rport_min, 4);
SARNEL_ASSERT_OFFSET(hbfw_l4_ports_t, rport_max, 6);

typedef struct hbfw_icmp_match {
    __u8 type;
    __u8 code;
} hbfw_icmp_match_t;
SARNEL_ASSERT_SIZE(hbfw_icmp_match_t, 2);

typedef union hbfw_rule_proto {
    hbfw_l4_ports_t l4;
    hbfw_icmp_match_t icmp;
} hbfw_rule_proto_t;
SARNEL_ASSERT_SIZE(hbfw_rule_proto_t, 8);

#define HBFW_RULE_RB_INDEX_MASK 0x1fu
#define HBFW_RULE_RB_ASSIGNED (1u << 5)

/* Value of hbfw_rules0, hbfw_rules1, hbfw_local_rules, bucket_meta and the
 * tm_buckets inner arrays. */
typedef struct hbfw_rule {
    hbfw_addr_t laddr_prefix;
    hbfw_addr_t laddr_mask;
    hbfw_addr_t raddr_prefix;
    hbfw_addr_t raddr_mask;
    hbfw_rule_proto_t proto;
    __u8 protocol;
    __u8 direction;
    __u16 family;
    __u32 flags;
    __s32 priority;
    __s32 action;
    __u64 policy_id[2];
    __u64 id;
    __u32 hash;
    __u32 rb_bits; /* bits 0-4 rb_index, bit 5 rb_assigned */
    __u64 ratelimit_upid;
} hbfw_rule_t;
SARNEL_ASSERT_SIZE(hbfw_rule_t, 128);
SARNEL_ASSERT_OFFSET(hbfw_rule_t, laddr_prefix, 0);
SARNEL_ASSERT_OFFSET(hbfw_rule_t, laddr_mask, 16);
SARNEL_ASSERT_OFFSET(hbfw_rule_t, raddr_prefix, 32);
SARNEL_ASSERT_OFFSET(hbfw_rule_t, raddr_mask, 48);
SARNEL_ASSERT_OFFSET(hbfw_rule_t, proto, 64);
SARNEL_ASSERT_OFFSET(hbfw_rule_t, protocol, 72);
SARNEL_ASSERT_OFFSET(hbfw_rule_t, direction, 73);
SARNEL_ASSERT_OFFSET(hbfw_rule_t, family, 74);
SARNEL_ASSERT_OFFSET(hbfw_rule_t, flags, 76);
SARNEL_ASSERT_OFFSET(hbfw_rule_t, priority, 80);
SARNEL_ASSERT_OFFSET(hbfw_rule_t, action, 84);
SARNEL_ASSERT_OFFSET(hbfw_rule_t, policy_id, 88);
SARNEL_ASSERT_OFFSET(hbfw_rule_t, id, 104);
SARNEL_ASSERT_OFFSET(hbfw_rule_t, hash, 112);
SARNEL_ASSERT_OFFSET(hbfw_rule_t, rb_bits, 116);
SARNEL_ASSERT_OFFSET(hbfw_rule_t, ratelimit_upid, 120);

typedef struct net_tuple_l4 {
    __u16 lport;
    __u16 rport;
    __u8 pad0[4];
} net_tuple_l4_t;
SARNEL_ASSERT_SIZE(net_tuple_l4_t, 8);
SARNEL_ASSERT_OFFSET(net_tuple_l4_t, lport, 0);
SARNEL_ASSERT_OFFSET(net_tuple_l4_t, rport, 2);

typedef struct net_tuple_icmp {
    __u8 type;
    __u8 pad0;
    __u8 code;
    __u8 pad1;
    __u16 id; /* big-endian */
    __u8 pad2[2];
} net_tuple_icmp_t;
SARNEL_ASSERT_SIZE(net_tuple_icmp_t, 8);
SARNEL_ASSERT_OFFSET(net_tuple_icmp_t, type, 0);
SARNEL_ASSERT_OFFSET(net_tuple_icmp_t, code, 2);
SARNEL_ASSERT_OFFSET(net_tuple_icmp_t, id, 4);

typedef union net_tuple_proto {
    net_tuple_l4_t l4;
    net_tuple_icmp_t icmp;
    __u64 val;
} net_tuple_proto_t;
SARNEL_ASSERT_SIZE(net_tuple_proto_t, 8);

/* conntracks key; the bitmask of tm_table_t. */
typedef struct net_tuple {
    hbfw_addr_t laddr;
    hbfw_addr_t raddr;
    net_tuple_proto_t proto;
    __u8 protocol;
    __u8 family;
    __u8 pad0[6];
} net_tuple_t;
SARNEL_ASSERT_SIZE(net_tuple_t, 48);
SARNEL_ASSERT_OFFSET(net_tuple_t, laddr, 0);
SARNEL_ASSERT_OFFSET(net_tuple_t, raddr, 16);
SARNEL_ASSERT_OFFSET(net_tuple_t, proto, 32);
SARNEL_ASSERT_OFFSET(net_tuple_t, protocol, 40);
SARNEL_ASSERT_OFFSET(net_tuple_t, family, 41);
SARNEL_ASSERT_OFFSET(net_tuple_t, pad0, 42);

enum ct_state {
    CT_ST_TRACKED = 0,
    CT_ST_ESTABLISHED = 1,
};
enum ct_flow {
    CT_FLOW_UNKNOWN = 0,
    CT_FLOW_ALLOW = 1,
    CT_FLOW_DENY = 2,
    CT_FLOW_REPLY = 3,
};
#define CT_ENTRY_TCP_SYN 0x1u
#define CT_ENTRY_TCP_EXISTING 0x2u
#define CT_ENTRY_TCP_FIN_SHIFT 2
#define CT_ENTRY_TCP_FIN_MASK 0xcu
#define CT_ENTRY_TCP_RST 0x10u

/* conntracks value. */
typedef struct ct_entry {
    __u8 state;    /* enum ct_state */
    __u8 flows[2]; /* enum ct_flow, one per direction */
    __u8 dir;      /* connection_dir_t */
    __u32 tcp_bits; /* CT_ENTRY_TCP_* */
    __u64 last_seen[2];
    __u64 first_seen;
    __u32 map_index;
    __u8 pad0[4];
} ct_entry_t;
SARNEL_ASSERT_SIZE(ct_entry_t, 40);
SARNEL_ASSERT_OFFSET(ct_entry_t, state, 0);
SARNEL_ASSERT_OFFSET(ct_entry_t, flows, 1);
SARNEL_ASSERT_OFFSET(ct_entry_t, dir, 3);
SARNEL_ASSERT_OFFSET(ct_entry_t, tcp_bits, 4);
SARNEL_ASSERT_OFFSET(ct_entry_t, last_seen, 8);
SARNEL_ASSERT_OFFSET(ct_entry_t, first_seen, 24);
SARNEL_ASSERT_OFFSET(ct_entry_t, map_index, 32);
SARNEL_ASSERT_OFFSET(ct_entry_t, pad0, 36);

/* tm_tables0 and tm_tables1 value (key u32). */
typedef struct tm_table {
    net_tuple_t bitmask;
    __u32 tid;
    __u32 rndseed;
} tm_table_t;
SARNEL_ASSERT_SIZE(tm_table_t, 56);
SARNEL_ASSERT_OFFSET(tm_table_t, bitmask, 0);
SARNEL_ASSERT_OFFSET(tm_table_t, tid, 48);
SARNEL_ASSERT_OFFSET(tm_table_t, rndseed, 52);

/* tm_buckets0 and tm_buckets1 key. */
typedef struct tm_table_hash {
    __u32 tid;
    __u32 hash;
} tm_table_hash_t;
SARNEL_ASSERT_SIZE(tm_table_hash_t, 8);
SARNEL_ASSERT_OFFSET(tm_table_hash_t, tid, 0);
SARNEL_ASSERT_OFFSET(tm_table_hash_t, hash, 4);

/* hbfw_frag key: one fragmented datagram of either family, by source and
 * destination as it travels (so the two directions never share an entry),
 * its identification (IPv4's 16 bits widened, IPv6's 32 bits, as read) and
 * the protocol its fragments carry (for IPv6 the fragment header's next
 * header). */
typedef struct frag_key {
    hbfw_addr_t saddr;
    hbfw_addr_t daddr;
    __u32 id;
    __u8 protocol;
    __u8 family;
    __u8 pad0[2];
} frag_key_t;
SARNEL_ASSERT_SIZE(frag_key_t, 40);
SARNEL_ASSERT_OFFSET(frag_key_t, saddr, 0);
SARNEL_ASSERT_OFFSET(frag_key_t, daddr, 16);
SARNEL_ASSERT_OFFSET(frag_key_t, id, 32);
SARNEL_ASSERT_OFFSET(frag_key_t, protocol, 36);
SARNEL_ASSERT_OFFSET(frag_key_t, family, 37);
SARNEL_ASSERT_OFFSET(frag_key_t, pad0, 38);

/* hbfw_frag value: what the first fragment was judged by, for the later
 * ones: the rule set, its ports or ICMP fields, its transport protocol and
 * when it passed (monotonic nanoseconds). */
typedef struct frag_value {
    __u32 map_index;
    net_tuple_proto_t proto;
    __u8 protocol;
    __u8 pad0[3];
    __u64 first_seen;
} __attribute__((packed, aligned(8))) frag_value_t;
SARNEL_ASSERT_SIZE(frag_value_t, 24);
SARNEL_ASSERT_OFFSET(frag_value_t, map_index, 0);
SARNEL_ASSERT_OFFSET(frag_value_t, proto, 4);
SARNEL_ASSERT_OFFSET(frag_value_t, protocol, 12);
SARNEL_ASSERT_OFFSET(frag_value_t, pad0, 13);
SARNEL_ASSERT_OFFSET(frag_value_t, first_seen, 16);

/* How long a fragmented datagram is judged by its first fragment: the
 * longest a Linux receiver keeps a reassembly queue (60 s for IPv6, 30 s for
 * IPv4). Later fragments past it are dropped like those without a first,
 * and the manager's sweep removes such entries. */
#define HBFW_FRAG_TIMEOUT_NS (60ull * 1000000000ull)

/* hbfw_sock_info value. */
typedef struct sk_entry {
    __s32 tgid;
    __u8 pad0[4];
} sk_entry_t;
SARNEL_ASSERT_SIZE(sk_entry_t, 8);
SARNEL_ASSERT_OFFSET(sk_entry_t, tgid, 0);
SARNEL_ASSERT_OFFSET(sk_entry_t, pad0, 4);

/* ------------------------------------------------------------------------ */
/* Layouts of the contract globals                                           */
/* ------------------------------------------------------------------------ */

/* .rodata g_cgroup_version. */
struct cgroup_version {
    __u32 version; /* 2 when hid is 0, else 1 */
    __u32 hid;     /* cgroup-v1 hierarchy id of "cpu"; 0 on the unified hierarchy */
};
SARNEL_ASSERT_SIZE(struct cgroup_version, 8);
SARNEL_ASSERT_OFFSET(struct cgroup_version, version, 0);
SARNEL_ASSERT_OFFSET(struct cgroup_version, hid, 4);

/* .rodata g_pod_cgroup_config. */
struct pod_cgroup_config {
    __s64 depth;
    __u64 subtree_root_ino;
};
SARNEL_ASSERT_SIZE(struct pod_cgroup_config, 16);
SARNEL_ASSERT_OFFSET(struct pod_cgroup_config, depth, 0);
SARNEL_ASSERT_OFFSET(struct pod_cgroup_config, subtree_root_ino, 8);

enum bpf_log_level {
    BPF_LOG_LEVEL_ERROR = 0,
    BPF_LOG_LEVEL_DEBUG = 1,
};
typedef __u32 bpf_log_level_t;

/* .rodata g_const_config. */
struct const_config {
    __u32 log_level; /* bpf_log_level_t */
    __u32 ringbuf_count;
    __u64 host_mnt_ns_inum;
    __s32 tgid_excluded;
    __s32 diag_tid;
};
SARNEL_ASSERT_SIZE(struct const_config, 24);
SARNEL_ASSERT_OFFSET(struct const_config, log_level, 0);
SARNEL_ASSERT_OFFSET(struct const_config, ringbuf_count, 4);
SARNEL_ASSERT_OFFSET(struct const_config, host_mnt_ns_inum, 8);
SARNEL_ASSERT_OFFSET(struct const_config, tgid_excluded, 16);
SARNEL_ASSERT_OFFSET(struct const_config, diag_tid, 20);

/* The feature bytes of .bss g_features, by feature id: X(id, feature). Ids
 * 42 to 46 are reserved and have no row. */
#define SARNEL_BPF_FEATURES_LOW(X)  \
    X(0, cf)                        \
    X(1, cf_containers_support)     \
    X(2, container_escape)          \
    X(3, container_support)         \
    X(4, def)                       \
    X(5, exec_enoexec)              \
    X(6, flow)                      \
    X(7, fs)                        \
    X(8, fs_mkdir)                  \
    X(9, fs_mount)                  \
    X(10, fs_open)                  \
    X(11, fs_setattr)               \
    X(12, fs_statfs)                \
    X(13, fs_unlink)                \
    X(14, fs_write)                 \
    X(15, fv)                       \
    X(16, k8s_visibility)           \
    X(17, kern_mod_load)            \
    X(18, mem_ad)                   \
    X(19, mem_pi)                   \
    X(20, mem_shlib)                \
    X(21, mem_vma)                  \
    X(22, net)                      \
    X(23, net_app_dbus)             \
    X(24, net_app_ftp)              \
    X(25, net_app_http)             \
    X(26, net_app_icmp)             \
    X(27, net_app_imap)             \
    X(28, net_app_pop3)             \
    X(29, net_app_protocols)        \
    X(30, net_app_smtp)             \
    X(31, net_app_tls)              \
    X(32, net_dns)                  \
    X(33, net_netlink)              \
    X(34, net_pkt_filter_attach)    \
    X(35, net_udp)                  \
    X(36, not_loaded)               \
    X(37, prog_load)                \
    X(38, shell_cmdline)            \
    X(39, sig)                      \
    X(40, ssh)                      \
    X(41, surface)
#define SARNEL_BPF_FEATURES_HIGH(X) \
    X(47, uprobe_core)
#define SARNEL_BPF_FEATURE_TABLE(X) SARNEL_BPF_FEATURES_LOW(X) SARNEL_BPF_FEATURES_HIGH(X)
#define SARNEL_BPF_FEATURE_COUNT 48

#define SARNEL_FEATURE_ROW(id, feature) __u8 feature##_enabled;
/* .bss g_features: one byte per feature, nonzero = enabled; each byte by
 * name (<feature>_enabled) or through is_enabled[id]. */
struct features {
    union {
        struct {
            SARNEL_BPF_FEATURES_LOW(SARNEL_FEATURE_ROW)
            __u8 reserved_42_46[5];
            SARNEL_BPF_FEATURES_HIGH(SARNEL_FEATURE_ROW)
        };
        __u8 is_enabled[SARNEL_BPF_FEATURE_COUNT];
    };
};
SARNEL_ASSERT_SIZE(struct features, SARNEL_BPF_FEATURE_COUNT);
SARNEL_ASSERT_OFFSET(struct features, is_enabled, 0);
#define SARNEL_FEATURE_OFFSET_ROW(id, feature) SARNEL_ASSERT_OFFSET(struct features, feature##_enabled, id);
SARNEL_BPF_FEATURE_TABLE(SARNEL_FEATURE_OFFSET_ROW)

enum real_device_req_type {
    REAL_DEVICE_RUNDOWN_INFO = 0,
    REAL_DEVICE_INODE_INFO = 1,
};
typedef __u8 real_device_req_type_t;

/* .bss g_uprobe_state: request and answer of the inode-information run. */
struct uprobe_real_inode_request {
    __s32 pid;
    __u8 req_type; /* real_device_req_type_t */
    __u8 pad0[3];
};
SARNEL_ASSERT_SIZE(struct uprobe_real_inode_request, 8);
SARNEL_ASSERT_OFFSET(struct uprobe_real_inode_request, pid, 0);
SARNEL_ASSERT_OFFSET(struct uprobe_real_inode_request, req_type, 4);

/* Answer of a REAL_DEVICE_RUNDOWN_INFO run for a file a process rundown
 * found mapped. do_attach is set for a regular file that is not in
 * uprobe_inode_excluded; the run then also enters the file into
 * uprobe_inode_mmaped (the mapping programs never saw a mapping made before
 * they were on), and timestamp is the run's monotonic time, so an unmap
 * reported before the rundown cannot detach what it attached. */
struct uprobe_rundown_info {
    __u64 inode;
    sarnel_timespec64_t ctime;
    __u64 timestamp;
    __u32 real_dev_id;
    __u32 mnt_ctr;
    __u8 do_attach; /* boolean */
    __u8 pad0[7];
};
SARNEL_ASSERT_SIZE(struct uprobe_rundown_info, 48);
SARNEL_ASSERT_OFFSET(struct uprobe_rundown_info, inode, 0);
SARNEL_ASSERT_OFFSET(struct uprobe_rundown_info, ctime, 8);
SARNEL_ASSERT_OFFSET(struct uprobe_rundown_info, timestamp, 24);
SARNEL_ASSERT_OFFSET(struct uprobe_rundown_info, real_dev_id, 32);
SARNEL_ASSERT_OFFSET(struct uprobe_rundown_info, mnt_ctr, 36);
SARNEL_ASSERT_OFFSET(struct uprobe_rundown_info, do_attach, 40);

struct uprobe_inode_info {
    __u64 inode;
    __u32 real_dev_id;
    __u8 pad0[4];
    sarnel_timespec64_t ctime;
};
SARNEL_ASSERT_SIZE(struct uprobe_inode_info, 32);
SARNEL_ASSERT_OFFSET(struct uprobe_inode_info, inode, 0);
SARNEL_ASSERT_OFFSET(struct uprobe_inode_info, real_dev_id, 8);
SARNEL_ASSERT_OFFSET(struct uprobe_inode_info, ctime, 16);

struct uprobe_real_inode_state {
    struct uprobe_real_inode_request in;
    union {
        struct uprobe_rundown_info rundown_info;
        struct uprobe_inode_info inode_info;
    };
};
SARNEL_ASSERT_SIZE(struct uprobe_real_inode_state, 56);
SARNEL_ASSERT_OFFSET(struct uprobe_real_inode_state, in, 0);
SARNEL_ASSERT_OFFSET(struct uprobe_real_inode_state, rundown_info, 8);
SARNEL_ASSERT_OFFSET(struct uprobe_real_inode_state, inode_info, 8);

/* .bss g_config: six 64-bit cells. */
#define SARNEL_BPF_CONFIG_CELLS 6
struct bpf_config {
    __u64 cells[SARNEL_BPF_CONFIG_CELLS];
};
SARNEL_ASSERT_SIZE(struct bpf_config, 48);

/* .bss g_telemetry: counters by message kind, error code and statistic. */
struct telemetry {
    __u64 drops[SARNEL_MSG_MAX];
    __u64 ratelimited[SARNEL_MSG_MAX];
    __u64 sent[SARNEL_MSG_MAX];
    __u64 errors[BPF_ERR_MAX];
    __u64 stats[BPF_STATS_COUNTER_MAX];
};
SARNEL_ASSERT_SIZE(struct telemetry, 2640);
SARNEL_ASSERT_OFFSET(struct telemetry, drops, 0);
SARNEL_ASSERT_OFFSET(struct telemetry, ratelimited, 480);
SARNEL_ASSERT_OFFSET(struct telemetry, sent, 960);
SARNEL_ASSERT_OFFSET(struct telemetry, errors, 1440);
SARNEL_ASSERT_OFFSET(struct telemetry, stats, 2248);

/* Offsets of the contract globals inside their sections, and the sizes of
 * the sections. */
#define SARNEL_RODATA_SIZE 29853
#define SARNEL_RODATA_OFF_CGROUP_VERSION 36
#define SARNEL_RODATA_OFF_POD_CGROUP_CONFIG 14312
#define SARNEL_RODATA_OFF_CONST_CONFIG 14352
#define SARNEL_BSS_SIZE 3648
#define SARNEL_BSS_OFF_FEATURES 808
#define SARNEL_BSS_OFF_UPROBE_STATE 856
#define SARNEL_BSS_OFF_CONFIG 928
#define SARNEL_BSS_OFF_RUNDOWN_COUNT 976
#define SARNEL_BSS_OFF_RUNDOWN_ACTIVE 980
#define SARNEL_BSS_OFF_TELEMETRY 1000

#endif /* SARNEL_BPF_SHARED_H */
