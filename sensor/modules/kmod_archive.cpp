#define QV_TRACE_FACILITY 2
#include "sensor/modules/kmod_archive.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "runtime/base/pool.h"
#include "runtime/base/product_roots.h"
#include "runtime/base/trace.h"
#include "runtime/files/file.h"
#include "runtime/host/host_facts.h"
#include "runtime/host/os_release.h"
#include "sensor/stores/settings_store.h"

#ifndef QV_SENSOR_VERSION_BUILD
#define QV_SENSOR_VERSION_BUILD 1
#endif

#define QV_KMA_STRINGIFY2(x) #x
#define QV_KMA_STRINGIFY(x) QV_KMA_STRINGIFY2(x)

namespace {

constexpr char kArchiveName[] = "KernelModuleArchive";
constexpr char kExtensionName[] = "KernelModuleArchiveExt" QV_KMA_STRINGIFY(QV_SENSOR_VERSION_BUILD);
constexpr char kDisableWord[] = "sarnel_disable";
constexpr char kVermagicPrefix[] = "QVVERMAGIC";
constexpr char kX86Suffix[] = ".x86_64";
// Image bytes are allocated as they arrive, this many at first, so that a
// corrupt size cannot claim memory the archive does not hold.
constexpr ULONG kImageChunk = 64u << 10;
// Fix-ups are read and applied this many at a time.
constexpr ULONG kFixupBatch = 512;

std::mutex g_TestLock;
bool g_HaveTestUname = false;
struct utsname g_TestUname;

NTSTATUS ReadExact(XzFileReader *reader, void *buffer, ULONG length)
{
    ULONG produced = 0;
    NTSTATUS status = reader->Read(buffer, length, &produced);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return produced == length ? STATUS_SUCCESS : STATUS_END_OF_FILE;
}

// Reads exactly Length bytes; any failure is a malformed archive, logged
// with Message.
NTSTATUS ReadOrFail(XzFileReader *reader, void *buffer, ULONG length, const char *message)
{
    if (!NT_SUCCESS(ReadExact(reader, buffer, length))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "%s", message);
        return STATUS_XZ_FILE_CORRUPT;
    }
    return STATUS_SUCCESS;
}

NTSTATUS SeekTo(XzFileReader *reader, ULONG64 position)
{
    NTSTATUS status = reader->Seek(position);
    return NT_SUCCESS(status) ? status : STATUS_XZ_FILE_CORRUPT;
}

// One string record: u8 length, then the text, into a 256-byte buffer.
NTSTATUS ReadStringRecord(XzFileReader *reader, char *buffer, ULONG *length)
{
    UCHAR size = 0;
    if (!NT_SUCCESS(ReadExact(reader, &size, 1))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read string record");
        return STATUS_XZ_FILE_CORRUPT;
    }
    // A u8 length always leaves room for the terminator; the check keeps
    // that true should the buffer shrink.
    const ULONG textLength = size;
    if (textLength >= KMA_STRING_BUFFER_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "String record length %d is too long", static_cast<int>(textLength));
        return STATUS_NAME_TOO_LONG;
    }
    if (!NT_SUCCESS(ReadExact(reader, buffer, textLength))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read string record");
        return STATUS_XZ_FILE_CORRUPT;
    }
    buffer[textLength] = 0;
    *length = textLength;
    return STATUS_SUCCESS;
}

bool TextEquals(const char *record, ULONG length, const char *running)
{
    return strnlen(running, KMA_STRING_BUFFER_SIZE) == length && memcmp(record, running, length) == 0;
}

void FreeString(char *text)
{
    if (text != nullptr) {
        ExFreePoolWithTag(text, QV_TAG_KMA_STRING);
    }
}

