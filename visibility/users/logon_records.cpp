// Login record reading and the record sets.

#define QV_TRACE_FACILITY 15

#include "visibility/users/logon_records.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>

#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/files/file.h"
#include "runtime/text/utf.h"

namespace {

template <typename T>
T ReadAt(const LogonRecord *record, ULONG offset)
{
    T value;
    std::memcpy(&value, record->Bytes + offset, sizeof(value));
    return value;
}

RTL_GENERIC_COMPARE_RESULTS Order(LONG64 a, LONG64 b)
{
    if (a < b) {
        return GenericLessThan;
    }
    return a > b ? GenericGreaterThan : GenericEqual;
}

RTL_GENERIC_COMPARE_RESULTS CompareUsers(const LogonRecord *a, const LogonRecord *b)
{
    const int order = strncmp(reinterpret_cast<const char *>(a->Bytes + LOGON_OFFSET_USER),
                              reinterpret_cast<const char *>(b->Bytes + LOGON_OFFSET_USER), LOGON_USER_BYTES);
    return Order(order, 0);
}

RTL_GENERIC_COMPARE_RESULTS CompareUtmp(RTL_GENERIC_TABLE *, PVOID first, PVOID second)
{
    const auto *a = static_cast<const LogonRecord *>(first);
    const auto *b = static_cast<const LogonRecord *>(second);
    const RTL_GENERIC_COMPARE_RESULTS pid = Order(LogonRecordPid(a), LogonRecordPid(b));
    return pid != GenericEqual ? pid : CompareUsers(a, b);
}

RTL_GENERIC_COMPARE_RESULTS CompareBtmp(RTL_GENERIC_TABLE *, PVOID first, PVOID second)
{
    const auto *a = static_cast<const LogonRecord *>(first);
    const auto *b = static_cast<const LogonRecord *>(second);
    RTL_GENERIC_COMPARE_RESULTS order = CompareUsers(a, b);
    // The times read unsigned, as the event does: time order past 2038.
    if (order == GenericEqual) {
        order = Order(LogonRecordSeconds(a), LogonRecordSeconds(b));
    }
    if (order == GenericEqual) {
        order = Order(LogonRecordMicroseconds(a), LogonRecordMicroseconds(b));
    }
    return order;
}

} // namespace

SHORT LogonRecordType(const LogonRecord *record) { return ReadAt<SHORT>(record, LOGON_OFFSET_TYPE); }
LONG LogonRecordPid(const LogonRecord *record) { return ReadAt<LONG>(record, LOGON_OFFSET_PID); }
ULONG LogonRecordSeconds(const LogonRecord *record) { return ReadAt<ULONG>(record, LOGON_OFFSET_TV_SEC); }
ULONG LogonRecordMicroseconds(const LogonRecord *record) { return ReadAt<ULONG>(record, LOGON_OFFSET_TV_USEC); }

const char *LogonRecordUser(const LogonRecord *record, ULONG *length)
{
    const char *user = reinterpret_cast<const char *>(record->Bytes + LOGON_OFFSET_USER);
    *length = static_cast<ULONG>(strnlen(user, LOGON_USER_BYTES));
    return user;
}

NTSTATUS LogonRecordUserName(const LogonRecord *record, PUNICODE_STRING name)
{
    ULONG length = 0;
    const char *user = LogonRecordUser(record, &length);
    ULONG bytes = 0;
    NTSTATUS status = RtlUTF8ToUnicodeNReplace(nullptr, 0, &bytes, user, length, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // At most 32 units of 2 bytes: the terminator always fits a USHORT.
    const ULONG capacity = bytes + sizeof(WCHAR);
    auto *buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, capacity, QV_TAG_STRING));
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = RtlUTF8ToUnicodeNReplace(buffer, capacity, &bytes, user, length, nullptr);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(buffer, QV_TAG_STRING);
        return status;
    }
    buffer[bytes / sizeof(WCHAR)] = 0;
    *name = {static_cast<USHORT>(bytes), static_cast<USHORT>(capacity), buffer};
    return STATUS_SUCCESS;
}

