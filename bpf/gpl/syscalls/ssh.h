// SPDX-License-Identifier: GPL-2.0
/* SSH client authentication: the dispatchers' SSH family (see
 * common/syscalls.h). Included by process.bpf.c after the network family.
 *
 * While the "ssh" feature is on, the family follows the TCP connections that
 * an SSH daemon (a process whose name is "sshd" or begins with "sshd-")
 * accepts, by the inode of the connection's socket (ssh_sessions_map):
 *   accept      the session, with the daemon's UPID and the tuple;
 *   write       the server's identification line: the process that sends
 *               it is the per-connection process, entered into
 *               ssh_subprocs_map (its descendants inherit the session id);
 *   read        the client's identification line (OpenSSH reads it a byte
 *               at a time), then the client's KEXINIT packet;
 * and the requests that the session's unprivileged process writes to its
 * privileged monitor over their Unix stream pair: a 5-byte header (u32
 * length, type) and then the body, each in one write. The user-name lookup
 * (8) and key-allowed (22) bodies are kept, a password request (12) is
 * noted, and the key-state export (26), which the process sends once the
 * user has authenticated, sends the SSH_CONN record and ends the session.
 * A connection that never authenticates gives no record; its session ages
 * out of the LRU map.
 *
 * The session id is 32 random bits over the 32-bit inode of the socket
 * (sockfs numbers its inodes with 32 bits), so a process's ssh_subprocs_map
 * entry leads back to its session. A header whose body is awaited sits in
 * ssh_args_map under the writing thread: the type, the body's length.
 *
 * Like the network family it reads the arguments again at exit and does not
 * follow ia32 tasks. */
#ifndef SARNEL_BPF_SYSCALLS_SSH_H
#define SARNEL_BPF_SYSCALLS_SSH_H

#include "common/syscalls.h"
#include "syscalls/network.h"

#define SARNEL_SSH_SYS_WORD(word)                                                                                      \
    (SARNEL_SYS_BIT(SARNEL_NET_NR_READ, word) | SARNEL_SYS_BIT(SARNEL_NET_NR_WRITE, word) |                            \
     SARNEL_SYS_BIT(SARNEL_NET_NR_ACCEPT, word) | SARNEL_SYS_BIT(SARNEL_NET_NR_ACCEPT4, word) |                        \
     SARNEL_SYS_BIT(SARNEL_NET_NR_SENDTO, word) | SARNEL_SYS_BIT(SARNEL_NET_NR_RECVFROM, word))
#define SARNEL_SSH_ENTER_WORD(word) 0ull

/* The monitor requests the family reads. */
#define SARNEL_SSH_REQ_PWNAM 8
#define SARNEL_SSH_REQ_AUTHPASSWORD 12
#define SARNEL_SSH_REQ_KEYALLOWED 22
#define SARNEL_SSH_REQ_KEYEXPORT 26
#define SARNEL_SSH_REQ_HEADER 5

#define SARNEL_SSH_MSG_KEXINIT 20
/* "SSH-2.0-" (or "SSH-1.99"), left out of the identification texts. */
#define SARNEL_SSH_VERSION_PREFIX 8
/* "SSH-" as a little-endian word. */
#define SARNEL_SSH_MAGIC SARNEL_NET_W4('S', 'S', 'H', '-')
/* The client's line is taken in pieces of this many bytes a read. */
#define SARNEL_SSH_LINE_CHUNK 64
/* The data of a record: as the decoder takes it, at most this much. */
#define SARNEL_SSH_DATA_MAX 4096u
/* Record offsets are masked with this for the verifier; the record never
 * reaches it (fixed part and SARNEL_SSH_DATA_MAX). */
#define SARNEL_SSH_OUT_MASK 8191u
_Static_assert(sizeof(sarnel_msg_ssh_conn_t) + SARNEL_SSH_DATA_MAX < SARNEL_SSH_OUT_MASK, "ssh record area");
_Static_assert(SARNEL_SSH_OUT_MASK + 2048 <= SARNEL_ALLOC_SLAB_SIZE, "ssh record in the slab");
_Static_assert(sizeof(ssh_session_t) <= SARNEL_ALLOC_SLAB_SIZE, "ssh session built in the slab");
/* What always fits the data: both texts, the whole KEXINIT, the user-name
 * record and the last key entry; the earlier entries go in while room is
 * left. */
