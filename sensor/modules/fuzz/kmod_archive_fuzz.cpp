// The kernel-module archive reader over arbitrary archive contents. Input:
// one flag byte (bit 0: the restricted-release override; bit 1: the same
// archive also stands as the extension archive), then the decompressed
// content, which the harness compresses and writes as the main archive. The
// running kernel is "5.10.0-fuzz". A load either hands out four images, each
// with its signatures, or leaves nothing allocated.

#include <sys/utsname.h>
#include <unistd.h>

#include <lzma.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/base/pool.h"
#include "runtime/base/product_roots.h"
#include "runtime/testing/fuzz_support.h"
#include "sensor/modules/kmod_archive.h"

namespace {

struct utsname g_Uname;
std::string g_Main;
std::string g_Extension;

// One encoder for the whole run: liblzma keeps its tables when a stream is
// set up again with the same filters, which makes compressing each input
// cheap. The smallest dictionary suffices for inputs of a few kilobytes.
void WriteXz(const std::string &path, const uint8_t *data, size_t size)
{
    static lzma_stream stream = LZMA_STREAM_INIT;
    static lzma_options_lzma options;
    static bool haveOptions = false;
    if (!haveOptions) {
        if (lzma_lzma_preset(&options, 0)) {
            abort();
        }
        options.dict_size = LZMA_DICT_SIZE_MIN;
        haveOptions = true;
    }
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_stream_encoder(&stream, filters, LZMA_CHECK_CRC32) != LZMA_OK) {
        abort();
    }
    std::vector<uint8_t> out(lzma_stream_buffer_bound(size));
    stream.next_in = data;
    stream.avail_in = size;
    stream.next_out = out.data();
    stream.avail_out = out.size();
    if (lzma_code(&stream, LZMA_FINISH) != LZMA_STREAM_END) {
        abort();
    }
    qv::fuzzing::WriteWholeFile(path, out.data(), out.size() - stream.avail_out);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    const std::string root = qv::fuzzing::ScratchDirectory().string();
    QvSetProductRoots(root, root, root);
    g_Main = KernelModuleArchivePath();
    g_Extension = KernelModuleArchiveExtensionPath();
    snprintf(g_Uname.sysname, sizeof(g_Uname.sysname), "Linux");
    snprintf(g_Uname.release, sizeof(g_Uname.release), "5.10.0-fuzz");
    snprintf(g_Uname.version, sizeof(g_Uname.version), "#1 SMP");
    snprintf(g_Uname.machine, sizeof(g_Uname.machine), "x86_64");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const bool override = (data[0] & 1) != 0;
    const bool asExtension = (data[0] & 2) != 0;
    WriteXz(g_Main, data + 1, size - 1);
    if (asExtension) {
        WriteXz(g_Extension, data + 1, size - 1);
    } else {
        unlink(g_Extension.c_str());
    }

    struct utsname uts = g_Uname;
    (void)CheckKernelArchive(&uts, g_Main.c_str(), override);

    KernelModuleImage images[KMA_MODULE_KIND_COUNT] = {};
    const NTSTATUS status = LoadKernelModuleImages(&uts, static_cast<ULONG>(strlen(uts.release)), override,
                                                   g_Extension.c_str(), g_Main.c_str(), images);
    for (KernelModuleImage &image : images) {
        if (!NT_SUCCESS(status)) {
            QV_FUZZ_CHECK(image.Image == nullptr && image.Signature[0] == nullptr && image.Signature[1] == nullptr);
            continue;
        }
        QV_FUZZ_CHECK(image.Image != nullptr);
        // Every byte handed out is readable: image and signatures.
        volatile UCHAR sum = 0;
        for (ULONG i = 0; i < image.ImageSize; ++i) {
            sum = static_cast<UCHAR>(sum + image.Image[i]);
        }
        for (int s = 0; s < 2; ++s) {
            QV_FUZZ_CHECK((image.Signature[s] == nullptr) == (image.SignatureSize[s] == 0));
            for (USHORT i = 0; i < image.SignatureSize[s]; ++i) {
                sum = static_cast<UCHAR>(sum + image.Signature[s][i]);
            }
        }
        ReleaseKernelModuleImage(&image);
    }
    return 0;
}