// Reads the image a module-table entry names into a buffer of its size plus
// the archive's largest signature.
NTSTATUS ReadImage(XzFileReader *reader, const KMA_MODULE_ENTRY &entry, USHORT maxSignature, UCHAR **image)
{
    *image = nullptr;
    const ULONG64 total = ULONG64{entry.Size} + maxSignature;
    if (total > 0xFFFFFFFFull) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate %I64d bytes for module image", static_cast<LONG64>(total));
        return STATUS_INVALID_BUFFER_SIZE;
    }
    NTSTATUS status = SeekTo(reader, entry.Offset);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG64 capacity = std::min<ULONG64>(total, kImageChunk);
    auto *buffer = static_cast<UCHAR *>(ExAllocatePoolWithTag(0, capacity == 0 ? 1 : capacity, QV_TAG_KMA_IMAGE));
    if (buffer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate %I64d bytes for module image", static_cast<LONG64>(total));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG64 done = 0;
    for (;;) {
        const ULONG64 want = std::min<ULONG64>(entry.Size, capacity) - done;
        if (want != 0 && !NT_SUCCESS(ReadExact(reader, buffer + done, static_cast<ULONG>(want)))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read module image");
            ExFreePoolWithTag(buffer, QV_TAG_KMA_IMAGE);
            return STATUS_XZ_FILE_CORRUPT;
        }
        done += want;
        if (capacity == total) {
            break;
        }
        const ULONG64 grown = std::min<ULONG64>(total, capacity * 2);
        auto *larger = static_cast<UCHAR *>(ExAllocatePoolWithTag(0, grown, QV_TAG_KMA_IMAGE));
        if (larger == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate %I64d bytes for module image", static_cast<LONG64>(total));
            ExFreePoolWithTag(buffer, QV_TAG_KMA_IMAGE);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        memcpy(larger, buffer, done);
        ExFreePoolWithTag(buffer, QV_TAG_KMA_IMAGE);
        buffer = larger;
        capacity = grown;
    }
    memset(buffer + entry.Size, 0, maxSignature);
    *image = buffer;
    return STATUS_SUCCESS;
}

NTSTATUS ApplyFixups(XzFileReader *reader, const KMA_HEADER &header, const KMA_FIXUP_RANGE &range, UCHAR *image,
                     ULONG imageSize)
{
    if (range.First == 0 && range.End == 0) {
        return STATUS_SUCCESS;
    }
    if (range.First >= header.FixupCount) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Module fixup begin index %d >= number of fixups %d", range.First,
                 header.FixupCount);
        return STATUS_XZ_FILE_CORRUPT;
    }
    if (range.End > header.FixupCount) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Module fixup end index %d > number of fixups %d", range.End, header.FixupCount);
        return STATUS_XZ_FILE_CORRUPT;
    }
    if (range.First > range.End) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Module fixup begin index %d > end index %d", range.First, range.End);
        return STATUS_XZ_FILE_CORRUPT;
    }
    NTSTATUS status = SeekTo(reader, header.FixupTableOffset + ULONG64{range.First} * sizeof(KMA_FIXUP));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    KMA_FIXUP batch[kFixupBatch];
    ULONG remaining = range.End - range.First;
    while (remaining != 0) {
        const ULONG count = std::min(remaining, kFixupBatch);
        if (!NT_SUCCESS(ReadExact(reader, batch, count * sizeof(KMA_FIXUP)))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read module fixups");
            return STATUS_XZ_FILE_CORRUPT;
        }
        for (ULONG i = 0; i < count; ++i) {
            if (ULONG64{batch[i].Offset} + sizeof(ULONG64) >= imageSize) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Invalid modversion fixup %4.4x %4.4x", batch[i].Offset, batch[i].Value);
                return STATUS_XZ_FILE_CORRUPT;
            }
            const ULONG64 value = batch[i].Value;
            memcpy(image + batch[i].Offset, &value, sizeof(value));
        }
        remaining -= count;
    }
    return STATUS_SUCCESS;
}

// Rewrites "QVVERMAGIC <flags>" as "<release> <flags>", zero-filled to the
// placeholder's length.
NTSTATUS FixVermagic(XzFileReader *reader, const KMA_HEADER &header, USHORT moduleIndex, UCHAR *image,
                     ULONG imageSize, const char *release, ULONG releaseLength)
{
    NTSTATUS status = SeekTo(reader, header.VermagicTableOffset + ULONG64{moduleIndex} * sizeof(ULONG));
    ULONG offset = 0;
    if (!NT_SUCCESS(status) || !NT_SUCCESS(ReadExact(reader, &offset, sizeof(offset)))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read vermagic fixup offset");
        return STATUS_XZ_FILE_CORRUPT;
    }
    if (offset == 0) {
        return STATUS_SUCCESS;
    }
    if (offset > imageSize) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid Module vermagic offset %d", offset);
        return STATUS_XZ_FILE_CORRUPT;
    }
    char *text = reinterpret_cast<char *>(image + offset);
    const ULONG scan = std::min(imageSize - offset, KMA_VERMAGIC_SCAN);
    const size_t length = strnlen(text, scan);
    if (length == scan) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad vermagic string at %d", offset);
        return STATUS_XZ_FILE_CORRUPT;
    }
    if (strncmp(text, kVermagicPrefix, sizeof(kVermagicPrefix) - 1) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid Module vermagic offset %d", offset);
        return STATUS_XZ_FILE_CORRUPT;
    }
    const char *space = strchr(text, ' ');
    if (space == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected vermagic string %s", text);
        return STATUS_XZ_FILE_CORRUPT;
    }
    const size_t tail = length - static_cast<size_t>(space - text);
    const size_t needed = releaseLength + tail;
    if (needed > length) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Insufficient space for fixed up vermagic string %d need %d",
                 static_cast<int>(length), static_cast<int>(needed));
        return STATUS_XZ_FILE_CORRUPT;
    }
    memmove(text + releaseLength, space, tail);
    memcpy(text, release, releaseLength);
    memset(text + needed, 0, length - needed);
    return STATUS_SUCCESS;
}

