#pragma once
// The pieces every kind's outputs are made of: the big-endian writers of the
// change hash and its hashing step, the JSON-like text's strings and the
// win types of the record formats; the appenders are output/entity_cc.h.

#include <cstring>
#include <string>

#include "core/collections/cc_interfaces.h"
#include "inventory/entities/entity_framework.h"
#include "inventory/entities/output/entity_cc.h"

namespace VCI {

// ---- change hash ----

// The serialisation of a collection, built in one pass into one buffer from
// the pool that doubles when full (no zero fill, no per-field buffers).
// Growth failures are std::bad_alloc; ComputeHash turns them into a status.
// A hashing writer keeps no more than a window of the bytes: each time the
// window fills, its whole 16-byte blocks go into the running MurmurHash3
// x64-128 state (the same hash as the one-shot function of all the bytes).
class HashWriter {
public:
    enum HashingTag { Hashing };
    HashWriter() = default;
    HashWriter(HashingTag, ULONG seed) : m_Hashing(true), m_H1(seed), m_H2(seed) {}
    ~HashWriter();
    HashWriter(const HashWriter &) = delete;
    HashWriter &operator=(const HashWriter &) = delete;

    void WriteU8(UCHAR value) { *Grow(1) = value; }
    void WriteU16BE(USHORT value)
    {
        const USHORT big = __builtin_bswap16(value);
        std::memcpy(Grow(2), &big, 2);
    }
    void WriteU32BE(ULONG value)
    {
        const ULONG big = __builtin_bswap32(value);
        std::memcpy(Grow(4), &big, 4);
    }
    void WriteU64BE(ULONG64 value)
    {
        const ULONG64 big = __builtin_bswap64(value);
        std::memcpy(Grow(8), &big, 8);
    }
    void WriteI64BE(LONG64 value) { WriteU64BE(static_cast<ULONG64>(value)); }
    // Unit count in 64 bits, then each unit high byte first.
    void WriteString(const VciWString &value);
    void WriteStringList(const StringList &value);
    void WriteBytes(const ByteVector &value);

    // Room for at least this many bytes in all, ahead of the writes (a
    // hashing writer needs none).
    void Reserve(size_t bytes);
    // Bytes written in all.
    size_t Size() const { return m_Hashed + m_Used; }
    // The bytes (not of a hashing writer: only its window).
    const UCHAR *Data() const { return m_Data; }
    // Forgets the bytes (a writer that does not hash).
    void Clear() { m_Used = 0; }
    // The hash of everything written, h1 then h2 (a writer that does not
    // hash: under the entity seed); more than INT32_MAX bytes is
    // STATUS_INTEGER_OVERFLOW. Once only.
    NTSTATUS FinishHash(ULONG64 out[2]);

private:
    [[gnu::always_inline]] UCHAR *Grow(size_t count)
    {
        if (m_Capacity - m_Used < count) {
            Expand(count);
        }
        UCHAR *at = m_Data + m_Used;
        m_Used += count;
        return at;
    }
    void Expand(size_t count);
    void Allocate(size_t bytes);
    void HashBlocks(const UCHAR *blocks, size_t count);

    UCHAR *m_Data = nullptr;
    size_t m_Capacity = 0;
    size_t m_Used = 0;
    bool m_Hashing = false;
    size_t m_Hashed = 0; // bytes gone into the state
    ULONG64 m_H1 = 0;
    ULONG64 m_H2 = 0;
};

// hash := MurmurHash3 x64-128 of the bytes under the entity seed, h1 then h2
// each least significant byte first. Cleared on failure; more than
// INT32_MAX bytes is STATUS_INTEGER_OVERFLOW.
NTSTATUS ComputeSerializedHash(const UCHAR *bytes, size_t size, ByteVector &hash);
// The same of a writer's bytes (FinishHash).
NTSTATUS ComputeSerializedHash(HashWriter &writer, ByteVector &hash);

// The status of the exception being handled (inside a catch block).
NTSTATUS WriterExceptionToStatus();

// ---- JSON-like text ----

// A JSON string of UTF-8 bytes with the escapes of the text form.
void AppendJsonString(std::string &out, const char *text, size_t length);
// A UTF-16 string as UTF-8 in a JSON string; one that cannot be converted
// (32768 or more units, a lone surrogate) is the quoted conversion marker.
void AppendJsonWString(std::string &out, const VciWString &text);
// The field name quoted, double quote and backslash escaped.
void AppendQuotedName(std::string &out, const char *name);
inline constexpr char kUtf8ConversionError[] = "[utf8 conversion error]";

// ---- context collections ----

// "EntityTypeV(<type id>)".
std::string EntityContextName(LONG typeId);

// Win type of a label holding a value kind.
USHORT EntityValueWinType(UCHAR valueKind);

} // namespace VCI
