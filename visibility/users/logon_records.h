#pragma once
// Login records of the C library's utmp format (x86-64, 384 bytes each), the
// chunked reader that takes whole records from a file, the two ordered
// record sets and the comparison that finds the records one set lacks.

#include "runtime/base/ntstatus.h"
#include "runtime/tables/avl_table.h"

inline constexpr ULONG LOGON_RECORD_SIZE = 384;
inline constexpr ULONG LOGON_USER_BYTES = 32;
inline constexpr SHORT LOGON_LOGIN_PROCESS = 6;
inline constexpr SHORT LOGON_USER_PROCESS = 7;

inline constexpr ULONG LOGON_OFFSET_TYPE = 0;
inline constexpr ULONG LOGON_OFFSET_PID = 4;
inline constexpr ULONG LOGON_OFFSET_USER = 44;
inline constexpr ULONG LOGON_OFFSET_TV_SEC = 340;
inline constexpr ULONG LOGON_OFFSET_TV_USEC = 344;
inline constexpr ULONG LOGON_OFFSET_ADDR = 348;

inline constexpr ULONG QV_TAG_UTMP_SET = 1468;
inline constexpr ULONG QV_TAG_BTMP_SET = 1469;

// One record as the file holds it; fields are copied out, never cast.
struct LogonRecord {
    UCHAR Bytes[LOGON_RECORD_SIZE];
};
static_assert(sizeof(LogonRecord) == LOGON_RECORD_SIZE);

SHORT LogonRecordType(const LogonRecord *record);
LONG LogonRecordPid(const LogonRecord *record);
// The name bytes (not terminated when all 32 are used) and their length.
const char *LogonRecordUser(const LogonRecord *record, ULONG *length);
// ut_tv as the format's unsigned 32-bit counts: the seconds run to 2106.
ULONG LogonRecordSeconds(const LogonRecord *record);
ULONG LogonRecordMicroseconds(const LogonRecord *record);
// The name as UTF-16 (terminated, tag 2, released with RtlFreeUnicodeString).
// The name is the client's choice in btmp: each malformed UTF-8 sequence
// becomes one U+FFFD, so every name converts; only memory can fail.
NTSTATUS LogonRecordUserName(const LogonRecord *record, PUNICODE_STRING name);
// ut_addr_v6 as stored (network byte order).
void LogonRecordAddress(const LogonRecord *record, ULONG words[4]);

enum class LogonAddressKind { None, Ip4, Ip6 };
// IPv6 when any of words 1-3 is set, else IPv4 when word 0 is (hostOrder4 =
// word 0 in host order), else none.
LogonAddressKind GetRecordRemoteAddress(const LogonRecord *record, ULONG *hostOrder4, UCHAR ip6[16]);

// The record's ut_tv as 100-ns units since 1601, for every record: the
// seconds read unsigned, a microsecond count of a second or more left out.
ULONG64 GetRecordLogonTime(const LogonRecord *record);

// Called for each whole record in file order; a failure ends the reading
// with that status.
using LOGON_RECORD_ROUTINE = NTSTATUS (*)(const LogonRecord *record, void *context);

// Reads from the descriptor's current position to end of file in chunks of
// chunkSize bytes (at least one record), carrying an incomplete record over
// to the next chunk, and hands out at most limit whole records. A partial
// record at the end is ignored. *count = the records handed out.
NTSTATUS ReadLogonRecords(int fd, ULONG chunkSize, ULONG limit, LOGON_RECORD_ROUTINE routine, void *context,
                          ULONG *count);

// Positions the descriptor so that at most limit whole records remain:
// offset 0 when the file holds fewer, else (n - limit) * recordSize.
NTSTATUS OpenRecordFileAtTail(int fd, ULONG recordSize, ULONG limit, ULONG64 *size);

// A growable array of records in key order, as the comparisons fill it.
class RecordList {
public:
    explicit RecordList(ULONG tagIndex) : m_TagIndex(tagIndex) {}
    ~RecordList();
    RecordList(const RecordList &) = delete;
    RecordList &operator=(const RecordList &) = delete;

    NTSTATUS Append(const LogonRecord *record);
    void Clear();
    ULONG Count() const { return m_Count; }
    const LogonRecord *At(ULONG index) const { return &m_Items[index]; }

private:
    ULONG m_TagIndex;
    ULONG m_Count = 0;
    ULONG m_Capacity = 0;
    LogonRecord *m_Items = nullptr;
};

// An ordered set of whole records over the AVL table. The first record of a
// key is kept; only the key decides membership. Not locked: the owner does.
class AvlSet {
public:
    ~AvlSet();
    AvlSet(const AvlSet &) = delete;
    AvlSet &operator=(const AvlSet &) = delete;

    // STATUS_INSUFFICIENT_RESOURCES when no node can be allocated.
    NTSTATUS Insert(const LogonRecord *record);
    bool Contains(const LogonRecord *record);
    void Clear();
    ULONG Count();
    // In key order without splaying; restart is null for the first call.
    const LogonRecord *Next(void **restart);

    // Every record of a whose key b lacks, appended to out in key order.
    // Both sets must order by the same key.
    static NTSTATUS Difference(AvlSet *a, AvlSet *b, RecordList *out);

protected:
    AvlSet(PRTL_GENERIC_COMPARE_ROUTINE compare, ULONG tagIndex);

private:
    static PVOID Allocate(RTL_GENERIC_TABLE *table, ULONG size);
    static void Free(RTL_GENERIC_TABLE *table, PVOID buffer);

    RTL_GENERIC_TABLE m_Table;
    ULONG m_TagIndex;
    PRTL_GENERIC_COMPARE_ROUTINE m_Compare;
};

// Current logins: keyed by (ut_pid, ut_user over 32 bytes).
class UtmpxAvlSet final : public AvlSet {
public:
    UtmpxAvlSet();
};

// Failed logins: keyed by (ut_user, tv_sec, tv_usec).
class BtmpxAvlSet final : public AvlSet {
public:
    BtmpxAvlSet();
};
