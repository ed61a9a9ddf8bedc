#pragma once
// PlainHash: up to three digests (MD5, SHA-1, SHA-256) of a file in one read
// pass, through the installed hash services; and the SHA-256 check of a file.

#include "runtime/base/hash_services.h"

// The one hash type HashFd knows: digests of the file's plain bytes.
inline constexpr ULONG PLAIN_HASH_TYPE_CONTENT = 1;

inline constexpr ULONG PLAIN_HASH_SLOT_COUNT = 3;

class PlainHash {
public:
    PlainHash();
    ~PlainHash();
    PlainHash(const PlainHash &) = delete;
    PlainHash &operator=(const PlainHash &) = delete;

    // Empties every slot, releasing what they hold.
    void Initialize();
    // An id already added succeeds; otherwise takes the next empty slot.
    NTSTATUS AddAlgorithm(ULONG algorithmId);
    // A copy (tag 34, freed by the caller) of the last run's digest.
    NTSTATUS GetResult(ULONG algorithmId, PSIZED_BUFFER *result);

    // With a digest pointer (only when one algorithm is added) the result of
    // that algorithm is also handed out, as GetResult would.
    NTSTATUS HashFile(PCUNICODE_STRING path, ULONG hashType, PSIZED_BUFFER *digest);
    NTSTATUS HashFileDescriptor(int fd, ULONG hashType, PSIZED_BUFFER *digest);
    // Reads from the current position until size bytes were read or the file
    // ends; the last chunk may run past size.
    NTSTATUS HashFd(int fd, ULONG64 size, ULONG hashType, PSIZED_BUFFER *digest);

private:
    struct Slot {
        LONG m_AlgorithmId;
        HashContext *m_Context;
        PSIZED_BUFFER m_Digest;
    };
    void ReleaseSlots();
    Slot m_Slots[PLAIN_HASH_SLOT_COUNT];
};

// 0 when the file's SHA-256 equals expected, 0xE0020007 when it differs.
NTSTATUS VerifyFileSha256(PCUNICODE_STRING path, const SIZED_BUFFER *expected);
