// Kernel version parsing over arbitrary text: the release parser against the
// C library's scanf of the same format, the signature file, the choice among
// the distribution's sources, and the ordering's consistency.

#include <sys/utsname.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/host/kernel_version.h"
#include "runtime/testing/fuzz_support.h"

namespace {

std::string g_SignaturePath;
std::string g_MissingPath;

void CheckAgainstScanf(const char *text, const KernelVersion &version)
{
    unsigned c[8] = {};
    const int items = sscanf(text, "%u.%u.%u-%u.%u.%u.%u.%u", &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6], &c[7]);
    QV_FUZZ_CHECK((version.m_Valid != FALSE) == (items >= 2));
    if (version.m_Valid) {
        for (int i = 0; i < 8; ++i) {
            QV_FUZZ_CHECK(version.m_Components[i] == (i < items ? c[i] : 0));
        }
    }
}

void CheckOrdering(const KernelVersion &a, const KernelVersion &b)
{
    const bool less = IsLess(a, b);
    const bool equal = Equals(a, b);
    const bool greater = IsGreater(a, b);
    QV_FUZZ_CHECK(int(less) + int(equal) + int(greater) == 1);
    QV_FUZZ_CHECK(IsLessOrEqual(a, b) == (less || equal));
    QV_FUZZ_CHECK(IsGreaterOrEqual(a, b) == (greater || equal));
    QV_FUZZ_CHECK(IsLess(b, a) == greater && Equals(b, a) == equal);
}

// Up to sizeof(field) - 1 bytes of the piece, terminated.
void Fill(char *field, size_t fieldSize, std::string_view piece)
{
    const size_t n = std::min(piece.size(), fieldSize - 1);
    memcpy(field, piece.data(), n);
    field[n] = 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    g_SignaturePath = (qv::fuzzing::ScratchDirectory() / "version_signature").string();
    g_MissingPath = (qv::fuzzing::ScratchDirectory() / "missing").string();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);

    KernelVersion parsed;
    const BOOLEAN valid = parsed.Parse(text.c_str());
    QV_FUZZ_CHECK(valid == parsed.m_Valid);
    CheckAgainstScanf(text.c_str(), parsed);

    // The input as a signature file: the text after its last blank counts.
    qv::fuzzing::WriteWholeFile(g_SignaturePath, data, size);
    const KernelVersion signature = ReadVersionSignature(g_SignaturePath.c_str());
    const std::string_view content(text.data(), std::min<size_t>(size, 4095));
    if (content.find_first_of(" \t\n\v\f\r") == std::string_view::npos) {
        QV_FUZZ_CHECK(!signature.m_Valid);
    }

    // The input cut into a uname release and version; with no signature file
    // the choice falls to them.
    struct utsname uname = {};
    const size_t half = size / 2;
    Fill(uname.release, sizeof(uname.release), std::string_view(text).substr(0, half));
    Fill(uname.version, sizeof(uname.version), std::string_view(text).substr(half));
    const KernelVersion chosen = GetDistributionKernelVersion(&uname, g_MissingPath.c_str());
    KernelVersion fromRelease;
    fromRelease.Parse(uname.release);
    if (strstr(uname.version, "Debian ") == nullptr) {
        QV_FUZZ_CHECK(chosen.m_Valid == fromRelease.m_Valid);
        QV_FUZZ_CHECK(!chosen.m_Valid || Equals(chosen, fromRelease));
    } else if (fromRelease.m_Valid) {
        QV_FUZZ_CHECK(chosen.m_Valid);
    }
    const KernelVersion withSignature = GetDistributionKernelVersion(&uname, g_SignaturePath.c_str());
    if (signature.m_Valid) {
        QV_FUZZ_CHECK(withSignature.m_Valid && Equals(withSignature, signature));
    }

    CheckOrdering(parsed, signature);
    CheckOrdering(parsed, chosen);
    CheckOrdering(parsed, parsed);
    KernelVersion copy;
    copy.Copy(parsed);
    QV_FUZZ_CHECK(Equals(copy, parsed));
    return 0;
}
