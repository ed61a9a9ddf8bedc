// Kernel port messages as a receive hands them over: the input is what one
// recv() returned into the zeroed receive buffer, parsed by the real libnl.
// Checks that a parsed message never claims more than the data buffer holds
// and that the bytes past the reported length stay untouched.

#include <cstdint>
#include <cstring>
#include <vector>

#include "kmod/kernel_port.h"
#include "runtime/testing/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    QV_FUZZ_CHECK(LoadNetlinkLibraries() == STATUS_SUCCESS);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const size_t received = size < KERNEL_PORT_RECEIVE_SIZE ? size : KERNEL_PORT_RECEIVE_SIZE;
    std::vector<UCHAR> buffer(KERNEL_PORT_RECEIVE_SIZE, 0);
    if (received != 0) {
        memcpy(buffer.data(), data, received);
    }
    std::vector<UCHAR> message(KERNEL_PORT_DATA_SIZE, 0xCD);
    ULONG64 id = ~0ull;
    ULONG length = 0;
    if (ParseNetlinkReply(buffer.data(), received, &id, message.data(), &length) == 0) {
        QV_FUZZ_CHECK(length <= KERNEL_PORT_DATA_SIZE);
        for (size_t i = length; i < message.size(); ++i) {
            QV_FUZZ_CHECK(message[i] == 0xCD);
        }
    }
    return 0;
}