_Static_assert(2 * SSH_SESSION_TEXT_MAX + SSH_SESSION_KEXINIT_MAX + SSH_SESSION_TEXT_MAX + SSH_SESSION_KEY_MAX <=
                   SARNEL_SSH_DATA_MAX,
               "ssh data bound");

static __always_inline __u64 sarnel_ssh_from_ia32(__u64 nr) { return SARNEL_NR_NONE; }

static __always_inline __u32 sarnel_ssh_be32(const __u8 *b)
{
    return ((__u32)b[0] << 24) | ((__u32)b[1] << 16) | ((__u32)b[2] << 8) | (__u32)b[3];
}

/* Whether the current task is an SSH daemon's: its name is "sshd" or
 * "sshd-..." (the per-session programs of later OpenSSH releases). One load
 * of the name's first eight bytes. */
static __always_inline int sarnel_ssh_is_daemon(void)
{
    __u64 name = sarnel_kernel_u64_at((__u64)bpf_get_current_task() + bpf_core_field_offset(struct task_struct, comm));
    __u8 fifth = (__u8)(name >> 32);
    return (__u32)name == SARNEL_NET_W4('s', 's', 'h', 'd') && (fifth == 0 || fifth == '-');
}

/* The session of the socket behind fd (an IPv4 or IPv6 TCP socket), or
 * null; *unix_stream is set for a Unix stream socket instead. */
static __always_inline ssh_session_t *sarnel_ssh_session_of_fd(__u64 fd, int *unix_stream)
{
    if (fd > 0x7fffffff)
        return 0;
    struct file *file = sarnel_fd_file((struct task_struct *)bpf_get_current_task(), (__u32)fd);
    struct socket *sock = sarnel_file_socket(file);
    if (!sock)
        return 0;
    struct sock *sk = BPF_CORE_READ(sock, sk);
    __u16 family = BPF_CORE_READ(sk, __sk_common.skc_family);
    __u16 type = BPF_CORE_READ(sk, sk_type);
    if (family == SARNEL_NET_AF_UNIX) {
        *unix_stream = type == SARNEL_NET_SOCK_STREAM;
        return 0;
    }
    if ((family != SARNEL_NET_AF_INET && family != SARNEL_NET_AF_INET6) ||
        BPF_CORE_READ(sk, sk_protocol) != SARNEL_NET_IPPROTO_TCP)
        return 0;
    __u64 ino = BPF_CORE_READ(file, f_inode, i_ino);
    return bpf_map_lookup_elem(&ssh_sessions_map, &ino);
}

/* The session of the current process's ssh_subprocs_map entry, or null. */
static __always_inline ssh_session_t *sarnel_ssh_session_of_process(void)
{
    pid_t tgid = (pid_t)(bpf_get_current_pid_tgid() >> 32);
    ssh_subproc_ctx_t *sub = bpf_map_lookup_elem(&ssh_subprocs_map, &tgid);
    if (!sub)
        return 0;
    __u64 ino = (__u32)sub->ssh_session_id;
    return bpf_map_lookup_elem(&ssh_sessions_map, &ino);
}

/* ---------------------------------------------------------------------- */
/* The connection                                                           */
/* ---------------------------------------------------------------------- */