void LogonRecordAddress(const LogonRecord *record, ULONG words[4])
{
    std::memcpy(words, record->Bytes + LOGON_OFFSET_ADDR, 4 * sizeof(ULONG));
}

LogonAddressKind GetRecordRemoteAddress(const LogonRecord *record, ULONG *hostOrder4, UCHAR ip6[16])
{
    ULONG words[4];
    LogonRecordAddress(record, words);
    if (words[1] != 0 || words[2] != 0 || words[3] != 0) {
        std::memcpy(ip6, words, 16);
        return LogonAddressKind::Ip6;
    }
    if (words[0] != 0) {
        *hostOrder4 = ntohl(words[0]);
        return LogonAddressKind::Ip4;
    }
    return LogonAddressKind::None;
}

ULONG64 GetRecordLogonTime(const LogonRecord *record)
{
    // The C library keeps ut_tv in 32-bit fields on every ABI for file
    // compatibility; read unsigned they hold times up to 2106 instead of
    // ending in January 2038.
    const ULONG64 seconds = LogonRecordSeconds(record);
    ULONG64 microseconds = LogonRecordMicroseconds(record);
    if (microseconds >= 1000000) {
        microseconds = 0;
    }
    return (seconds * 1000000000ull + microseconds * 1000ull) / 100 + 116444736000000000ull;
}

NTSTATUS ReadLogonRecords(int fd, ULONG chunkSize, ULONG limit, LOGON_RECORD_ROUTINE routine, void *context,
                          ULONG *count)
{
    *count = 0;
    if (chunkSize < LOGON_RECORD_SIZE) {
        return STATUS_INVALID_PARAMETER;
    }
    auto *buffer = static_cast<UCHAR *>(ExAllocatePoolWithTag(NonPagedPool, chunkSize, QV_TAG_UTMP_SET));
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = STATUS_SUCCESS;
    ULONG held = 0; // bytes of an incomplete record carried at the buffer's start
    while (*count < limit) {
        ULONG read = 0;
        status = QvReadFile(fd, buffer + held, chunkSize - held, &read);
        if (!NT_SUCCESS(status) || read == 0) {
            break;
        }
        held += read;
        ULONG offset = 0;
        while (held - offset >= LOGON_RECORD_SIZE && *count < limit) {
            LogonRecord record;
            std::memcpy(&record, buffer + offset, sizeof(record));
            offset += LOGON_RECORD_SIZE;
            ++*count;
            status = routine(&record, context);
            if (!NT_SUCCESS(status)) {
                break;
            }
        }
        if (!NT_SUCCESS(status)) {
            break;
        }
        held -= offset;
        std::memmove(buffer, buffer + offset, held);
    }
    ExFreePoolWithTag(buffer, QV_TAG_UTMP_SET);
    return status;
}

NTSTATUS OpenRecordFileAtTail(int fd, ULONG recordSize, ULONG limit, ULONG64 *size)
{
    NTSTATUS status = QvGetFileSize(fd, size);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (static_cast<LONG64>(*size) < 0) {
        return STATUS_INTEGER_OVERFLOW;
    }
    const ULONG64 records = *size / recordSize;
    ULONG64 offset = 0;
    if (records >= limit) {
        if (__builtin_mul_overflow(records - limit, static_cast<ULONG64>(recordSize), &offset) ||
            static_cast<LONG64>(offset) < 0) {
            return STATUS_INTEGER_OVERFLOW;
        }
    }
    return QvSetFilePointer(fd, static_cast<LONG64>(offset), SEEK_SET);
}

RecordList::~RecordList() { Clear(); }