struct SignatureEntry {
    ULONG Offset[2];
    USHORT Size[2];
};

void ReleaseAll(KernelModuleImage *images)
{
    for (ULONG i = 0; i < KMA_MODULE_KIND_COUNT; ++i) {
        ReleaseKernelModuleImage(&images[i]);
    }
}

} // namespace

void ReleaseKernelModuleImage(KernelModuleImage *Image)
{
    if (Image == nullptr) {
        return;
    }
    if (Image->Image != nullptr) {
        ExFreePoolWithTag(Image->Image, QV_TAG_KMA_IMAGE);
    }
    for (UCHAR *&signature : Image->Signature) {
        if (signature != nullptr) {
            ExFreePoolWithTag(signature, QV_TAG_KMA_SIGNATURE);
        }
    }
    *Image = {};
}

std::string KernelModuleArchivePath() { return QvInstallPath(kArchiveName); }
std::string KernelModuleArchiveExtensionPath() { return QvInstallPath(kExtensionName); }

void KernelModuleArchiveSetUnameForTest(const struct utsname *Uts)
{
    std::lock_guard<std::mutex> guard(g_TestLock);
    g_HaveTestUname = Uts != nullptr;
    if (Uts != nullptr) {
        g_TestUname = *Uts;
    }
}

bool IsKernelModuleDisabledOnCommandLine()
{
    const char *line = nullptr;
    if (!NT_SUCCESS(GetKernelCommandLine(&line)) || line == nullptr) {
        return false;
    }
    const size_t wordLength = sizeof(kDisableWord) - 1;
    for (const char *found = strstr(line, kDisableWord); found != nullptr; found = strstr(found + 1, kDisableWord)) {
        const bool starts = found == line || static_cast<unsigned char>(found[-1]) < '!';
        const unsigned char after = static_cast<unsigned char>(found[wordLength]);
        if (starts && (after == 0 || after < '!')) {
            return true;
        }
    }
    return false;
}

NTSTATUS NormalizeKernelRelease(struct utsname *Uts, ULONG *Length)
{
    if (Uts == nullptr || Length == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    size_t length = strnlen(Uts->release, 65);
    if (length == 65) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Malformed utsname.release string");
        return STATUS_INVALID_PARAMETER;
    }
    ULONG fuzzy = 0;
    ULONG size = sizeof(fuzzy);
    if (NT_SUCCESS(SimpleStoreRead(&SettingsKey::FuzzyKernelMatch, &fuzzy, &size)) && fuzzy != 0) {
        const size_t suffix = sizeof(kX86Suffix) - 1;
        char *release = Uts->release;
        if (length > suffix && strcmp(release + length - suffix, kX86Suffix) == 0) {
            char *el = strstr(release, ".el");
            if (el != nullptr && (el[3] == '6' || el[3] == '7' || el[3] == '8')) {
                char *dot = strchr(el + 4, '.');
                if (dot != nullptr && dot != release + length - suffix) {
                    memcpy(dot, kX86Suffix, sizeof(kX86Suffix));
                    length = strlen(release);
                }
            }
        }
    }
    *Length = static_cast<ULONG>(length);
    return STATUS_SUCCESS;
}

