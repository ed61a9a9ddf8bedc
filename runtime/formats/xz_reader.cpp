#include "runtime/formats/xz_reader.h"

#include <cstring>

#include "runtime/files/file.h"
#include "runtime/base/trace.h"

bool IsXzMagic(const UCHAR *FirstSixBytes)
{
    static constexpr UCHAR kMagic[6] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
    return FirstSixBytes != nullptr && memcmp(FirstSixBytes, kMagic, sizeof(kMagic)) == 0;
}

XzFileReader::XzFileReader()
    : m_Fd(-1), m_Stream(LZMA_STREAM_INIT), m_InputExhausted(FALSE), m_BorrowedFd(FALSE), m_InputBuffer{},
      m_MemoryLimit(QV_XZ_DECODER_MEMORY_LIMIT), m_DecoderActive(false)
{
}

XzFileReader::~XzFileReader() { Close(); }

NTSTATUS XzFileReader::StartDecoder()
{
    m_Stream = LZMA_STREAM_INIT;
    m_InputExhausted = FALSE;
    // Without LZMA_TELL_UNSUPPORTED_CHECK a check liblzma does not know is
    // skipped in silence and the content is handed out unverified.
    lzma_ret ret = lzma_stream_decoder(&m_Stream, m_MemoryLimit, LZMA_CONCATENATED | LZMA_TELL_UNSUPPORTED_CHECK);
    switch (ret) {
    case LZMA_OK:
        m_DecoderActive = true;
        return STATUS_SUCCESS;
    case LZMA_MEM_ERROR:
        QV_TRACE(TRACE_LEVEL_ERROR, "Lzma could not to allocate memory");
        return STATUS_INSUFFICIENT_RESOURCES;
    case LZMA_OPTIONS_ERROR:
        QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported lzma compression options");
        return STATUS_INVALID_PARAMETER;
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to initialize lzma decoder %d", static_cast<int>(ret));
        return STATUS_UNSUCCESSFUL;
    }
}

NTSTATUS XzFileReader::Open(PCSTR Path)
{
    Close();
    int fd = -1;
    NTSTATUS status = QvOpenFileAnsi(Path, QV_FILE_ACCESS_READ, 0, &fd);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_Fd = fd;
    m_BorrowedFd = FALSE;
    status = StartDecoder();
    if (!NT_SUCCESS(status)) {
        QvCloseFile(m_Fd);
        m_Fd = -1;
    }
    return status;
}

NTSTATUS XzFileReader::OpenDescriptor(int Fd)
{
    Close();
    if (Fd < 0) {
        return STATUS_INVALID_HANDLE;
    }
    m_Fd = Fd;
    m_BorrowedFd = TRUE;
    NTSTATUS status = StartDecoder();
    if (!NT_SUCCESS(status)) {
        m_Fd = -1;
        m_BorrowedFd = FALSE;
    }
    return status;
}

void XzFileReader::Close()
{
    if (m_DecoderActive) {
        lzma_end(&m_Stream);
        m_DecoderActive = false;
    }
    m_Stream = LZMA_STREAM_INIT;
    if (m_Fd >= 0 && !m_BorrowedFd) {
        QvCloseFile(m_Fd);
    }
    m_Fd = -1;
    m_BorrowedFd = FALSE;
    m_InputExhausted = FALSE;
}

NTSTATUS XzFileReader::Read(void *Buffer, ULONG Length, ULONG *Produced)
{
    if (Produced == nullptr || (Buffer == nullptr && Length != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    *Produced = 0;
    if (!m_DecoderActive) {
        return STATUS_INVALID_HANDLE;
    }
    m_Stream.next_out = static_cast<uint8_t *>(Buffer);
    m_Stream.avail_out = Length;
    if (Length == 0) {
        return STATUS_SUCCESS;
    }
    lzma_action action = m_InputExhausted ? LZMA_FINISH : LZMA_RUN;
    for (;;) {
        if (m_Stream.avail_in == 0 && !m_InputExhausted) {
            ULONG count = 0;
            NTSTATUS status = QvReadFile(m_Fd, m_InputBuffer, sizeof(m_InputBuffer), &count);
            if (!NT_SUCCESS(status)) {
                return status;
            }
            if (count == 0) {
                m_InputExhausted = TRUE;
                action = LZMA_FINISH;
            }
            m_Stream.next_in = m_InputBuffer;
            m_Stream.avail_in = count;
        }
        lzma_ret ret = lzma_code(&m_Stream, action);
        if ((ret == LZMA_OK || ret == LZMA_STREAM_END) && m_Stream.avail_out == 0) {
            *Produced = Length;
            return STATUS_SUCCESS;
        }
        switch (ret) {
        case LZMA_OK:
            continue;
        case LZMA_STREAM_END:
            *Produced = static_cast<ULONG>(Length - m_Stream.avail_out);
            return STATUS_SUCCESS;
        case LZMA_MEM_ERROR:
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to allocate memory decoding lzma stream");
            return STATUS_INSUFFICIENT_RESOURCES;
        case LZMA_MEMLIMIT_ERROR:
            QV_TRACE(TRACE_LEVEL_ERROR, "Lzma stream needs %I64u bytes of memory, above the limit of %I64u",
                     static_cast<ULONG64>(lzma_memusage(&m_Stream)), m_MemoryLimit);
            return STATUS_UNSUCCESSFUL;
        case LZMA_FORMAT_ERROR:
            QV_TRACE(TRACE_LEVEL_ERROR, "Archive is not in the .xz format");
            return STATUS_FILE_INVALID;
        case LZMA_OPTIONS_ERROR:
            QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported compression options in archive");
            return STATUS_INVALID_PARAMETER;
        case LZMA_UNSUPPORTED_CHECK: {
            // liblzma would go on decoding unverified: end the stream here so
            // that no later read can.
            const int check = static_cast<int>(lzma_get_check(&m_Stream));
            QV_TRACE(TRACE_LEVEL_ERROR, "Lzma archive uses integrity check %d, which cannot be verified", check);
            lzma_end(&m_Stream);
            m_Stream = LZMA_STREAM_INIT;
            m_DecoderActive = false;
            return STATUS_NOT_SUPPORTED;
        }
        case LZMA_DATA_ERROR:
        case LZMA_BUF_ERROR:
            QV_TRACE(TRACE_LEVEL_ERROR, "Lzma archive is truncated or corrupt");
            return STATUS_XZ_FILE_CORRUPT;
        default:
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to decode lzma stream: %d", static_cast<int>(ret));
            return STATUS_UNSUCCESSFUL;
        }
    }
}

NTSTATUS XzFileReader::Seek(ULONG64 Position)
{
    ULONG64 offset = GetOffset();
    if (Position < offset) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot seek backwards to position %lu from offset %llu",
                 static_cast<unsigned long>(Position), static_cast<unsigned long long>(offset));
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR discard[QV_XZ_INPUT_BUFFER_SIZE];
    while (offset < Position) {
        ULONG64 remaining = Position - offset;
        ULONG chunk = remaining < sizeof(discard) ? static_cast<ULONG>(remaining) : sizeof(discard);
        ULONG produced = 0;
        NTSTATUS status = Read(discard, chunk, &produced);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (produced == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot seek beyond end-of-file to position %lu from end offset %llu,",
                     static_cast<unsigned long>(Position), static_cast<unsigned long long>(offset));
            return STATUS_UNSUCCESSFUL;
        }
        offset = GetOffset();
    }
    return STATUS_SUCCESS;
}
