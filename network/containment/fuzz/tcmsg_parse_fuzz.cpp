// Filter replies from the kernel: the bytes behind the netlink header (the
// tcmsg, then attributes), copied into a block of their own size so that a
// read past them is caught. The first input byte picks the wanted program
// id: odd takes the next four bytes as the id, even wants any id.
#include <cstdint>
#include <cstring>
#include <memory>

#include "network/containment/tc_filters.h"
#include "runtime/testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (qv::fuzzing::QuietTrace(), true);
    (void)quiet;
    if (size < 5) {
        return 0;
    }
    ULONG id = 0;
    memcpy(&id, data + 1, sizeof(id));
    const bool wantId = (data[0] & 1) != 0;
    data += 5;
    size -= 5;
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size == 0 ? 1 : size]);
    if (size != 0) {
        memcpy(copy.get(), data, size);
    }
    const auto *message = reinterpret_cast<const tcmsg *>(copy.get());
    const NTSTATUS any = ParseTcmsgNetlinkMsg(message, static_cast<ULONG>(size), nullptr);
    QV_FUZZ_CHECK(any == STATUS_SUCCESS || any == STATUS_OBJECT_NAME_NOT_FOUND);
    if (wantId) {
        const NTSTATUS one = ParseTcmsgNetlinkMsg(message, static_cast<ULONG>(size), &id);
        QV_FUZZ_CHECK(one == STATUS_SUCCESS || one == STATUS_OBJECT_NAME_NOT_FOUND);
        // A reply that carries the id carries some id.
        QV_FUZZ_CHECK(one != STATUS_SUCCESS || any == STATUS_SUCCESS);
    }
    return 0;
}
