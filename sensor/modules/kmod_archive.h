#pragma once
// The kernel-module archive: an xz-compressed file in the install folder that
// names, for every supported kernel release, the four module images to load,
// the modversion values to patch into them and their signatures. A
// downloadable extension archive adds releases and images and is searched
// first. The content is read forward only, so its sections lie in the order
// they are read: header, release table, module table, images, fix-up table,
// vermagic table, signature table, signature data. Little-endian throughout.

#include <sys/utsname.h>

#include <cstddef>
#include <string>

#include "runtime/base/ntstatus.h"
#include "runtime/formats/xz_reader.h"
#include "runtime/host/namespace_context.h"

// Pool tag indexes of the image buffers, the signatures and the text buffers.
inline constexpr ULONG QV_TAG_KMA_IMAGE = 2042;
inline constexpr ULONG QV_TAG_KMA_SIGNATURE = 2043;
inline constexpr ULONG QV_TAG_KMA_STRING = 2044;

inline constexpr USHORT KMA_FORMAT_VERSION = 0x0B00; // major 11, minor 0
inline constexpr ULONG KMA_STRING_BUFFER_SIZE = 256;
inline constexpr ULONG KMA_VERMAGIC_SCAN = 256;
inline constexpr USHORT KMA_RELEASE_RESTRICTED = 1;
inline constexpr USHORT KMA_MODULE_IN_EXTENSION = 0x8000;

// The module kinds, in the order they are read and loaded.
enum KMA_MODULE_KIND : ULONG {
    KMA_MODULE_PINNED = 0,
    KMA_MODULE_SERVICEABLE = 1,
    KMA_MODULE_NETWORK = 2,
    KMA_MODULE_KAL = 3,
    KMA_MODULE_KIND_COUNT = 4,
};

#pragma pack(push, 1)

struct KMA_HEADER {
    USHORT Version;
    USHORT ReleaseCount;
    USHORT ModuleCount;
    ULONG FixupCount;
    USHORT HasSignatures;
    USHORT MaxSignatureSize;
    ULONG ReleaseTableOffset;
    ULONG ModuleTableOffset;
    ULONG FixupTableOffset;
    ULONG VermagicTableOffset;
    ULONG SignatureTableOffset;
};

struct KMA_FIXUP_RANGE {
    ULONG First;
    ULONG End; // exclusive; (0, 0) is none
};

struct KMA_RELEASE_RECORD {
    USHORT Flags;
    USHORT ModuleIndex[KMA_MODULE_KIND_COUNT];
    KMA_FIXUP_RANGE Fixups[KMA_MODULE_KIND_COUNT];
    USHORT SignatureIndex[KMA_MODULE_KIND_COUNT];
};

struct KMA_MODULE_ENTRY {
    ULONG Offset;
    ULONG Size;
};

struct KMA_FIXUP {
    ULONG Offset;
    ULONG Value;
};

#pragma pack(pop)

static_assert(sizeof(KMA_HEADER) == 34 && offsetof(KMA_HEADER, ReleaseTableOffset) == 14);
static_assert(sizeof(KMA_RELEASE_RECORD) == 50 && offsetof(KMA_RELEASE_RECORD, Fixups) == 10 &&
              offsetof(KMA_RELEASE_RECORD, SignatureIndex) == 42);
static_assert(sizeof(KMA_MODULE_ENTRY) == 8 && sizeof(KMA_FIXUP) == 8);
// A signature-table entry: u32 offset, u16 size, u32 offset, u16 size.
inline constexpr ULONG KMA_SIGNATURE_ENTRY_SIZE = 12;

// One prepared module image; the buffer has room for the archive's largest
// signature after the image.
struct KernelModuleImage {
    UCHAR *Image;
    ULONG ImageSize;
    UCHAR *Signature[2];
    USHORT SignatureSize[2];
};

void ReleaseKernelModuleImage(KernelModuleImage *Image);

// "/opt/Velmonquist/KernelModuleArchive" and the extension archive, whose
// name ends with the sensor's build number.
std::string KernelModuleArchivePath();
std::string KernelModuleArchiveExtensionPath();

// The word "sarnel_disable" on the kernel command line.
bool IsKernelModuleDisabledOnCommandLine();
// With "FKM" set, an el6/el7/el8 release with extra parts before ".x86_64"
// is cut back to the distribution's own release. *Length gets its length.
NTSTATUS NormalizeKernelRelease(struct utsname *Uts, ULONG *Length);
// Opens the archive in Reader, reads its header and searches the release
// table for the running release; the reader is left after the record.
NTSTATUS FindReleaseRecord(const struct utsname *Uts, const char *ArchivePath, XzFileReader *Reader,
                           KMA_HEADER *Header, KMA_RELEASE_RECORD *Record);
NTSTATUS CheckKernelArchive(struct utsname *Uts, const char *ArchivePath, bool Override);
// Whether a module for the running kernel exists in either archive.
bool IsKernelModuleAvailable(bool Override);
// Extracts the four images for the running (normalised) release, patched with
// their fix-ups and vermagic, with their signatures. On failure nothing is
// left allocated.
NTSTATUS LoadKernelModuleImages(const struct utsname *Uts, ULONG ReleaseLength, bool Override,
                                const char *ExtensionPath, const char *MainPath,
                                KernelModuleImage Images[KMA_MODULE_KIND_COUNT]);

// The descriptor of the main archive that the kernel-module build keeps open
// from before it joins the host's namespaces (GetModuleArchiveHandle) is the
// namespace context's, runtime/host/namespace_context.h.

// Tests: the uname record IsKernelModuleAvailable uses (null: the real one).
void KernelModuleArchiveSetUnameForTest(const struct utsname *Uts);
