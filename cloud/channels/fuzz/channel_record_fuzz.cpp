// A channel store record as the registry store hands back its three
// attributes ("start", "end", "hash"), each value cut from the input. A
// record that reads back is always one the chain may hold: a 32-byte hash
// and versions in range, the last not below the first.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "cloud/channels/channel_store.h"
#include "runtime/testing/fuzz_support.h"

namespace {

// The attribute values of the current input: length-prefixed slices.
struct Attributes {
    const uint8_t *Data[3];
    size_t Length[3];
};
Attributes g_Attributes;

int AttributeIndex(PCUNICODE_STRING name)
{
    const std::u16string text(name->Buffer, name->Length / 2);
    return text == u"start" ? 0 : text == u"end" ? 1 : text == u"hash" ? 2 : -1;
}

NTSTATUS ReadValue(STM_HANDLE, PCUNICODE_STRING name, ValueBuffer *value)
{
    const int index = AttributeIndex(name);
    if (index < 0) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    const size_t length = g_Attributes.Length[index];
    value->ReturnedLength = static_cast<ULONG>(length);
    if (value->Length < length) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    memcpy(value->Data, g_Attributes.Data[index], length);
    return STATUS_SUCCESS;
}

StmCallbacks MakeRegistry()
{
    StmCallbacks callbacks{};
    callbacks.MajorRevision = 2;
    callbacks.ReadValue = ReadValue;
    return callbacks;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = (qv::fuzzing::QuietTrace(), true);
    (void)quiet;
    static const StmCallbacks registry = MakeRegistry();
    // Three slices, each a length byte and up to that many bytes.
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        const size_t wanted = at < size ? data[at++] : 0;
        const size_t length = wanted < size - at ? wanted : size - at;
        g_Attributes.Data[i] = data + at;
        g_Attributes.Length[i] = length;
        at += length;
    }
    ULONG first = 0;
    ULONG last = 0;
    UCHAR hash[32];
    const NTSTATUS status = ReadChannelRecord(&registry, nullptr, &first, &last, hash);
    if (NT_SUCCESS(status)) {
        QV_FUZZ_CHECK(g_Attributes.Length[0] == 4 && g_Attributes.Length[1] == 4 && g_Attributes.Length[2] == 32);
        QV_FUZZ_CHECK(first <= last && last <= CHANNEL_VERSION_MAXIMUM);
        QV_FUZZ_CHECK(memcmp(&first, g_Attributes.Data[0], 4) == 0 && memcmp(hash, g_Attributes.Data[2], 32) == 0);
    }
    return 0;
}