NTSTATUS FindReleaseRecord(const struct utsname *Uts, const char *ArchivePath, XzFileReader *Reader,
                           KMA_HEADER *Header, KMA_RELEASE_RECORD *Record)
{
    if (Uts == nullptr || ArchivePath == nullptr || Reader == nullptr || Header == nullptr || Record == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status;
    if (QueryHostNamespacesJoined() && KernelModuleArchivePath() == ArchivePath) {
        // The host's install folder is not visible from inside the joined
        // namespaces: the descriptor kept from before is read again.
        const int fd = GetModuleArchiveHandle();
        status = QvSetFilePointer(fd, 0, SEEK_SET);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "failed to reset handle to start of file %!STATUS!", status);
            return status;
        }
        status = Reader->OpenVariant(fd);
    } else {
        status = Reader->Open(ArchivePath);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!NT_SUCCESS(ReadExact(Reader, Header, sizeof(*Header)))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read module table header");
        return STATUS_XZ_FILE_CORRUPT;
    }
    if (Header->Version != KMA_FORMAT_VERSION) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Module table has version %d.%d, but we are expecting %d.%d", Header->Version >> 8,
                 Header->Version & 0xFF, KMA_FORMAT_VERSION >> 8, KMA_FORMAT_VERSION & 0xFF);
        return STATUS_XZ_FILE_CORRUPT;
    }
    char *distro = static_cast<char *>(ExAllocatePoolWithTag(0, KMA_STRING_BUFFER_SIZE, QV_TAG_KMA_STRING));
    if (distro == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to allocate ANSI_STRING for distro string");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    char *release = static_cast<char *>(ExAllocatePoolWithTag(0, KMA_STRING_BUFFER_SIZE, QV_TAG_KMA_STRING));
    if (release == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to allocate ANSI_STRING for release string");
        FreeString(distro);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    char *version = static_cast<char *>(ExAllocatePoolWithTag(0, KMA_STRING_BUFFER_SIZE, QV_TAG_KMA_STRING));
    if (version == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to allocate ANSI_STRING for version string");
        FreeString(release);
        FreeString(distro);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    status = SeekTo(Reader, Header->ReleaseTableOffset);
    bool found = false;
    for (ULONG i = 0; NT_SUCCESS(status) && i < Header->ReleaseCount; ++i) {
        ULONG distroLength = 0;
        ULONG releaseLength = 0;
        ULONG versionLength = 0;
        status = ReadStringRecord(Reader, distro, &distroLength);
        if (NT_SUCCESS(status)) {
            status = ReadStringRecord(Reader, release, &releaseLength);
        }
        if (NT_SUCCESS(status)) {
            status = ReadStringRecord(Reader, version, &versionLength);
        }
        if (NT_SUCCESS(status)) {
            status = ReadOrFail(Reader, Record, sizeof(*Record), "Couldn't read release record");
        }
        if (NT_SUCCESS(status) && TextEquals(release, releaseLength, Uts->release) &&
            (versionLength == 0 || TextEquals(version, versionLength, Uts->version))) {
            found = true;
            break;
        }
    }
    FreeString(version);
    FreeString(release);
    FreeString(distro);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!found) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Did not find release record for %s %s", Uts->release, Uts->version);
        return STATUS_NOT_FOUND;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CheckKernelArchive(struct utsname *Uts, const char *ArchivePath, bool Override)
{
    ULONG length = 0;
    NTSTATUS status = NormalizeKernelRelease(Uts, &length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    XzFileReader reader;
    KMA_HEADER header{};
    KMA_RELEASE_RECORD record{};
    status = FindReleaseRecord(Uts, ArchivePath, &reader, &header, &record);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if ((record.Flags & KMA_RELEASE_RESTRICTED) != 0 && !Override) {
        return STATUS_KERNEL_MODE_RESTRICTED;
    }
    return STATUS_SUCCESS;
}

bool IsKernelModuleAvailable(bool Override)
{
    if (IsKernelModuleDisabledOnCommandLine()) {
        return false;
    }
    struct utsname uts {};
    bool haveUname = false;
    {
        std::lock_guard<std::mutex> guard(g_TestLock);
        if (g_HaveTestUname) {
            uts = g_TestUname;
            haveUname = true;
        }
    }
    if (!haveUname && uname(&uts) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Call to uname failed: %!ERRNO!", errno);
        return false;
    }
    if (NT_SUCCESS(CheckKernelArchive(&uts, KernelModuleArchiveExtensionPath().c_str(), Override))) {
        return true;
    }
    return NT_SUCCESS(CheckKernelArchive(&uts, KernelModuleArchivePath().c_str(), Override));
}

namespace {

// Each module's two signature places (offset, size) from the signature
// table, read in the given order.
NTSTATUS ReadSignatureEntries(XzFileReader *reader, const KMA_HEADER &header, const KMA_RELEASE_RECORD &record,
                              const ULONG order[KMA_MODULE_KIND_COUNT], SignatureEntry signatures[])
{
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < KMA_MODULE_KIND_COUNT && NT_SUCCESS(status); ++i) {
        const ULONG kind = order[i];
        const USHORT index = record.SignatureIndex[kind];
        status = SeekTo(reader, header.SignatureTableOffset + ULONG64{index} * KMA_SIGNATURE_ENTRY_SIZE);
        for (ULONG s = 0; s < 2 && NT_SUCCESS(status); ++s) {
            if (!NT_SUCCESS(ReadExact(reader, &signatures[kind].Offset[s], sizeof(ULONG)))) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read module signature %d offset", index);
                status = STATUS_XZ_FILE_CORRUPT;
            } else if (!NT_SUCCESS(ReadExact(reader, &signatures[kind].Size[s], sizeof(USHORT)))) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read module signature %d size", index);
                status = STATUS_XZ_FILE_CORRUPT;
            } else if (signatures[kind].Size[s] > header.MaxSignatureSize) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Module signature %d size too large: %hu", index, signatures[kind].Size[s]);
                status = STATUS_XZ_FILE_CORRUPT;
            }
        }
    }
    return status;
}

