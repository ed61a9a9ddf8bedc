// Input: a tag text, a NUL, then raw BTF. The text goes through the tag
// grammar and, as the value of a "loader_settings" tag, through the
// feature-condition grammar; every type of the BTF is described, printed and
// compared with the one before it.

#include <bpf/btf.h>
#include <bpf/libbpf.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "bpf/probes/btf_type_info.h"
#include "bpf/probes/probe_tag.h"

namespace {

constexpr uint32_t kMaxTypes = 4096;

// libbpf checks that the type section's offset is a multiple of four but not
// the header length, and then hands out type pointers at header + offset.
// The kernel only ever gives us its own 24-byte header; anything else would
// be a fault of libbpf's, not ours.
bool IsAlignedLayout(const uint8_t *Data, size_t Size)
{
    struct btf_header header;
    if (Size < sizeof(header)) {
        return false;
    }
    memcpy(&header, Data, sizeof(header));
    return header.hdr_len % 4 == 0;
}

void Describe(const uint8_t *Data, size_t Size)
{
    if (!IsAlignedLayout(Data, Size)) {
        return;
    }
    struct btf *btf = btf__new(Data, static_cast<uint32_t>(Size));
    if (libbpf_get_error(btf) != 0) {
        return;
    }
    BtfTypeInfo previous;
    uint32_t count = btf__type_cnt(btf);
    for (uint32_t id = 0; id < count && id < kMaxTypes; ++id) {
        BtfTypeInfo info;
        if (!NT_SUCCESS(info.FromBtf(btf, id))) {
            continue;
        }
        (void)strlen(info.GetName());
        (void)info.CheckCompatible(previous);
        (void)previous.CheckCompatible(info);
        BtfTypeInfo copy;
        if (NT_SUCCESS(copy.Copy(info))) {
            (void)strlen(copy.GetName());
        }
        previous = std::move(info);
    }
    btf__free(btf);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    const uint8_t *end = static_cast<const uint8_t *>(memchr(Data, 0, Size));
    size_t textLength = end != nullptr ? static_cast<size_t>(end - Data) : Size;
    std::string text(reinterpret_cast<const char *>(Data), textLength);

    ProbeTag tag;
    (void)tag.Parse(text.c_str());
    std::string settingsText = "loader_settings:" + text;
    ProbeTag settingsTag;
    if (NT_SUCCESS(settingsTag.Parse(settingsText.c_str()))) {
        LoaderSettings settings;
        (void)ParseLoaderSettings(settingsTag, &settings);
    }
    if (end != nullptr) {
        Describe(end + 1, Size - textLength - 1);
    }
    return 0;
}
