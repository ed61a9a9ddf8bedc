#pragma once
// Streams the decompressed content of an .xz file (one or more concatenated
// streams) in caller-sized chunks, with forward-only seeking.

#include <lzma.h>

#include "runtime/base/ntstatus.h"

inline constexpr ULONG QV_XZ_INPUT_BUFFER_SIZE = 8192;

// The most memory the decoder may take. 128 MiB is twice what the largest xz
// preset needs, so only hostile or exotic dictionaries are refused.
inline constexpr ULONG64 QV_XZ_DECODER_MEMORY_LIMIT = 128ull * 1024 * 1024;

// True for the xz stream header magic FD 37 7A 58 5A 00 (six bytes read).
bool IsXzMagic(const UCHAR *FirstSixBytes);

class XzFileReader {
public:
    XzFileReader();
    ~XzFileReader();
    XzFileReader(const XzFileReader &) = delete;
    XzFileReader &operator=(const XzFileReader &) = delete;

    // Both close whatever the reader had open first. A descriptor given to
    // OpenDescriptor stays the caller's; its read position is where decoding
    // starts.
    NTSTATUS Open(PCSTR Path);
    NTSTATUS OpenDescriptor(int Fd);
    // The name the kernel-module archive reader calls it by.
    NTSTATUS OpenVariant(int Fd) { return OpenDescriptor(Fd); }
    void Close();

    // Fewer than Length bytes are produced only at the end of the content.
    NTSTATUS Read(void *Buffer, ULONG Length, ULONG *Produced);
    // Forward only, to an offset of the decompressed content.
    NTSTATUS Seek(ULONG64 Position);

    // Decompressed bytes produced so far.
    ULONG64 GetOffset() const { return m_Stream.total_out; }
    // Applies to the next Open or OpenDescriptor.
    void SetMemoryLimit(ULONG64 Limit) { m_MemoryLimit = Limit; }

    int m_Fd;
    lzma_stream m_Stream;
    BOOLEAN m_InputExhausted;
    BOOLEAN m_BorrowedFd;
    UCHAR m_InputBuffer[QV_XZ_INPUT_BUFFER_SIZE];

private:
    NTSTATUS StartDecoder();

    ULONG64 m_MemoryLimit;
    bool m_DecoderActive;
};