// The signatures themselves into pool blocks the images own.
NTSTATUS ReadSignatures(XzFileReader *reader, const KMA_HEADER &header, const ULONG order[KMA_MODULE_KIND_COUNT],
                        const SignatureEntry signatures[], KernelModuleImage images[])
{
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < KMA_MODULE_KIND_COUNT && NT_SUCCESS(status); ++i) {
        const ULONG kind = order[i];
        for (ULONG s = 0; s < 2 && NT_SUCCESS(status); ++s) {
            const USHORT size = signatures[kind].Size[s];
            if (size == 0) {
                continue;
            }
            if (size > header.MaxSignatureSize) {
                QV_TRACE(TRACE_LEVEL_ERROR, "KMA signature %d size mismatch", static_cast<int>(s));
                status = STATUS_XZ_FILE_CORRUPT;
                break;
            }
            auto *signature = static_cast<UCHAR *>(ExAllocatePoolWithTag(0, size, QV_TAG_KMA_SIGNATURE));
            if (signature == nullptr) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            images[kind].Signature[s] = signature;
            images[kind].SignatureSize[s] = size;
            status = SeekTo(reader, signatures[kind].Offset[s]);
            if (NT_SUCCESS(status)) {
                status = ReadOrFail(reader, signature, size, "Couldn't read module signature");
            }
        }
    }
    return status;
}

} // namespace