NTSTATUS RecordList::Append(const LogonRecord *record)
{
    if (m_Count == m_Capacity) {
        const ULONG capacity = m_Capacity == 0 ? 1 : m_Capacity * 2;
        if (capacity < m_Capacity || capacity > 0xFFFFFFFFu / LOGON_RECORD_SIZE) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        auto *items = static_cast<LogonRecord *>(
            ExAllocatePoolWithTag(NonPagedPool, static_cast<size_t>(capacity) * sizeof(LogonRecord), m_TagIndex));
        if (items == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        if (m_Count != 0) {
            std::memcpy(items, m_Items, static_cast<size_t>(m_Count) * sizeof(LogonRecord));
        }
        ExFreePoolWithTag(m_Items, m_TagIndex);
        m_Items = items;
        m_Capacity = capacity;
    }
    m_Items[m_Count++] = *record;
    return STATUS_SUCCESS;
}

void RecordList::Clear()
{
    ExFreePoolWithTag(m_Items, m_TagIndex);
    m_Items = nullptr;
    m_Count = 0;
    m_Capacity = 0;
}

AvlSet::AvlSet(PRTL_GENERIC_COMPARE_ROUTINE compare, ULONG tagIndex) : m_TagIndex(tagIndex), m_Compare(compare)
{
    RtlInitializeGenericTableAvl(&m_Table, compare, Allocate, Free, this);
}

AvlSet::~AvlSet() { Clear(); }

PVOID AvlSet::Allocate(RTL_GENERIC_TABLE *table, ULONG size)
{
    return ExAllocatePoolWithTag(NonPagedPool, size, static_cast<AvlSet *>(table->TableContext)->m_TagIndex);
}

void AvlSet::Free(RTL_GENERIC_TABLE *table, PVOID buffer)
{
    ExFreePoolWithTag(buffer, static_cast<AvlSet *>(table->TableContext)->m_TagIndex);
}

NTSTATUS AvlSet::Insert(const LogonRecord *record)
{
    BOOLEAN added = FALSE;
    PVOID element =
        RtlInsertElementGenericTableAvl(&m_Table, const_cast<LogonRecord *>(record), sizeof(LogonRecord), &added);
    return element == nullptr ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
}

bool AvlSet::Contains(const LogonRecord *record)
{
    return RtlLookupElementGenericTableAvl(&m_Table, const_cast<LogonRecord *>(record)) != nullptr;
}

void AvlSet::Clear()
{
    for (;;) {
        PVOID restart = nullptr;
        PVOID element = RtlEnumerateGenericTableWithoutSplayingAvl(&m_Table, &restart);
        if (element == nullptr) {
            break;
        }
        RtlDeleteElementGenericTableAvl(&m_Table, element);
    }
}

ULONG AvlSet::Count() { return RtlNumberGenericTableElementsAvl(&m_Table); }

const LogonRecord *AvlSet::Next(void **restart)
{
    return static_cast<const LogonRecord *>(RtlEnumerateGenericTableWithoutSplayingAvl(&m_Table, restart));
}

NTSTATUS AvlSet::Difference(AvlSet *a, AvlSet *b, RecordList *out)
{
    void *positionA = nullptr;
    void *positionB = nullptr;
    const LogonRecord *left = a->Next(&positionA);
    const LogonRecord *right = b->Next(&positionB);
    while (left != nullptr) {
        const RTL_GENERIC_COMPARE_RESULTS order =
            right == nullptr
                ? GenericLessThan
                : a->m_Compare(&a->m_Table, const_cast<LogonRecord *>(left), const_cast<LogonRecord *>(right));
        if (order == GenericGreaterThan) {
            right = b->Next(&positionB);
            continue;
        }
        if (order == GenericLessThan) {
            const NTSTATUS status = out->Append(left);
            if (!NT_SUCCESS(status)) {
                out->Clear();
                return status;
            }
        } else {
            right = b->Next(&positionB);
        }
        left = a->Next(&positionA);
    }
    return STATUS_SUCCESS;
}

UtmpxAvlSet::UtmpxAvlSet() : AvlSet(CompareUtmp, QV_TAG_UTMP_SET) {}

BtmpxAvlSet::BtmpxAvlSet() : AvlSet(CompareBtmp, QV_TAG_BTMP_SET) {}
