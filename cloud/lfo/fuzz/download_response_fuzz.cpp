// Download server responses as the sensor reads them: the common header,
// FAILURE, REDIRECT and SUCCESS into a temporary download file, fed in
// pieces whose sizes the input's first byte chooses. Whatever the bytes, the
// handler ends, a stored redirect keeps at most 4 attempts and non-empty
// hosts with non-zero ports, and the file's header stays readable.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cloud/lfo/lfo_download.h"
#include "cloud/testing/feeding_socket.h"
#include "runtime/base/pool.h"
#include "runtime/base/product_roots.h"
#include "runtime/files/file.h"
#include "runtime/testing/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    const auto &root = qv::fuzzing::ScratchDirectory();
    std::filesystem::create_directories(root / "opt" / "Downloads");
    QvSetProductRoots((root / "opt").string(), (root / "log").string(), (root / "run").string());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 1 << 20) {
        return 0;
    }
    const size_t piece = 1 + data[0] % 64;
    std::vector<std::string> pieces;
    for (size_t at = 1; at < size; at += piece) {
        pieces.emplace_back(reinterpret_cast<const char *>(data) + at, std::min(piece, size - at));
    }
    std::filesystem::remove(qv::fuzzing::ScratchDirectory() / "opt" / "Downloads" / "F");
    LfoDownloadState state;
    int fd = -1;
    USHORT error = 0;
    QV_FUZZ_CHECK(NT_SUCCESS(GetLfoFileHeader("Downloads/F", &state, &fd, &error)));
    qv::testing::FeedingSocket socket(pieces);
    LfoConnection connection;
    connection.Socket = &socket;
    LfoRedirectState redirect;
    UNICODE_STRING text{};
    USHORT code = 0;
    HandleLfoResponse(&connection, fd, &state, &redirect, &text, &code);
    if (redirect.Config != nullptr) {
        QV_FUZZ_CHECK(redirect.Config->AttemptLimit <= LFO_REDIRECT_MAX_ATTEMPTS);
        for (USHORT i = 0; i < redirect.Config->EndpointCount; ++i) {
            QV_FUZZ_CHECK(redirect.Config->Endpoints[i].Port != 0);
            QV_FUZZ_CHECK(redirect.Config->Endpoints[i].Host.Length != 0);
        }
        FreeRedirectConfig(redirect.Config);
    }
    if (text.Buffer != nullptr) {
        ExFreePoolWithTag(text.Buffer, 2);
    }
    ULONG64 fileSize = 0;
    QV_FUZZ_CHECK(NT_SUCCESS(QvGetFileSize(fd, &fileSize)));
    QvCloseFile(fd);
    return 0;
}