/* accept/accept4 of the daemon: a new session for the socket of fd. */
__noinline int sarnel_sys_exit_ssh_accept(struct bpf_raw_tracepoint_args *ctx, __s64 ret)
{
    if (!ctx || ret < 0 || ret > 0x7fffffff || !sarnel_ssh_is_daemon())
        return 0;
    struct file *file = sarnel_fd_file((struct task_struct *)bpf_get_current_task(), (__u32)ret);
    struct socket *sock = sarnel_file_socket(file);
    if (!sock)
        return 0;
    struct sock *sk = BPF_CORE_READ(sock, sk);
    struct sarnel_net_sock s = {};
    s.sk = sk;
    s.family = BPF_CORE_READ(sk, __sk_common.skc_family);
    s.protocol = BPF_CORE_READ(sk, sk_protocol);
    if ((s.family != SARNEL_NET_AF_INET && s.family != SARNEL_NET_AF_INET6) || s.protocol != SARNEL_NET_IPPROTO_TCP)
        return 0;
    struct upid_entry *entry = sarnel_upid_get_or_create((struct task_struct *)bpf_get_current_task());
    if (!entry)
        return 0;
    struct alloc_slab *slab = sarnel_slab_alloc();
    if (!slab) {
        SARNEL_ERROR(BPF_ERR_SSH_NOMEM, 0, 0, 0);
        return 0;
    }
    /* Only the fixed part is cleared: the areas are read up to their
     * lengths, which start at 0. */
    ssh_session_t *session = (ssh_session_t *)slab->buf;
    __builtin_memset(session, 0, __builtin_offsetof(ssh_session_t, server_ver));
    __u64 ino = BPF_CORE_READ(file, f_inode, i_ino);
    session->ssh_session_id = ((__u64)bpf_get_prandom_u32() << 32) | (__u32)ino;
    session->daemon_upid = entry->upid;
    session->sock_inode = ino;
    session->family = (__u8)s.family;
    struct sarnel_net_tuple t = {};
    sarnel_net_tuple_of(&s, &t);
    session->tuple.sport = t.sport;
    session->tuple.dport = t.dport;
    if (s.family == SARNEL_NET_AF_INET) {
        __builtin_memcpy(&session->tuple.addrs[0], t.saddr, 4);
        __builtin_memcpy(&session->tuple.addrs[4], t.daddr, 4);
    } else {
        __builtin_memcpy(&session->tuple.addrs[4], t.saddr, 16);
        __builtin_memcpy(&session->tuple.addrs[20], t.daddr, 16);
    }
    if (bpf_map_update_elem(&ssh_sessions_map, &ino, session, BPF_ANY) != 0)
        SARNEL_ERROR(BPF_ERR_SSH_SESSION_MAP_UPDATE, ino, 0, 0);
    sarnel_slab_free(slab);
    return 0;
}

/* The process that sent the server's line is the per-connection one. */
static __always_inline void sarnel_ssh_enter_process(ssh_session_t *session)
{
    struct upid_entry *entry = sarnel_upid_get_or_create((struct task_struct *)bpf_get_current_task());
    if (!entry)
        return;
    session->session_upid = entry->upid;
    ssh_subproc_ctx_t sub = {};
    sub.ssh_session_id = session->ssh_session_id;
    sub.session_upid = entry->upid;
    /* The bit first: a fork seen after the insert must copy the entry. */
    sarnel_info_set(&entry->info, UPID_INFO_HAS_SSH_SESSION, 0);
    pid_t tgid = (pid_t)(bpf_get_current_pid_tgid() >> 32);
    if (bpf_map_update_elem(&ssh_subprocs_map, &tgid, &sub, BPF_ANY) != 0)
        SARNEL_ERROR(BPF_ERR_SSH_SUBPROC_MAP_UPDATE, tgid, 0, 0);
}

/* The server's identification line, written in one piece: its text after
 * the version prefix, up to the line end. */
__noinline int sarnel_ssh_server_line(ssh_session_t *session, __u64 user, __u64 len)
{
    const __u8 *ubuf = (const __u8 *)user;
    if (!session)
        return 0;
    __u8 head[4] = {};
    if (len <= SARNEL_SSH_VERSION_PREFIX || bpf_probe_read_user(head, sizeof(head), ubuf) != 0 ||
        SARNEL_NET_W4(head[0], head[1], head[2], head[3]) != SARNEL_SSH_MAGIC)
        return 0;
    __u64 size = len - SARNEL_SSH_VERSION_PREFIX;
    if (size > SSH_SESSION_TEXT_MAX)
        size = SSH_SESSION_TEXT_MAX;
    barrier_var(size);
    if (size == 0 || size > SSH_SESSION_TEXT_MAX)
        return 0;
    if (bpf_probe_read_user(session->server_ver, size, ubuf + SARNEL_SSH_VERSION_PREFIX) != 0)
        return 0;
    __u32 cut = (__u32)size;
    for (__u32 i = 0; i < SSH_SESSION_TEXT_MAX; i++) {
        if (i >= size)
            break;
        char c = session->server_ver[i];
        if (c == '\r' || c == '\n') {
            cut = i;
            break;
        }
    }
    session->server_ver_len = (__u16)cut;
    session->kex_stage = SSH_KEX_STAGE_BANNER_SERVER;
    sarnel_ssh_enter_process(session);
    return 0;
}

