// Reference-counted single-block strings and buffers, and their builders.

#include "runtime/base/referenced.h"

#include <atomic>
#include <cstring>

namespace {

constexpr ULONG kMaxUnicodeCharacters = 0x7FFF;
constexpr ULONG kMaxAnsiLength = 0xFFFE;
constexpr ULONG kMaxCountedBytes = 0xFFFE;

template <typename Block>
ULONG AddRefBlock(Block *block)
{
    return std::atomic_ref<ULONG>(block->m_RefCount).fetch_add(1, std::memory_order_relaxed) + 1;
}

template <typename Block>
void DestroyBlock(Block *block)
{
    ExFreePoolWithTag(block, block->m_TagIndex);
}

template <typename Block>
ULONG ReleaseBlock(Block *block)
{
    // acq_rel: the last owner must see every other owner's accesses done
    // before it frees.
    ULONG count = std::atomic_ref<ULONG>(block->m_RefCount).fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0) {
        DestroyBlock(block);
    }
    return count;
}

template <typename Block>
Block *AllocateBlock(size_t payload, int poolType, ULONG tagIndex)
{
    auto *block = static_cast<Block *>(ExAllocatePoolWithTag(poolType & 1, sizeof(Block) + payload, tagIndex));
    if (block != nullptr) {
        block->m_TagIndex = tagIndex;
        block->m_RefCount = 1;
    }
    return block;
}

template <typename Block>
UCHAR *PayloadOf(Block *block)
{
    return reinterpret_cast<UCHAR *>(block) + sizeof(Block);
}

USHORT UnicodeCapacityBytes(ULONG characters)
{
    ULONG bytes = 2 * characters + 2;
    return static_cast<USHORT>(bytes > kMaxCountedBytes ? kMaxCountedBytes : bytes);
}

} // namespace

// ReferencedUnicodeString

