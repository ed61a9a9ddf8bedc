// libFuzzer program of the upload service's answers: bytes as the cloud
// sends them, offered to the message assembly in pieces whose sizes come
// from the input, every complete message decoded.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cloud/lfo/lfo_upload_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    // The first byte picks the piece size (1 to 64 bytes).
    const size_t piece = (data[0] & 63) + 1;
    ++data;
    --size;
    LfoUploadMessage message{};
    size_t offset = 0;
    while (offset < size) {
        const size_t take = size - offset < piece ? size - offset : piece;
        ULONG used = 0;
        while (used < take) {
            ULONG consumed = 0;
            USHORT lfoStatus = 0;
            const NTSTATUS status = ParseUploadMessage(&message, data + offset + used,
                                                       static_cast<ULONG>(take - used), &consumed, &lfoStatus);
            if (consumed > take - used) {
                __builtin_trap();
            }
            used += consumed;
            if (status == STATUS_PENDING) {
                break;
            }
            if (!NT_SUCCESS(status)) {
                return 0; // the connection would close
            }
            LfoUploadAnswer answer{};
            if (!NT_SUCCESS(LfoDecodeAnswer(&message, &answer, &lfoStatus))) {
                return 0;
            }
            message = LfoUploadMessage{};
        }
        offset += take;
    }
    return 0;
}