/* The client's KEXINIT at the head of len received bytes, as it travels
 * (packet length first), cut at the area's size or at the bytes read. */
__noinline int sarnel_ssh_kexinit(ssh_session_t *session, __u64 user, __u64 len)
{
    const __u8 *ubuf = (const __u8 *)user;
    if (!session)
        return 0;
    __u8 head[6] = {};
    if (len < sizeof(head) || bpf_probe_read_user(head, sizeof(head), ubuf) != 0 || head[5] != SARNEL_SSH_MSG_KEXINIT)
        return 0;
    __u64 whole = (__u64)sarnel_ssh_be32(head) + 4;
    __u64 size = whole < len ? whole : len;
    if (size > SSH_SESSION_KEXINIT_MAX)
        size = SSH_SESSION_KEXINIT_MAX;
    if (size < whole)
        session->flags |= SSH_FLAG_KEXINIT_TRUNCATED;
    barrier_var(size);
    if (size == 0 || size > SSH_SESSION_KEXINIT_MAX)
        return 0;
    if (bpf_probe_read_user(session->kexinit, size, ubuf) != 0)
        return 0;
    session->kexinit_len = (__u16)size;
    session->kex_stage = SSH_KEX_STAGE_INIT_CLIENT;
    return 0;
}

/* The client's identification line, however it is read: bytes are taken
 * in pieces until a line that begins with "SSH-" ends; other lines are
 * passed over. Bytes behind its end in the same read begin the KEXINIT. */
__noinline int sarnel_ssh_client_line(ssh_session_t *session, __u64 user, __u64 len)
{
    const __u8 *ubuf = (const __u8 *)user;
    if (!session)
        return 0;
    __u8 chunk[SARNEL_SSH_LINE_CHUNK] = {};
    __u64 have = len < sizeof(chunk) ? len : sizeof(chunk);
    barrier_var(have);
    if (have == 0 || have > sizeof(chunk) || bpf_probe_read_user(chunk, have, ubuf) != 0)
        return 0;
    __u32 rest = 0;
    for (__u32 i = 0; i < SARNEL_SSH_LINE_CHUNK; i++) {
        if (i >= have)
            break;
        __u8 c = chunk[i];
        __u32 pos = session->line_pos;
        if (c == '\n') {
            __u32 kept = session->client_ver_len;
            if (!session->line_skip && pos > SARNEL_SSH_VERSION_PREFIX) {
                if (kept > 0 && kept <= SSH_SESSION_TEXT_MAX && session->client_ver[(kept - 1) & 63] == '\r')
                    kept--;
                session->client_ver_len = (__u16)kept;
                session->kex_stage = SSH_KEX_STAGE_BANNER_CLIENT;
                rest = i + 1;
                break;
            }
            session->line_pos = 0;
            session->line_skip = 0;
            session->client_ver_len = 0;
            continue;
        }
        if (pos < 4 && c != (__u8)(SARNEL_SSH_MAGIC >> (pos * 8)))
            session->line_skip = 1;
        __u32 kept = session->client_ver_len;
        if (pos >= SARNEL_SSH_VERSION_PREFIX && kept < SSH_SESSION_TEXT_MAX) {
            session->client_ver[kept & 63] = (char)c;
            session->client_ver_len = (__u16)(kept + 1);
        }
        if (pos < 255)
            session->line_pos = (__u8)(pos + 1);
    }
    if (rest && rest < len)
        sarnel_ssh_kexinit(session, user + rest, len - rest);
    return 0;
}

/* ---------------------------------------------------------------------- */
/* Monitor requests                                                         */
/* ---------------------------------------------------------------------- */

/* Whether the key-allowed body of len bytes at ubuf asks about the key of
 * the last one again: the same bytes but for the final u32 (the attempt),
 * as when the client signs with the key it has just asked about. Compared
 * 8 bytes at a time, the tail in a window that ends at the attempt. */
