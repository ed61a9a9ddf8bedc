// Feeds arbitrary bytes to the SSH_CONN parser as a record payload; a
// parsed record's pieces must lie inside the input, and the fingerprint
// list must be made without reading past it.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bpf/protocols/ssh_conn.h"
#include "runtime/testing/fuzz_support.h"

namespace {

// A stand-in encoder: the base64 length of the input, bytes 'A'.
int FakeEncode(unsigned char *out, const unsigned char *, int length)
{
    const int size = (length + 2) / 3 * 4;
    memset(out, 'A', static_cast<size_t>(size));
    out[size] = 0;
    return size;
}

bool Inside(const void *piece, size_t length, const uint8_t *data, size_t size)
{
    const auto *at = static_cast<const uint8_t *>(piece);
    return length == 0 || (at >= data && at + length <= data + size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        qv::fuzzing::QuietTrace();
        return true;
    }();
    (void)once;
    SshConnRecord record{};
    if (!NT_SUCCESS(ParseSshConnRecord(data, size, &record))) {
        return 0;
    }
    QV_FUZZ_CHECK(Inside(record.ServerVersion, record.ServerVersionLength, data, size));
    QV_FUZZ_CHECK(Inside(record.ClientVersion, record.ClientVersionLength, data, size));
    QV_FUZZ_CHECK(Inside(record.UserName, record.UserNameLength, data, size));
    QV_FUZZ_CHECK(record.KeyCount <= SSH_MAX_KEY_ENTRIES);
    for (ULONG i = 0; i < record.KeyCount; ++i) {
        QV_FUZZ_CHECK(Inside(record.Keys[i].Data, record.Keys[i].Length, data, size));
    }
    std::u16string list;
    QV_FUZZ_CHECK(NT_SUCCESS(FormatSshFingerprints(record, FakeEncode, &list)));
    return 0;
}
