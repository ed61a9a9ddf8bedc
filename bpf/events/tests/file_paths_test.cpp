// The path functions of the file-system records on byte-exact TLVs: what
// normalisation makes of a path, the suffixes, the root join, and the
// values that are refused.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bpf/events/file_paths.h"
#include "bpf/events/testing/decoder_test_bus.h"
#include "bpf/shared/sarnel_bpf_shared.h"

namespace {

using qv::testing::AppendTextTlv;
using qv::testing::AppendTlv;

struct PathResult {
    NTSTATUS Status;
    std::string Path;
    ULONG64 Remaining;
};

PathResult Read(const std::vector<UCHAR> &tlvs, bool chroot, bool truncated = false, bool deleted = false)
{
    const UCHAR *cursor = tlvs.data();
    ULONG64 remaining = tlvs.size();
    char *out = nullptr;
    const NTSTATUS status = chroot ? GetTlvChrootPath(&cursor, truncated, deleted, &out, &remaining)
                                   : GetTlvAbsolutePath(&cursor, truncated, deleted, &out, &remaining);
    PathResult result{status, out != nullptr ? out : "<none>", remaining};
    FreeEventPath(out);
    return result;
}

std::vector<UCHAR> Paths(std::initializer_list<std::string> texts)
{
    std::vector<UCHAR> tlvs;
    for (const std::string &text : texts) {
        AppendTextTlv(tlvs, TLV_FS_PATH, text);
    }
    return tlvs;
}

TEST(FilePaths, AbsolutePathsAreNormalised)
{
    const struct {
        const char *In;
        const char *Out;
    } cases[] = {
        {"/a//b/./c/../d", "/a/b/d"}, {"/", "/"},         {"/..", "/"},       {"/a/b/", "/a/b"},
        {"/../../x", "/x"},           {"//", "/"},        {"/a/..", "/"},     {"/a/b/../../..", "/"},
        {"/.hidden/..x/.", "/.hidden/..x"}, {"/a/./././b", "/a/b"}, {"/a/b/c/../../d/./e/", "/a/d/e"},
    };
    for (const auto &c : cases) {
        const PathResult result = Read(Paths({c.In}), false);
        EXPECT_EQ(result.Status, STATUS_SUCCESS) << c.In;
        EXPECT_EQ(result.Path, c.Out) << c.In;
        EXPECT_EQ(result.Remaining, 0u) << c.In;
    }
}

TEST(FilePaths, SuffixesAndTheirPrecedence)
{
    EXPECT_EQ(Read(Paths({"/tmp/f"}), false, true, false).Path, "/tmp/f (truncated)");
    EXPECT_EQ(Read(Paths({"/tmp/f"}), false, false, true).Path, "/tmp/f (deleted)");
    EXPECT_EQ(Read(Paths({"/tmp/f"}), false, true, true).Path, "/tmp/f (truncated)");
    EXPECT_EQ(Read(Paths({"/"}), false, false, true).Path, "/ (deleted)");
}

TEST(FilePaths, RefusedValues)
{
    std::vector<UCHAR> oneByte;
    AppendTlv(oneByte, TLV_FS_PATH, "/", 1);
    std::vector<UCHAR> noNul;
    AppendTlv(noNul, TLV_FS_PATH, "/etc", 4);
    std::vector<UCHAR> overrun;
    AppendTextTlv(overrun, TLV_FS_PATH, "/etc/passwd");
    overrun.resize(overrun.size() - 3);
    std::vector<UCHAR> otherType;
    AppendTextTlv(otherType, TLV_FS_TYPE, "/etc");
    const struct {
        const char *Name;
        std::vector<UCHAR> Tlvs;
        NTSTATUS Status;
    } cases[] = {
        {"relative", Paths({"a/b"}), STATUS_INVALID_LOCAL_PORT},
        {"1-byte value", oneByte, STATUS_INVALID_LOCAL_PORT},
        {"no NUL", noNul, STATUS_INVALID_LOCAL_PORT},
        {"empty value", Paths({""}), STATUS_INVALID_LOCAL_PORT},
        {"overruns the TLV bytes", overrun, STATUS_INVALID_BUFFER_SIZE},
        {"another TLV", otherType, STATUS_NOT_FOUND},
        {"nothing", {}, STATUS_NOT_FOUND},
    };
    for (const auto &c : cases) {
        for (bool chroot : {false, true}) {
            const PathResult result = Read(c.Tlvs, chroot);
            EXPECT_EQ(result.Status, c.Status) << c.Name << (chroot ? " (chroot)" : "");
            EXPECT_EQ(result.Path, "<none>") << c.Name;
        }
    }
}

TEST(FilePaths, ChrootPathsAreTakenInsideTheRoot)
{
    std::vector<UCHAR> pathThenType = Paths({"/etc/passwd"});
    AppendTextTlv(pathThenType, TLV_FS_TYPE, "ext4");
    const struct {
        const char *Name;
        std::vector<UCHAR> Tlvs;
        NTSTATUS Status;
        const char *Path;
    } cases[] = {
        {"path in root", Paths({"/etc/passwd", "/var/lib/x"}), STATUS_SUCCESS, "/var/lib/x/etc/passwd"},
        {"root itself", Paths({"/", "/var/lib/x"}), STATUS_SUCCESS, "/var/lib/x"},
        {"root with slashes", Paths({"/a/../b", "/r//s/"}), STATUS_SUCCESS, "/r/s/b"},
        {"no climbing out", Paths({"/../../etc", "/var/lib/x"}), STATUS_SUCCESS, "/var/lib/x/etc"},
        {"dot-dot inside", Paths({"/a/../../b/./c", "/r"}), STATUS_SUCCESS, "/r/b/c"},
        {"no root", Paths({"/etc/passwd"}), STATUS_SUCCESS, "/etc/passwd"},
        {"next TLV not a path", pathThenType, STATUS_SUCCESS, "/etc/passwd"},
        {"two leading slashes stay in the root", Paths({"//etc/passwd", "/var/lib/x"}), STATUS_SUCCESS,
         "/var/lib/x/etc/passwd"},
        {"three leading slashes stay in the root", Paths({"///etc", "/var/lib/x"}), STATUS_SUCCESS, "/var/lib/x/etc"},
        {"root / alone", Paths({"/etc/passwd", "/"}), STATUS_INVALID_LOCAL_PORT, "<none>"},
        {"relative root", Paths({"/etc/passwd", "var"}), STATUS_INVALID_LOCAL_PORT, "<none>"},
    };
    for (const auto &c : cases) {
        const PathResult result = Read(c.Tlvs, true);
        EXPECT_EQ(result.Status, c.Status) << c.Name;
        EXPECT_EQ(result.Path, c.Path) << c.Name;
    }
}

TEST(FilePaths, LongPathsAtTheBufferEdge)
{
    // 8191 characters with the NUL fit; one more does not.
    const std::string fits = "/" + std::string(FS_PATH_BUFFER_SIZE - 2, 'a');
    const std::string tooLong = "/" + std::string(FS_PATH_BUFFER_SIZE - 1, 'a');
    const PathResult ok = Read(Paths({fits}), false, true, false);
    EXPECT_EQ(ok.Status, STATUS_SUCCESS);
    EXPECT_EQ(ok.Path, fits + " (truncated)");
    EXPECT_EQ(Read(Paths({tooLong}), false).Status, STATUS_UNSUCCESSFUL);
    // ".." shortens what is written, so a long text may still fit.
    EXPECT_EQ(Read(Paths({tooLong + "/.."}), false).Status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Read(Paths({"/" + std::string(5000, 'b') + "/../" + std::string(5000, 'c')}), false).Path,
              "/" + std::string(5000, 'c'));
    // A join that does not fit the buffer is refused before normalisation.
    const std::string root = "/" + std::string(5000, 'r');
    const std::string inside = "/" + std::string(4000, 'p');
    EXPECT_EQ(Read(Paths({inside, root}), true).Status, STATUS_BUFFER_OVERFLOW);
}

TEST(FilePaths, NormalizeStopsAtTheGivenLength)
{
    char buffer[FS_PATH_BUFFER_SIZE];
    EXPECT_EQ(NormalizePath("/etc/passwdXYZ", 11, buffer), 12);
    EXPECT_STREQ(buffer, "/etc/passwd");
    EXPECT_EQ(NormalizePath("relative", 8, buffer), -1);
    EXPECT_EQ(NormalizePath("/a\0/b", 5, buffer), 3);
    EXPECT_STREQ(buffer, "/a");
}

} // namespace