static __always_inline int sarnel_ssh_same_key(ssh_session_t *session, const __u8 *ubuf, __u32 len)
{
    if (session->last_key_len != len || len < 12 || len > SSH_SESSION_KEY_MAX)
        return 0;
    __u32 body = len - 4;
    for (__u32 i = 0; i < SSH_SESSION_KEY_MAX / 8; i++) {
        __u32 at = i * 8;
        if (at + 8 > body)
            break;
        __u64 asked = 0, last = 0;
        if (bpf_probe_read_user(&asked, sizeof(asked), ubuf + at) != 0)
            return 0;
        __builtin_memcpy(&last, &session->last_key[at & 1023], sizeof(last));
        if (asked != last)
            return 0;
    }
    __u32 at = body - 8;
    __u64 asked = 0, last = 0;
    if (bpf_probe_read_user(&asked, sizeof(asked), ubuf + at) != 0)
        return 0;
    __builtin_memcpy(&last, &session->last_key[at & 1023], sizeof(last));
    return asked == last;
}

/* A key-allowed body of len bytes (type, user, host, key blob, attempt).
 * The newest stays in last_key; the one it replaces moves to the earlier
 * ones while they have room. The same key asked about again replaces the
 * last entry and is not counted again. */
__noinline int sarnel_ssh_key_allowed(ssh_session_t *session, __u64 user, __u64 len)
{
    const __u8 *ubuf = (const __u8 *)user;
    if (!session)
        return 0;
    if (len < 4 || len > SSH_SESSION_KEY_MAX) {
        session->flags |= SSH_FLAG_KEY_DATA_DISCARDED;
        if (session->keys_offered < 255)
            session->keys_offered++;
        return 0;
    }
    __u32 last = session->last_key_len;
    int again = sarnel_ssh_same_key(session, ubuf, (__u32)len);
    if (last && !again) {
        __u32 count = session->earlier_count;
        __u32 used = session->earlier_len;
        if (count < SSH_SESSION_EARLIER_KEYS && last <= SSH_SESSION_KEY_MAX &&
            used + last <= SSH_SESSION_EARLIER_SIZE) {
            barrier_var(last);
            if (last > SSH_SESSION_KEY_MAX)
                return 0;
            bpf_probe_read_kernel(&session->earlier[used & 2047], last, session->last_key);
            session->earlier_lens[count & 3] = (__u16)last;
            session->earlier_count = (__u8)(count + 1);
            session->earlier_len = (__u16)(used + last);
        } else {
            session->flags |= SSH_FLAG_KEY_DATA_DISCARDED;
        }
    }
    __u64 size = len;
    barrier_var(size);
    if (size == 0 || size > SSH_SESSION_KEY_MAX)
        return 0;
    if (bpf_probe_read_user(session->last_key, size, ubuf) != 0) {
        session->last_key_len = 0;
        return 0;
    }
    session->last_key_len = (__u16)size;
    if (!again && session->keys_offered < 255)
        session->keys_offered++;
    return 0;
}

/* Appends len bytes of the session at src to the record at *off. */
static __always_inline void sarnel_ssh_put(struct alloc_slab *slab, __u32 *off, const void *src, __u32 len)
{
    __u32 at = *off;
    barrier_var(len);
    if (len == 0 || len > SSH_SESSION_KEXINIT_MAX || at > SARNEL_SSH_OUT_MASK)
        return;
    bpf_probe_read_kernel(&slab->buf[at & SARNEL_SSH_OUT_MASK], len, src);
    *off = at + len;
}