NTSTATUS ReferencedUnicodeString::Create(ULONG characters, int poolType, ULONG tagIndex,
                                         ReferencedUnicodeString **block)
{
    *block = nullptr;
    if (characters > kMaxUnicodeCharacters) {
        return STATUS_INVALID_PARAMETER;
    }
    size_t payload = 2 * static_cast<size_t>(characters) + 2;
    auto *created = AllocateBlock<ReferencedUnicodeString>(payload, poolType, tagIndex);
    if (created == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    created->m_String.Length = 0;
    created->m_String.MaximumLength = UnicodeCapacityBytes(characters);
    created->m_String.Buffer = reinterpret_cast<PWSTR>(PayloadOf(created));
    created->m_String.Buffer[characters] = u'\0';
    *block = created;
    return STATUS_SUCCESS;
}

NTSTATUS ReferencedUnicodeString::CreateVariant(PCUNICODE_STRING source, int poolType, ULONG tagIndex,
                                                ReferencedUnicodeString **block)
{
    ULONG characters = source->Length / 2;
    NTSTATUS status = Create(characters, poolType, tagIndex, block);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UNICODE_STRING *string = &(*block)->m_String;
    if (characters != 0) {
        memcpy(string->Buffer, source->Buffer, static_cast<size_t>(characters) * 2);
    }
    string->Length = static_cast<USHORT>(characters * 2);
    return STATUS_SUCCESS;
}

ULONG ReferencedUnicodeString::AddRef(ReferencedUnicodeString *block)
{
    return AddRefBlock(block);
}

ULONG ReferencedUnicodeString::Release(ReferencedUnicodeString *block)
{
    return ReleaseBlock(block);
}

void ReferencedUnicodeString::Destroy(ReferencedUnicodeString *block)
{
    DestroyBlock(block);
}

PUNICODE_STRING ReferencedUnicodeString::GetString(ReferencedUnicodeString *block)
{
    return &block->m_String;
}

PCUNICODE_STRING ReferencedUnicodeString::GetString(const ReferencedUnicodeString *block)
{
    return &block->m_String;
}

void ReferencedUnicodeString::InitializeStatic(ReferencedUnicodeString *block, PWSTR buffer, ULONG characters,
                                               ULONG tagIndex)
{
    block->m_TagIndex = tagIndex;
    block->m_RefCount = 1;
    block->m_String.Length = 0;
    block->m_String.MaximumLength = UnicodeCapacityBytes(characters);
    block->m_String.Buffer = buffer;
    buffer[characters] = u'\0';
}

// ReferencedSizedBuffer

NTSTATUS ReferencedSizedBuffer::Create(ULONG size, int poolType, ULONG tagIndex, ReferencedSizedBuffer **block)
{
    *block = nullptr;
    auto *created = AllocateBlock<ReferencedSizedBuffer>(size, poolType, tagIndex);
    if (created == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    created->m_Buffer.Size = size;
    created->m_Buffer.Data = PayloadOf(created);
    *block = created;
    return STATUS_SUCCESS;
}

NTSTATUS ReferencedSizedBuffer::CreateVariant(const SIZED_BUFFER *source, int poolType, ULONG tagIndex,
                                              ReferencedSizedBuffer **block)
{
    NTSTATUS status = Create(source->Size, poolType, tagIndex, block);
    if (NT_SUCCESS(status) && source->Size != 0) {
        memcpy((*block)->m_Buffer.Data, source->Data, source->Size);
    }
    return status;
}

ULONG ReferencedSizedBuffer::AddRef(ReferencedSizedBuffer *block)
{
    return AddRefBlock(block);
}

ULONG ReferencedSizedBuffer::Release(ReferencedSizedBuffer *block)
{
    return ReleaseBlock(block);
}

void ReferencedSizedBuffer::Destroy(ReferencedSizedBuffer *block)
{
    DestroyBlock(block);
}

PSIZED_BUFFER ReferencedSizedBuffer::GetBuffer(ReferencedSizedBuffer *block)
{
    return &block->m_Buffer;
}

const SIZED_BUFFER *ReferencedSizedBuffer::GetBuffer(const ReferencedSizedBuffer *block)
{
    return &block->m_Buffer;
}

void ReferencedSizedBuffer::InitializeStatic(ReferencedSizedBuffer *block, PUCHAR bytes, ULONG size, ULONG tagIndex)
{
    block->m_TagIndex = tagIndex;
    block->m_RefCount = 1;
    block->m_Buffer.Size = size;
    block->m_Buffer.Data = bytes;
}

// ReferencedAnsiString

NTSTATUS ReferencedAnsiString::Create(ULONG length, int poolType, ULONG tagIndex, ReferencedAnsiString **block)
{
    *block = nullptr;
    // MaximumLength = n + 1 must fit its 16 bits.
    if (length > kMaxAnsiLength) {
        return STATUS_INVALID_PARAMETER;
    }
    auto *created = AllocateBlock<ReferencedAnsiString>(static_cast<size_t>(length) + 1, poolType, tagIndex);
    if (created == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    created->m_String.Length = 0;
    created->m_String.MaximumLength = static_cast<USHORT>(length + 1);
    created->m_String.Buffer = reinterpret_cast<PSTR>(PayloadOf(created));
    created->m_String.Buffer[length] = '\0';
    *block = created;
    return STATUS_SUCCESS;
}

NTSTATUS ReferencedAnsiString::CreateVariant(PCANSI_STRING source, int poolType, ULONG tagIndex,
                                             ReferencedAnsiString **block)
{
    NTSTATUS status = Create(source->Length, poolType, tagIndex, block);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ANSI_STRING *string = &(*block)->m_String;
    if (source->Length != 0) {
        memcpy(string->Buffer, source->Buffer, source->Length);
    }
    string->Length = source->Length;
    return STATUS_SUCCESS;
}

ULONG ReferencedAnsiString::AddRef(ReferencedAnsiString *block)
{
    return AddRefBlock(block);
}

ULONG ReferencedAnsiString::Release(ReferencedAnsiString *block)
{
    return ReleaseBlock(block);
}

void ReferencedAnsiString::Destroy(ReferencedAnsiString *block)
{
    DestroyBlock(block);
}

PANSI_STRING ReferencedAnsiString::GetString(ReferencedAnsiString *block)
{
    return &block->m_String;
}

PCANSI_STRING ReferencedAnsiString::GetString(const ReferencedAnsiString *block)
{
    return &block->m_String;
}

void ReferencedAnsiString::InitializeStatic(ReferencedAnsiString *block, PSTR buffer, ULONG length, ULONG tagIndex)
{
    block->m_TagIndex = tagIndex;
    block->m_RefCount = 1;
    block->m_String.Length = 0;
    block->m_String.MaximumLength = static_cast<USHORT>(length >= 0xFFFF ? 0xFFFF : length + 1);
    block->m_String.Buffer = buffer;
    buffer[length] = '\0';
}

// ReferencedUnicodeBuilder

ReferencedUnicodeBuilder::~ReferencedUnicodeBuilder()
{
    if (m_Block != nullptr) {
        ReferencedUnicodeString::Destroy(m_Block);
    }
}

NTSTATUS ReferencedUnicodeBuilder::Allocate(ULONG characters, int poolType, ULONG tagIndex)
{
    Free();
    NTSTATUS status = ReferencedUnicodeString::Create(characters, poolType, tagIndex, &m_Block);
    if (NT_SUCCESS(status)) {
        m_Capacity = characters;
        m_Block->m_String.Buffer[0] = u'\0';
    }
    return status;
}

NTSTATUS ReferencedUnicodeBuilder::AppendChars(PCWSTR characters, ULONG count)
{
    if (Remaining() < count) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (m_Block == nullptr) {
        return STATUS_SUCCESS; // count is 0
    }
    UNICODE_STRING *string = &m_Block->m_String;
    ULONG used = string->Length / 2;
    if (count != 0) {
        memcpy(string->Buffer + used, characters, static_cast<size_t>(count) * 2);
    }
    string->Buffer[used + count] = u'\0';
    string->Length = static_cast<USHORT>(string->Length + 2 * count);
    return STATUS_SUCCESS;
}

PUNICODE_STRING ReferencedUnicodeBuilder::GetString() const
{
    return m_Block != nullptr ? &m_Block->m_String : nullptr;
}

ULONG ReferencedUnicodeBuilder::Remaining() const
{
    return m_Block != nullptr ? m_Capacity - m_Block->m_String.Length / 2 : 0;
}

ReferencedUnicodeString *ReferencedUnicodeBuilder::Detach()
{
    ReferencedUnicodeString *block = m_Block;
    m_Block = nullptr;
    m_Capacity = 0;
    return block;
}

void ReferencedUnicodeBuilder::Free()
{
    if (m_Block != nullptr) {
        ReferencedUnicodeString::Destroy(m_Block);
        m_Block = nullptr;
    }
    m_Capacity = 0;
}

// ReferencedBufferBuilder

ReferencedBufferBuilder::~ReferencedBufferBuilder()
{
    if (m_Block != nullptr) {
        ReferencedSizedBuffer::Destroy(m_Block);
    }
}

NTSTATUS ReferencedBufferBuilder::Allocate(ULONG size, int poolType, ULONG tagIndex)
{
    Free();
    NTSTATUS status = ReferencedSizedBuffer::Create(size, poolType, tagIndex, &m_Block);
    if (NT_SUCCESS(status)) {
        m_Block->m_Buffer.Size = 0;
        m_Capacity = size;
    }
    return status;
}

NTSTATUS ReferencedBufferBuilder::Append(const void *bytes, ULONG length)
{
    if (Remaining() < length) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (length != 0) {
        SIZED_BUFFER *buffer = &m_Block->m_Buffer;
        memcpy(buffer->Data + buffer->Size, bytes, length);
        buffer->Size += length;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ReferencedBufferBuilder::AppendFill(UCHAR value, ULONG length)
{
    if (Remaining() < length) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (length != 0) {
        SIZED_BUFFER *buffer = &m_Block->m_Buffer;
        memset(buffer->Data + buffer->Size, value, length);
        buffer->Size += length;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ReferencedBufferBuilder::Advance(ULONG length)
{
    if (Remaining() < length) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (length != 0) {
        m_Block->m_Buffer.Size += length;
    }
    return STATUS_SUCCESS;
}

PSIZED_BUFFER ReferencedBufferBuilder::GetBuffer() const
{
    return m_Block != nullptr ? &m_Block->m_Buffer : nullptr;
}

ULONG ReferencedBufferBuilder::Remaining() const
{
    return m_Block != nullptr ? m_Capacity - m_Block->m_Buffer.Size : 0;
}

ReferencedSizedBuffer *ReferencedBufferBuilder::Detach()
{
    ReferencedSizedBuffer *block = m_Block;
    m_Block = nullptr;
    m_Capacity = 0;
    return block;
}

void ReferencedBufferBuilder::Free()
{
    if (m_Block != nullptr) {
        ReferencedSizedBuffer::Destroy(m_Block);
        m_Block = nullptr;
    }
    m_Capacity = 0;
}
