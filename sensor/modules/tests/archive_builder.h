#pragma once
// Builds kernel-module archives for tests: the decompressed content with its
// sections in reading order, and its xz form.

#include <lzma.h>

#include <cstring>
#include <string>
#include <vector>

#include "sensor/modules/kmod_archive.h"

namespace qv::testing {

struct ArchiveRelease {
    std::string Distro = "rhel";
    std::string Release;
    std::string Version; // empty: any build
    USHORT Flags = 0;
    USHORT ModuleIndex[KMA_MODULE_KIND_COUNT] = {0, 1, 2, 3};
    KMA_FIXUP_RANGE Fixups[KMA_MODULE_KIND_COUNT] = {};
    USHORT SignatureIndex[KMA_MODULE_KIND_COUNT] = {0, 1, 2, 3};
};

struct ArchiveSignatures {
    std::vector<UCHAR> First;
    std::vector<UCHAR> Second;
};

struct ArchiveSpec {
    USHORT Version = KMA_FORMAT_VERSION;
    std::vector<ArchiveRelease> Releases;
    std::vector<std::vector<UCHAR>> Images;
    std::vector<KMA_FIXUP> Fixups;
    std::vector<ULONG> Vermagic; // per module; missing entries are 0
    bool HasSignatures = false;
    USHORT MaxSignatureSize = 0;
    std::vector<ArchiveSignatures> Signatures;
};

// Where the sections landed, for tests that damage them.
struct ArchiveLayout {
    std::vector<UCHAR> Content;
    ULONG ReleaseTable = 0;
    ULONG ModuleTable = 0;
    ULONG FixupTable = 0;
    ULONG VermagicTable = 0;
    ULONG SignatureTable = 0;
    std::vector<ULONG> ImageOffsets;
};

inline void Append(std::vector<UCHAR> &out, const void *data, size_t size)
{
    const auto *p = static_cast<const UCHAR *>(data);
    out.insert(out.end(), p, p + size);
}

template <typename T>
void AppendValue(std::vector<UCHAR> &out, const T &value)
{
    Append(out, &value, sizeof(value));
}

inline void AppendString(std::vector<UCHAR> &out, const std::string &text)
{
    AppendValue(out, static_cast<UCHAR>(text.size()));
    Append(out, text.data(), text.size());
}

inline ArchiveLayout LayOut(const ArchiveSpec &spec)
{
    ArchiveLayout layout;
    std::vector<UCHAR> &out = layout.Content;
    out.resize(sizeof(KMA_HEADER));
    layout.ReleaseTable = static_cast<ULONG>(out.size());
    for (const ArchiveRelease &release : spec.Releases) {
        AppendString(out, release.Distro);
        AppendString(out, release.Release);
        AppendString(out, release.Version);
        KMA_RELEASE_RECORD record{};
        record.Flags = release.Flags;
        memcpy(record.ModuleIndex, release.ModuleIndex, sizeof(record.ModuleIndex));
        memcpy(record.Fixups, release.Fixups, sizeof(record.Fixups));
        memcpy(record.SignatureIndex, release.SignatureIndex, sizeof(record.SignatureIndex));
        AppendValue(out, record);
    }
    layout.ModuleTable = static_cast<ULONG>(out.size());
    ULONG imageOffset = static_cast<ULONG>(out.size() + spec.Images.size() * sizeof(KMA_MODULE_ENTRY));
    for (const std::vector<UCHAR> &image : spec.Images) {
        KMA_MODULE_ENTRY entry{imageOffset, static_cast<ULONG>(image.size())};
        AppendValue(out, entry);
        layout.ImageOffsets.push_back(imageOffset);
        imageOffset += static_cast<ULONG>(image.size());
    }
    for (const std::vector<UCHAR> &image : spec.Images) {
        Append(out, image.data(), image.size());
    }
    layout.FixupTable = static_cast<ULONG>(out.size());
    for (const KMA_FIXUP &fixup : spec.Fixups) {
        AppendValue(out, fixup);
    }
    layout.VermagicTable = static_cast<ULONG>(out.size());
    for (size_t i = 0; i < spec.Images.size(); ++i) {
        AppendValue(out, i < spec.Vermagic.size() ? spec.Vermagic[i] : ULONG{0});
    }
    layout.SignatureTable = static_cast<ULONG>(out.size());
    ULONG dataOffset = static_cast<ULONG>(out.size() + spec.Signatures.size() * KMA_SIGNATURE_ENTRY_SIZE);
    for (const ArchiveSignatures &signatures : spec.Signatures) {
        for (const std::vector<UCHAR> *signature : {&signatures.First, &signatures.Second}) {
            AppendValue(out, dataOffset);
            AppendValue(out, static_cast<USHORT>(signature->size()));
            dataOffset += static_cast<ULONG>(signature->size());
        }
    }
    for (const ArchiveSignatures &signatures : spec.Signatures) {
        Append(out, signatures.First.data(), signatures.First.size());
        Append(out, signatures.Second.data(), signatures.Second.size());
    }

    KMA_HEADER header{};
    header.Version = spec.Version;
    header.ReleaseCount = static_cast<USHORT>(spec.Releases.size());
    header.ModuleCount = static_cast<USHORT>(spec.Images.size());
    header.FixupCount = static_cast<ULONG>(spec.Fixups.size());
    header.HasSignatures = spec.HasSignatures ? 1 : 0;
    header.MaxSignatureSize = spec.MaxSignatureSize;
    header.ReleaseTableOffset = layout.ReleaseTable;
    header.ModuleTableOffset = layout.ModuleTable;
    header.FixupTableOffset = layout.FixupTable;
    header.VermagicTableOffset = layout.VermagicTable;
    header.SignatureTableOffset = layout.SignatureTable;
    memcpy(out.data(), &header, sizeof(header));
    return layout;
}

// The xz form (CRC-64 check), as the product ships it.
inline std::vector<UCHAR> CompressXz(const std::vector<UCHAR> &content)
{
    std::vector<UCHAR> out(lzma_stream_buffer_bound(content.size()));
    size_t position = 0;
    if (lzma_easy_buffer_encode(0, LZMA_CHECK_CRC64, nullptr, content.data(), content.size(), out.data(), &position,
                                out.size()) != LZMA_OK) {
        return {};
    }
    out.resize(position);
    return out;
}

// A placeholder with room for a long release before its flag words.
inline constexpr char kVermagicPlaceholder[] =
    "QVVERMAGIC______________________________________________________ SMP mod_unload modversions ";

// An image of Size bytes (a repeating pattern) with a vermagic placeholder
// at VermagicOffset (0: none).
inline std::vector<UCHAR> MakeImage(size_t size, UCHAR seed, ULONG vermagicOffset = 0,
                                    const char *placeholder = kVermagicPlaceholder)
{
    std::vector<UCHAR> image(size);
    for (size_t i = 0; i < size; ++i) {
        image[i] = static_cast<UCHAR>(seed + i);
    }
    if (vermagicOffset != 0) {
        memcpy(image.data() + vermagicOffset, placeholder, strlen(placeholder) + 1);
    }
    return image;
}

} // namespace qv::testing