/* The SSH_CONN record of an authenticated session. */
__noinline int sarnel_ssh_send(ssh_session_t *session)
{
    if (!session)
        return 0;
    struct upid_entry *entry = sarnel_upid_get_or_create((struct task_struct *)bpf_get_current_task());
    if (!entry)
        return 0;
    struct alloc_slab *slab = sarnel_slab_alloc();
    if (!slab) {
        SARNEL_ERROR(BPF_ERR_SSH_NOMEM, 1, 0, 0);
        sarnel_count_dropped(SARNEL_MSG_SSH_CONN);
        return 0;
    }
    sarnel_msg_ssh_conn_t *msg = (sarnel_msg_ssh_conn_t *)slab->buf;
    __builtin_memset(msg, 0, sizeof(*msg));
    msg->header.kind = SARNEL_MSG_SSH_CONN;
    msg->upid = session->daemon_upid;
    msg->session_upid = session->session_upid;
    msg->timestamp = sarnel_real_now_ns();
    msg->ssh_session_id = session->ssh_session_id;
    __builtin_memcpy(&msg->tuple, &session->tuple, sizeof(msg->tuple));
    msg->sock_inode = session->sock_inode;
    msg->keys_offered = session->keys_offered;
    msg->family = session->family;
    __u8 flags = session->flags;
    __u32 off = sizeof(*msg);

    __u32 len = session->server_ver_len;
    if (len > SSH_SESSION_TEXT_MAX)
        len = SSH_SESSION_TEXT_MAX;
    sarnel_ssh_put(slab, &off, session->server_ver, len);
    msg->server_ver_len = (__u16)len;
    len = session->client_ver_len;
    if (len > SSH_SESSION_TEXT_MAX)
        len = SSH_SESSION_TEXT_MAX;
    sarnel_ssh_put(slab, &off, session->client_ver, len);
    msg->client_ver_len = (__u16)len;
    len = session->kexinit_len;
    if (len > SSH_SESSION_KEXINIT_MAX)
        len = SSH_SESSION_KEXINIT_MAX;
    sarnel_ssh_put(slab, &off, session->kexinit, len);
    msg->kexinit_len = (__u16)len;
    /* The decoder needs a user-name record: an empty one where the lookup
     * was not seen. */
    len = session->username_len;
    if (len < 4 || len > SSH_SESSION_TEXT_MAX) {
        __u32 at = off;
#pragma unroll
        for (__u32 i = 0; i < 4; i++)
            slab->buf[(at + i) & SARNEL_SSH_OUT_MASK] = 0;
        off = at + 4;
        len = 4;
    } else {
        sarnel_ssh_put(slab, &off, session->username, len);
    }
    msg->username_len = (__u16)len;

    __u32 keys = 0;
    len = session->last_key_len;
    if (len > 0 && len <= SSH_SESSION_KEY_MAX) {
        sarnel_ssh_put(slab, &off, session->last_key, len);
        keys = 1;
        __u32 from = 0;
        __u32 count = session->earlier_count;
        for (__u32 i = 0; i < SSH_SESSION_EARLIER_KEYS; i++) {
            if (i >= count)
                break;
            __u32 one = session->earlier_lens[i];
            if (one == 0 || one > SSH_SESSION_KEY_MAX || from > SSH_SESSION_EARLIER_SIZE)
                break;
            if (off - sizeof(*msg) + one > SARNEL_SSH_DATA_MAX) {
                flags |= SSH_FLAG_KEY_DATA_DISCARDED;
                break;
            }
            sarnel_ssh_put(slab, &off, &session->earlier[from & 2047], one);
            from += one;
            keys++;
        }
    }
    msg->key_count = (__u8)keys;
    msg->flags = flags;
    msg->data_len = (__u16)(off - sizeof(*msg));
    sarnel_msg_send(msg->upid, &entry->info, slab->buf, off, SARNEL_NO_SEQNO_OFFSET);
    sarnel_slab_free(slab);
    return 0;
}

/* A write of len bytes at ubuf on a Unix stream socket by a process of a
 * session: a monitor request's header, or the body a header announced. */