NTSTATUS LoadKernelModuleImages(const struct utsname *Uts, ULONG ReleaseLength, bool Override,
                                const char *ExtensionPath, const char *MainPath,
                                KernelModuleImage Images[KMA_MODULE_KIND_COUNT])
{
    if (Uts == nullptr || ExtensionPath == nullptr || MainPath == nullptr || Images == nullptr ||
        ReleaseLength >= sizeof(Uts->release)) {
        return STATUS_INVALID_PARAMETER;
    }
    XzFileReader extension;
    XzFileReader main;
    KMA_HEADER extensionHeader{};
    KMA_HEADER mainHeader{};
    KMA_RELEASE_RECORD record{};
    // The record, fix-ups and signatures come from one archive, the module
    // table, images and vermagic offsets from the same or the extension.
    XzFileReader *recordReader = &extension;
    XzFileReader *imageReader = &extension;
    const KMA_HEADER *recordHeader = &extensionHeader;
    const KMA_HEADER *imageHeader = &extensionHeader;

    NTSTATUS status = FindReleaseRecord(Uts, ExtensionPath, &extension, &extensionHeader, &record);
    // The extension is downloaded later, if at all: an archive that is not
    // there holds no release, like one without the running release.
    const bool extensionMissing = status == STATUS_OBJECT_NAME_NOT_FOUND;
    if (NT_SUCCESS(status)) {
        if ((record.Flags & KMA_RELEASE_RESTRICTED) != 0 && !Override) {
            return STATUS_KERNEL_MODE_RESTRICTED;
        }
    } else if (status == STATUS_NOT_FOUND || extensionMissing) {
        status = FindReleaseRecord(Uts, MainPath, &main, &mainHeader, &record);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if ((record.Flags & KMA_RELEASE_RESTRICTED) != 0 && !Override) {
            return STATUS_KERNEL_MODE_RESTRICTED;
        }
        ULONG inExtension = 0;
        for (USHORT index : record.ModuleIndex) {
            inExtension += (index & KMA_MODULE_IN_EXTENSION) != 0 ? 1 : 0;
        }
        recordReader = &main;
        recordHeader = &mainHeader;
        if (inExtension == 0) {
            imageReader = &main;
            imageHeader = &mainHeader;
        } else if (inExtension == KMA_MODULE_KIND_COUNT) {
            if (extensionMissing) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Module images for %s are in the extension archive, which is missing",
                         Uts->release);
                return STATUS_OBJECT_NAME_NOT_FOUND;
            }
            for (USHORT &index : record.ModuleIndex) {
                index &= static_cast<USHORT>(~KMA_MODULE_IN_EXTENSION);
            }
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, "Release record mixes module images of both archives");
            return STATUS_XZ_FILE_CORRUPT;
        }
    } else {
        return status;
    }

    KernelModuleImage images[KMA_MODULE_KIND_COUNT] = {};
    KMA_MODULE_ENTRY entries[KMA_MODULE_KIND_COUNT] = {};
    for (ULONG kind = 0; kind < KMA_MODULE_KIND_COUNT && NT_SUCCESS(status); ++kind) {
        const USHORT index = record.ModuleIndex[kind];
        if (index >= imageHeader->ModuleCount) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Module index %d out of range (%d)", index, imageHeader->ModuleCount);
            status = STATUS_XZ_FILE_CORRUPT;
            break;
        }
        status = SeekTo(imageReader, imageHeader->ModuleTableOffset + ULONG64{index} * sizeof(KMA_MODULE_ENTRY));
        if (NT_SUCCESS(status)) {
            status = ReadOrFail(imageReader, &entries[kind].Offset, sizeof(ULONG), "Couldn't read module image offset");
        }
        if (NT_SUCCESS(status)) {
            status = ReadOrFail(imageReader, &entries[kind].Size, sizeof(ULONG), "Couldn't read module image size");
        }
    }
    for (ULONG kind = 0; kind < KMA_MODULE_KIND_COUNT && NT_SUCCESS(status); ++kind) {
        status = ReadImage(imageReader, entries[kind], recordHeader->MaxSignatureSize, &images[kind].Image);
        images[kind].ImageSize = entries[kind].Size;
    }
    for (ULONG kind = 0; kind < KMA_MODULE_KIND_COUNT && NT_SUCCESS(status); ++kind) {
        status = ApplyFixups(recordReader, *recordHeader, record.Fixups[kind], images[kind].Image,
                             images[kind].ImageSize);
    }
    for (ULONG kind = 0; kind < KMA_MODULE_KIND_COUNT && NT_SUCCESS(status); ++kind) {
        status = FixVermagic(imageReader, *imageHeader, record.ModuleIndex[kind], images[kind].Image,
                             images[kind].ImageSize, Uts->release, ReleaseLength);
    }

    // Signatures are read in the order of their index, which is the order
    // they lie in.
    ULONG order[KMA_MODULE_KIND_COUNT] = {0, 1, 2, 3};
    std::stable_sort(order, order + KMA_MODULE_KIND_COUNT,
                     [&](ULONG a, ULONG b) { return record.SignatureIndex[a] < record.SignatureIndex[b]; });
    SignatureEntry signatures[KMA_MODULE_KIND_COUNT] = {};
    if (NT_SUCCESS(status) && recordHeader->HasSignatures != 0) {
        status = ReadSignatureEntries(recordReader, *recordHeader, record, order, signatures);
    }
    if (NT_SUCCESS(status)) {
        status = ReadSignatures(recordReader, *recordHeader, order, signatures, images);
    }

    if (!NT_SUCCESS(status)) {
        ReleaseAll(images);
        return status;
    }
    for (ULONG kind = 0; kind < KMA_MODULE_KIND_COUNT; ++kind) {
        Images[kind] = images[kind];
    }
    return STATUS_SUCCESS;
}
