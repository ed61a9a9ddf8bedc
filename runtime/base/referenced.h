#pragma once
// Immutable, reference-counted text and byte values shared between owners:
// one pool block of {tag index, reference count, counted record, payload},
// freed under the tag stored in it. Builders fill a block before it is shared.

#include "runtime/base/pool.h"
#include "runtime/base/types.h"

// UTF-16 text plus one U+0000 behind the record.
struct ReferencedUnicodeString {
    ULONG m_TagIndex;
    ULONG m_RefCount;
    UNICODE_STRING m_String;

    // n characters of capacity (at most 0x7FFF, otherwise 0xC000000D); Length
    // 0, MaximumLength 2n + 2 (0xFFFE for 0x7FFF), U+0000 at character n.
    static NTSTATUS Create(ULONG characters, int poolType, ULONG tagIndex, ReferencedUnicodeString **block);
    // A terminated copy of the source text.
    static NTSTATUS CreateVariant(PCUNICODE_STRING source, int poolType, ULONG tagIndex,
                                  ReferencedUnicodeString **block);
    static ULONG AddRef(ReferencedUnicodeString *block);
    // Frees the block under its stored tag when the count reaches 0.
    static ULONG Release(ReferencedUnicodeString *block);
    // Frees the block whatever its count.
    static void Destroy(ReferencedUnicodeString *block);
    static PUNICODE_STRING GetString(ReferencedUnicodeString *block);
    static PCUNICODE_STRING GetString(const ReferencedUnicodeString *block);
    // A header over a caller's buffer of n + 1 characters. Not a pool block:
    // its owners must never release it to 0.
    static void InitializeStatic(ReferencedUnicodeString *block, PWSTR buffer, ULONG characters, ULONG tagIndex);
    static ReferencedUnicodeString *GetBlock(ReferencedUnicodeString *block) { return block; }
};
static_assert(sizeof(ReferencedUnicodeString) == 24);

// Opaque bytes behind the record.
struct ReferencedSizedBuffer {
    ULONG m_TagIndex;
    ULONG m_RefCount;
    SIZED_BUFFER m_Buffer;

    // Size bytes of payload, not initialised; Size = size.
    static NTSTATUS Create(ULONG size, int poolType, ULONG tagIndex, ReferencedSizedBuffer **block);
    static NTSTATUS CreateVariant(const SIZED_BUFFER *source, int poolType, ULONG tagIndex,
                                  ReferencedSizedBuffer **block);
    static ULONG AddRef(ReferencedSizedBuffer *block);
    static ULONG Release(ReferencedSizedBuffer *block);
    static void Destroy(ReferencedSizedBuffer *block);
    static PSIZED_BUFFER GetBuffer(ReferencedSizedBuffer *block);
    static const SIZED_BUFFER *GetBuffer(const ReferencedSizedBuffer *block);
    static void InitializeStatic(ReferencedSizedBuffer *block, PUCHAR bytes, ULONG size, ULONG tagIndex);
    static ReferencedSizedBuffer *GetBlock(ReferencedSizedBuffer *block) { return block; }
};
static_assert(sizeof(ReferencedSizedBuffer) == 24);

// 8-bit text plus one NUL behind the record.
struct ReferencedAnsiString {
    ULONG m_TagIndex;
    ULONG m_RefCount;
    ANSI_STRING m_String;

    // n bytes of capacity (at most 0xFFFE, otherwise 0xC000000D); Length 0,
    // MaximumLength n + 1, NUL at byte n.
    static NTSTATUS Create(ULONG length, int poolType, ULONG tagIndex, ReferencedAnsiString **block);
    // MaximumLength = Length + 1; a source of 0xFFFF bytes gives 0xC000000D.
    static NTSTATUS CreateVariant(PCANSI_STRING source, int poolType, ULONG tagIndex, ReferencedAnsiString **block);
    static ULONG AddRef(ReferencedAnsiString *block);
    static ULONG Release(ReferencedAnsiString *block);
    static void Destroy(ReferencedAnsiString *block);
    static PANSI_STRING GetString(ReferencedAnsiString *block);
    static PCANSI_STRING GetString(const ReferencedAnsiString *block);
    // A header over a caller's buffer of n + 1 bytes.
    static void InitializeStatic(ReferencedAnsiString *block, PSTR buffer, ULONG length, ULONG tagIndex);
    static ReferencedAnsiString *GetBlock(ReferencedAnsiString *block) { return block; }
};
static_assert(sizeof(ReferencedAnsiString) == 24);

// Fills a ReferencedUnicodeString; owns the block until Detach. One thread.
class ReferencedUnicodeBuilder {
public:
    ReferencedUnicodeBuilder() = default;
    ~ReferencedUnicodeBuilder();
    ReferencedUnicodeBuilder(const ReferencedUnicodeBuilder &) = delete;
    ReferencedUnicodeBuilder &operator=(const ReferencedUnicodeBuilder &) = delete;

    // Discards any held block, then creates one for n characters.
    NTSTATUS Allocate(ULONG characters, int poolType, ULONG tagIndex);
    // 0xC0000023 (nothing changed) when fewer than count characters remain.
    NTSTATUS AppendChars(PCWSTR characters, ULONG count);
    PUNICODE_STRING GetString() const;
    ULONG Remaining() const;
    BOOLEAN IsAllocated() const { return m_Block != nullptr ? TRUE : FALSE; }
    // Hands the block (count 1) to the caller.
    ReferencedUnicodeString *Detach();
    void Free();

private:
    ReferencedUnicodeString *m_Block = nullptr;
    ULONG m_Capacity = 0;
};

// Fills a ReferencedSizedBuffer; owns the block until Detach. One thread.
class ReferencedBufferBuilder {
public:
    ReferencedBufferBuilder() = default;
    ~ReferencedBufferBuilder();
    ReferencedBufferBuilder(const ReferencedBufferBuilder &) = delete;
    ReferencedBufferBuilder &operator=(const ReferencedBufferBuilder &) = delete;

    // Discards any held block, then creates one with room for size bytes and Size 0.
    NTSTATUS Allocate(ULONG size, int poolType, ULONG tagIndex);
    // Each gives 0xC0000023 (nothing changed) when fewer than length bytes remain.
    NTSTATUS Append(const void *bytes, ULONG length);
    NTSTATUS AppendFill(UCHAR value, ULONG length);
    // Accounts for bytes the caller wrote at Data + Size.
    NTSTATUS Advance(ULONG length);
    PSIZED_BUFFER GetBuffer() const;
    ULONG Remaining() const;
    BOOLEAN IsAllocated() const { return m_Block != nullptr ? TRUE : FALSE; }
    ReferencedSizedBuffer *Detach();
    void Free();

private:
    ReferencedSizedBuffer *m_Block = nullptr;
    ULONG m_Capacity = 0;
};