__noinline int sarnel_ssh_monitor_write(__u64 user, __u64 len)
{
    const __u8 *ubuf = (const __u8 *)user;
    ssh_session_t *session = sarnel_ssh_session_of_process();
    if (!session)
        return 0;
    pid_t tid = (pid_t)bpf_get_current_pid_tgid();
    struct sarnel_args_3 *pending = bpf_map_lookup_elem(&ssh_args_map, &tid);
    if (pending) {
        __u64 type = pending->args[0];
        __u64 body = pending->args[1];
        bpf_map_delete_elem(&ssh_args_map, &tid);
        if (len == body) {
            if (type == SARNEL_SSH_REQ_KEYALLOWED) {
                sarnel_ssh_key_allowed(session, user, len);
                return 0;
            }
            /* The user-name record: its u32 length and the name, the
             * first bytes of a longer one. */
            __u64 size = len;
            if (size > SSH_SESSION_TEXT_MAX) {
                size = SSH_SESSION_TEXT_MAX;
                session->flags |= SSH_FLAG_USERNAME_TRUNCATED;
            }
            barrier_var(size);
            if (size == 0 || size > SSH_SESSION_TEXT_MAX)
                return 0;
            if (bpf_probe_read_user(session->username, size, ubuf) == 0)
                session->username_len = (__u16)size;
            return 0;
        }
    }
    __u8 header[SARNEL_SSH_REQ_HEADER] = {};
    if (len != sizeof(header) || bpf_probe_read_user(header, sizeof(header), ubuf) != 0)
        return 0;
    __u32 length = sarnel_ssh_be32(header);
    __u8 type = header[4];
    if (type == SARNEL_SSH_REQ_AUTHPASSWORD) {
        session->flags |= SSH_FLAG_TRIED_PASSWORD;
    } else if (type == SARNEL_SSH_REQ_KEYEXPORT) {
        session->kex_stage = SSH_KEX_STAGE_DONE_OK;
        sarnel_ssh_send(session);
        __u64 ino = session->sock_inode;
        bpf_map_delete_elem(&ssh_sessions_map, &ino);
    } else if ((type == SARNEL_SSH_REQ_PWNAM || type == SARNEL_SSH_REQ_KEYALLOWED) && length > 1) {
        struct sarnel_args_3 wait = {};
        wait.args[0] = type;
        wait.args[1] = length - 1;
        bpf_map_update_elem(&ssh_args_map, &tid, &wait, BPF_ANY);
    }
    return 0;
}

/* read, write, sendto, recvfrom (fd, buffer, length) of a daemon process. */
__noinline int sarnel_sys_exit_ssh_data(struct bpf_raw_tracepoint_args *ctx, __s64 ret, __u64 nr)
{
    if (!ctx || ret <= 0 || sarnel_sys_compat() || !sarnel_ssh_is_daemon())
        return 0;
    __u64 args[6] = {};
    sarnel_net_args(ctx, args);
    __u64 len = (__u64)ret;
    int outbound = nr == SARNEL_NET_NR_WRITE || nr == SARNEL_NET_NR_SENDTO;
    int unix_stream = 0;
    ssh_session_t *session = sarnel_ssh_session_of_fd(args[0], &unix_stream);
    if (!session) {
        if (unix_stream && outbound)
            sarnel_ssh_monitor_write(args[1], len);
        return 0;
    }
    __u8 stage = session->kex_stage;
    if (outbound) {
        if (stage == SSH_KEX_STAGE_UNKNOWN)
            sarnel_ssh_server_line(session, args[1], len);
    } else if (stage == SSH_KEX_STAGE_BANNER_SERVER) {
        sarnel_ssh_client_line(session, args[1], len);
    } else if (stage == SSH_KEX_STAGE_BANNER_CLIENT) {
        sarnel_ssh_kexinit(session, args[1], len);
    }
    return 0;
}

/* ---------------------------------------------------------------------- */
/* The family's entry points                                                */
/* ---------------------------------------------------------------------- */

static __always_inline int sarnel_ssh_sys_enter(struct bpf_raw_tracepoint_args *ctx, __u64 nr, const __u64 *args)
{
    return 0;
}

/* Never claims a number: the network and file families see the same ones. */
static __always_inline int sarnel_ssh_sys_exit(struct bpf_raw_tracepoint_args *ctx, __u64 nr, __s64 ret)
{
    if (!g_features.ssh_enabled)
        return 0;
    switch (nr) {
    case SARNEL_NET_NR_ACCEPT:
    case SARNEL_NET_NR_ACCEPT4:
        sarnel_sys_exit_ssh_accept(ctx, ret);
        break;
    case SARNEL_NET_NR_READ:
    case SARNEL_NET_NR_WRITE:
    case SARNEL_NET_NR_SENDTO:
    case SARNEL_NET_NR_RECVFROM:
        if (ret > 0)
            sarnel_sys_exit_ssh_data(ctx, ret, nr);
        break;
    }
    return 0;
}

#endif /* SARNEL_BPF_SYSCALLS_SSH_H */
