// The quarantine store on real files in a temporary install root: quarantine
// and release, the volume checks (network and removable through seams, a
// read-only mount for real in a user and mount namespace), deletions that
// fail, vanish or are queued, and links planted under the source or the
// release directory while an operation runs.

#include "runtime/testing/fake_hash_services.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <openssl/evp.h>

#include "core/error_manager.h"
#include "response/quarantine/quarantine_store.h"
#include "runtime/base/services.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/wide.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::Wide;

struct Digest {
    UCHAR Bytes[32];
};

Digest Sha256(const std::string &data)
{
    Digest digest{};
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest.Bytes, &size, EVP_sha256(), nullptr);
    return digest;
}

std::string Read(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path &path, const std::string &data)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Keeps the reports of the deletion thread.
class CountingErrorManager final : public IErrorManager {
public:
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    ULONG GetRefCount() override { return 1; }
    ComponentContext *GetContext() override { return nullptr; }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = static_cast<IErrorManager *>(this);
        return STATUS_SUCCESS;
    }
    ULONG ReportError(ULONG facility, NTSTATUS status, ULONG, ULONG line, ULONG64, ULONG64 first, ULONG64,
                      const SIZED_BUFFER *) override
    {
        Facility = facility;
        Status = status;
        Line = line;
        First = first;
        Reports.fetch_add(1);
        return 0;
    }
    void LogMessage(ULONG, ULONG, const char *, ...) override {}
    void LogMessageV(ULONG, ULONG, const char *, va_list) override {}
    NTSTATUS SetConfiguration(const void *, SIZE_T) override { return STATUS_SUCCESS; }

    std::atomic<int> Reports{0};
    std::atomic<ULONG> Facility{0};
    std::atomic<NTSTATUS> Status{0};
    std::atomic<ULONG> Line{0};
    std::atomic<ULONG64> First{0};
};

std::function<void(const char *)> g_Hook;
void CallHook(const char *point)
{
    if (g_Hook) {
        g_Hook(point);
    }
}

ULONG64 g_Magic = 0;
bool FakeMagic(int, ULONG64 *magic)
{
    *magic = g_Magic;
    return true;
}

class QuarantineStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_OldHashes = QvInstallHashServices(&m_Hashes);
        m_Files = m_Root.Path() / "files";
        m_Outside = m_Root.Path() / "outside";
        fs::create_directories(m_Files);
        fs::create_directories(m_Outside);
        QuarantineSeams &seams = GetQuarantineSeams();
        m_SavedSeams = seams;
        seams.SysDevBlock = (m_Root.Path() / "sysdev").string();
        seams.Hook = CallHook;
        ASSERT_EQ(InitializeQuarantine(), STATUS_SUCCESS);
        m_Folder = QuarantineFolderPath();
    }
    void TearDown() override
    {
        UninitializeQuarantine();
        g_Hook = nullptr;
        GetQuarantineSeams() = m_SavedSeams;
        SetErrorManagerInstance(nullptr);
        QvInstallHashServices(m_OldHashes);
    }

    struct Outcome {
        NTSTATUS Status;
        USHORT Code;
        QuarantinedFileRecord *Record;
    };
    Outcome Quarantine(const fs::path &path, const Digest &digest)
    {
        Wide name(path.string());
        Outcome outcome{};
        UCHAR attributes[12] = {};
        const ULONG values[3] = {getuid(), getgid(), 0640};
        memcpy(attributes, values, 12);
        const SIZED_BUFFER blob{12, attributes};
        outcome.Status = QuarantineFile(&name.String, digest.Bytes, QUARANTINE_CALLER_CLASS_ID, &outcome.Record,
                                        &outcome.Code, &blob);
        return outcome;
    }
    QuarantinedFileRecord *List(const Digest *digest = nullptr)
    {
        QuarantinedFileRecord *list = nullptr;
        EXPECT_EQ(GetQuarantinedFiles(digest != nullptr ? digest->Bytes : nullptr, nullptr, &list), STATUS_SUCCESS);
        return list;
    }
    static ULONG Count(QuarantinedFileRecord *list)
    {
        ULONG n = 0;
        for (QuarantinedFileRecord *r = list; r != nullptr; r = NextQuarantinedFileRecord(list, r)) {
            ++n;
        }
        return n;
    }
    // The one record of the folder for that digest, as stored.
    ULONG StoredState(const Digest &digest, USHORT *code = nullptr)
    {
        QuarantinedFileRecord *list = List(&digest);
        EXPECT_EQ(Count(list), 1u);
        const ULONG state = list != nullptr ? list->State : 99;
        if (code != nullptr && list != nullptr) {
            *code = list->ResultCode;
        }
        FreeQuarantinedFileList(list);
        return state;
    }
    bool WaitFor(const std::function<bool()> &done, std::chrono::milliseconds limit = 10s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    qv::testing::FakeHashServices m_Hashes;
    IHashServices *m_OldHashes = nullptr;
    qv::testing::TempRoot m_Root;
    fs::path m_Files;
    fs::path m_Outside;
    std::string m_Folder;
    QuarantineSeams m_SavedSeams;
};

TEST_F(QuarantineStoreTest, QuarantineThenReleaseRestoresContentOwnerAndMode)
{
    const std::string data(300000, 'x');
    const fs::path path = m_Files / "payload.bin";
    WriteFile(path, data);
    const Digest digest = Sha256(data);
    Outcome q = Quarantine(path, digest);
    ASSERT_EQ(q.Status, STATUS_SUCCESS);
    EXPECT_EQ(q.Code, QR_QUARANTINED);
    ASSERT_NE(q.Record, nullptr);
    EXPECT_EQ(q.Record->State, QUARANTINE_STATE_QUARANTINED);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(fs::file_size(q.Record->CopyPathUtf8), 12 + data.size());
    EXPECT_EQ(fs::status(q.Record->CopyPathUtf8).permissions(), fs::perms(0640));
    FreeQuarantinedFileList(q.Record);

    QuarantinedFileRecord *list = List(&digest);
    ASSERT_EQ(Count(list), 1u);
    EXPECT_EQ(qv::testing::Narrow(list->FileName), path.string());
    const std::string copy = list->CopyPathUtf8;
    EXPECT_EQ(ReleaseQuarantinedFiles(list), STATUS_SUCCESS);
    EXPECT_EQ(list->State, QUARANTINE_STATE_RELEASED);
    EXPECT_EQ(list->ResultCode, QR_TRANSFORMED);
    FreeQuarantinedFileList(list);
    EXPECT_EQ(Read(path), data);
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640));
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(StoredState(digest), QUARANTINE_STATE_RELEASED);
}

// Refused volumes keep the source; the failed attempt's metadata (state 4)
// stays for the next report.
TEST_F(QuarantineStoreTest, NetworkRemovableAndReadOnlyVolumesAreRefused)
{
    struct stat st {};
    ASSERT_EQ(stat(m_Files.c_str(), &st), 0);
    const std::string device = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    const fs::path sysdev = m_Root.Path() / "sysdev";
    const fs::path mounts = m_Root.Path() / "mounts";
    struct Case {
        const char *Name;
        std::function<void()> Arrange;
        USHORT Code;
        NTSTATUS Status;
    };
    const Case cases[] = {
        {"nfs", [] { g_Magic = 0x6969; }, QR_REMOVABLE_OR_NETWORK, STATUS_QUARANTINE_NETWORK_OR_REMOVABLE},
        {"smb2", [] { g_Magic = 0xFE534D42; }, QR_REMOVABLE_OR_NETWORK, STATUS_QUARANTINE_NETWORK_OR_REMOVABLE},
        {"cifs", [] { g_Magic = 0xFF534D42; }, QR_REMOVABLE_OR_NETWORK, STATUS_QUARANTINE_NETWORK_OR_REMOVABLE},
        {"removable device",
         [&] {
             fs::create_directories(sysdev / device);
             WriteFile(sysdev / device / "removable", "1\n");
         },
         QR_REMOVABLE_OR_NETWORK, STATUS_QUARANTINE_NETWORK_OR_REMOVABLE},
        {"partition of a removable disk",
         [&] {
             fs::create_directories(sysdev / "disk" / "part");
             WriteFile(sysdev / "disk" / "removable", "1\n");
             fs::create_directory_symlink(sysdev / "disk" / "part", sysdev / device);
         },
         QR_REMOVABLE_OR_NETWORK, STATUS_QUARANTINE_NETWORK_OR_REMOVABLE},
        {"read-only mount in the table",
         [&] {
             WriteFile(mounts, "rootfs / rootfs rw 0 0\nx " + m_Root.Path().string() + " tmpfs ro,nosuid 0 0\n" + "y " +
                                   m_Root.Path().string() + "x tmpfs rw 0 0\n");
             GetQuarantineSeams().Mounts = mounts.string();
         },
         QR_READ_ONLY, STATUS_QUARANTINE_READ_ONLY},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove_all(sysdev);
        GetQuarantineSeams().FileSystemMagic = nullptr;
        GetQuarantineSeams().Mounts = m_SavedSeams.Mounts;
        g_Magic = 0;
        c.Arrange();
        if (g_Magic != 0) {
            GetQuarantineSeams().FileSystemMagic = FakeMagic;
        }
        const std::string data = std::string("content ") + c.Name;
        const fs::path path = m_Files / ("f" + std::to_string(n++));
        WriteFile(path, data);
        const Digest digest = Sha256(data);
        Outcome q = Quarantine(path, digest);
        EXPECT_EQ(q.Status, c.Status);
        EXPECT_EQ(q.Code, c.Code);
        EXPECT_EQ(q.Record, nullptr);
        EXPECT_EQ(Read(path), data);
        USHORT code = 0;
        EXPECT_EQ(StoredState(digest, &code), QUARANTINE_STATE_FAILED);
        EXPECT_EQ(code, c.Code);
    }
    // A fixed disk passes.
    fs::remove_all(sysdev);
    fs::create_directories(sysdev / device);
    WriteFile(sysdev / device / "removable", "0\n");
    GetQuarantineSeams().FileSystemMagic = nullptr;
    GetQuarantineSeams().Mounts = m_SavedSeams.Mounts;
    const fs::path path = m_Files / "fixed";
    WriteFile(path, "fixed");
    Outcome q = Quarantine(path, Sha256("fixed"));
    EXPECT_EQ(q.Code, QR_QUARANTINED);
    FreeQuarantinedFileList(q.Record);
}

// A tmpfs remounted read-only in a user and mount namespace of a child.
TEST_F(QuarantineStoreTest, RealReadOnlyMountIsRefused)
{
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const fs::path mountPoint = m_Root.Path() / "ro";
    fs::create_directories(mountPoint);
    // The store's deletion thread may hold the store's lock at the fork; the
    // child would wait on that copy for ever. The child starts its own store.
    UninitializeQuarantine();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeFds[0]);
        auto answer = [&](int value) {
            (void)!write(pipeFds[1], &value, sizeof(value));
            _exit(0);
        };
        const uid_t uid = getuid();
        const gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            answer(-1);
        }
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("qvtest", mountPoint.c_str(), "tmpfs", 0, "size=1m") != 0) {
            answer(-2);
        }
        WriteFile(mountPoint / "victim", "read only");
        if (!NT_SUCCESS(InitializeQuarantine())) {
            answer(-4);
        }
        if (mount(nullptr, mountPoint.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_BIND, nullptr) != 0 &&
            mount(nullptr, mountPoint.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            answer(-3);
        }
        Outcome q = Quarantine(mountPoint / "victim", Sha256("read only"));
        const bool kept = Read(mountPoint / "victim") == "read only";
        answer(q.Status == STATUS_QUARANTINE_READ_ONLY && q.Code == QR_READ_ONLY && kept ? 1 : 1000 + q.Code);
    }
    close(pipeFds[1]);
    int value = 0;
    const ssize_t got = read(pipeFds[0], &value, sizeof(value));
    close(pipeFds[0]);
    int wstatus = 0;
    waitpid(child, &wstatus, 0);
    ASSERT_EQ(InitializeQuarantine(), STATUS_SUCCESS);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof(value)));
    if (value == -4) {
        FAIL() << "the child's store did not start";
    }
    if (value < 0) {
        GTEST_SKIP() << "no user and mount namespace for a read-only tmpfs here (step " << -value << ")";
    }
    EXPECT_EQ(value, 1) << "result code " << std::hex << (value - 1000);
}

TEST_F(QuarantineStoreTest, ChangedSourceIsQueuedAndGivenUpAfterThreeHundredAttempts)
{
    CountingErrorManager errors;
    SetErrorManagerInstance(&errors);
    GetQuarantineSeams().RetryFirstMs = 0;
    GetQuarantineSeams().RetryMaxMs = 0;
    const fs::path path = m_Files / "changed";
    WriteFile(path, "changed since detection");
    const Digest detected = Sha256("what the detection saw");
    Outcome q = Quarantine(path, detected);
    ASSERT_EQ(q.Status, STATUS_SUCCESS);
    EXPECT_EQ(q.Code, QR_QUEUED);
    ASSERT_NE(q.Record, nullptr);
    EXPECT_EQ(q.Record->State, QUARANTINE_STATE_QUARANTINED);
    EXPECT_TRUE(fs::exists(q.Record->CopyPathUtf8));
    FreeQuarantinedFileList(q.Record);
    ASSERT_TRUE(WaitFor([&] { return errors.Reports.load() == 1; }));
    EXPECT_EQ(QuarantinePendingDeletions(), 0u);
    EXPECT_EQ(errors.Facility.load(), QUARANTINE_CALLER_CLASS_ID);
    EXPECT_EQ(errors.Status.load(), QUARANTINE_DELETE_EXHAUSTED);
    EXPECT_EQ(errors.Line.load(), 366u);
    const ULONG64 first = static_cast<ULONG64>(detected.Bytes[0]) << 24 | detected.Bytes[1] << 16 |
                          detected.Bytes[2] << 8 | detected.Bytes[3];
    EXPECT_EQ(errors.First.load(), first);
    EXPECT_EQ(Read(path), "changed since detection");
}

// A queued path quarantined again is not queued twice; once the content
// matches again, the thread removes the file.
TEST_F(QuarantineStoreTest, SecondQuarantineOfAQueuedPathIsAlreadyQueued)
{
    GetQuarantineSeams().RetryFirstMs = 50;
    GetQuarantineSeams().RetryMaxMs = 50;
    const fs::path path = m_Files / "twice";
    WriteFile(path, "other");
    const Digest digest = Sha256("expected");
    Outcome first = Quarantine(path, digest);
    EXPECT_EQ(first.Code, QR_QUEUED);
    Outcome second = Quarantine(path, digest);
    EXPECT_EQ(second.Status, STATUS_SUCCESS);
    EXPECT_EQ(second.Code, QR_ALREADY_QUEUED);
    FreeQuarantinedFileList(first.Record);
    FreeQuarantinedFileList(second.Record);
    WriteFile(path, "expected");
    EXPECT_TRUE(WaitFor([&] { return !fs::exists(path); }));
    EXPECT_TRUE(WaitFor([&] { return QuarantinePendingDeletions() == 0; }));
}

TEST_F(QuarantineStoreTest, VanishedOrReplacedSourceEndsQuarantinedAsGone)
{
    struct Case {
        const char *Name;
        std::function<void(const fs::path &)> AtEncoded;
    };
    const Case cases[] = {
        {"vanished", [](const fs::path &path) { fs::remove(path); }},
        {"replaced by a link",
         [this](const fs::path &path) {
             fs::remove(path);
             WriteFile(m_Outside / "target", "outside");
             fs::create_symlink(m_Outside / "target", path);
         }},
        {"replaced by another file",
         [](const fs::path &path) {
             fs::remove(path);
             WriteFile(path, "gone");
         }},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        const fs::path path = m_Files / ("v" + std::to_string(n++));
        const std::string data = std::string("vanishing ") + c.Name;
        WriteFile(path, data);
        g_Hook = [&](const char *point) {
            if (strcmp(point, "encoded") == 0) {
                c.AtEncoded(path);
            }
        };
        Outcome q = Quarantine(path, Sha256(data));
        g_Hook = nullptr;
        EXPECT_EQ(q.Status, STATUS_SUCCESS);
        EXPECT_EQ(q.Code, QR_ALREADY_GONE);
        ASSERT_NE(q.Record, nullptr);
        EXPECT_EQ(q.Record->State, QUARANTINE_STATE_QUARANTINED);
        FreeQuarantinedFileList(q.Record);
    }
    EXPECT_EQ(Read(m_Outside / "target"), "outside");
    EXPECT_EQ(Read(m_Files / "v2"), "gone");
}

// Links on the source's way: one at the name is refused; a directory swapped
// for a link after it was opened changes nothing, as the removal acts on the
// directory that was opened.
TEST_F(QuarantineStoreTest, LinksUnderTheSourceAreRefusedOrNeverFollowed)
{
    WriteFile(m_Outside / "secret", "outside");
    const Digest outsideDigest = Sha256("outside");
    fs::create_symlink(m_Outside / "secret", m_Files / "link");
    Outcome q = Quarantine(m_Files / "link", outsideDigest);
    EXPECT_EQ(q.Code, QR_SOURCE_NOT_OPENED);
    fs::create_directory_symlink(m_Outside, m_Files / "linkdir");
    q = Quarantine(m_Files / "linkdir" / "secret", outsideDigest);
    EXPECT_EQ(q.Code, QR_SOURCE_NOT_OPENED);
    EXPECT_EQ(Read(m_Outside / "secret"), "outside");

    // The directory swapped mid-operation for a link to one holding a file of
    // the same name and content.
    const fs::path dir = m_Files / "dir";
    fs::create_directories(dir);
    WriteFile(dir / "secret", "outside");
    g_Hook = [&](const char *point) {
        if (strcmp(point, "source-open") == 0) {
            fs::rename(dir, m_Files / "dir.moved");
            fs::create_directory_symlink(m_Outside, dir);
        }
    };
    q = Quarantine(dir / "secret", outsideDigest);
    g_Hook = nullptr;
    EXPECT_EQ(q.Code, QR_QUARANTINED);
    FreeQuarantinedFileList(q.Record);
    EXPECT_EQ(Read(m_Outside / "secret"), "outside");
    EXPECT_FALSE(fs::exists(m_Files / "dir.moved" / "secret"));
}

TEST_F(QuarantineStoreTest, ReleaseRefusesExistingDestinationsAndLinkedDirectories)
{
    const std::string data = "restore me";
    const Digest digest = Sha256(data);
    const fs::path dir = m_Files / "rel";
    fs::create_directories(dir);
    WriteFile(dir / "file", data);
    Outcome q = Quarantine(dir / "file", digest);
    ASSERT_EQ(q.Code, QR_QUARANTINED);
    FreeQuarantinedFileList(q.Record);

    struct Case {
        const char *Name;
        std::function<void()> Arrange;
        std::function<void(const char *)> Hook;
    };
    const Case cases[] = {
        {"destination exists again", [&] { WriteFile(dir / "file", "new"); }, nullptr},
        {"directory is a link",
         [&] {
             fs::rename(dir, m_Files / "rel.real");
             fs::create_directory_symlink(m_Outside, dir);
         },
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        c.Arrange();
        QuarantinedFileRecord *list = List(&digest);
        ASSERT_EQ(Count(list), 1u);
        const std::string copy = list->CopyPathUtf8;
        EXPECT_NE(ReleaseQuarantinedFiles(list), STATUS_SUCCESS);
        EXPECT_EQ(list->State, QUARANTINE_STATE_RELEASED);
        EXPECT_EQ(list->ResultCode, QR_DESTINATION);
        FreeQuarantinedFileList(list);
        EXPECT_TRUE(fs::exists(copy));
        EXPECT_FALSE(fs::exists(m_Outside / "file"));
        // Back to state 1 for the next case, as a fresh quarantine would leave it.
        QuarantinedFileRecord *again = List(&digest);
        ASSERT_EQ(SetQuarantineState(again, QUARANTINE_STATE_QUARANTINED, QR_QUARANTINED, 0, true), STATUS_SUCCESS);
        FreeQuarantinedFileList(again);
    }
    EXPECT_EQ(Read(m_Files / "rel.real" / "file"), "new");

    // The directory opened, then swapped for a link: the file appears in the
    // directory that was opened, nothing outside.
    fs::remove(dir);
    fs::remove(m_Files / "rel.real" / "file");
    fs::rename(m_Files / "rel.real", dir);
    g_Hook = [&](const char *point) {
        if (strcmp(point, "release-create") == 0) {
            fs::rename(dir, m_Files / "rel.moved");
            fs::create_directory_symlink(m_Outside, dir);
        }
    };
    QuarantinedFileRecord *list = List(&digest);
    EXPECT_EQ(ReleaseQuarantinedFiles(list), STATUS_SUCCESS);
    g_Hook = nullptr;
    FreeQuarantinedFileList(list);
    EXPECT_FALSE(fs::exists(m_Outside / "file"));
    EXPECT_EQ(Read(m_Files / "rel.moved" / "file"), data);
}

TEST_F(QuarantineStoreTest, DeleteAllowPurgeAndListing)
{
    // Only copies in the folder: an empty list.
    fs::create_directories(m_Folder);
    WriteFile(fs::path(m_Folder) / "stray_quarantine", std::string("QVQD\0\0\0\0\0\0\0\0", 12));
    EXPECT_EQ(List(), nullptr);

    const std::string data = "same content";
    const Digest digest = Sha256(data);
    WriteFile(m_Files / "a", data);
    WriteFile(m_Files / "b", data);
    WriteFile(m_Files / "c", "third");
    for (const char *name : {"a", "b"}) {
        Outcome q = Quarantine(m_Files / name, digest);
        ASSERT_EQ(q.Code, QR_QUARANTINED);
        FreeQuarantinedFileList(q.Record);
    }
    Outcome third = Quarantine(m_Files / "c", Sha256("third"));
    FreeQuarantinedFileList(third.Record);
    QuarantinedFileRecord *all = List();
    EXPECT_EQ(Count(all), 3u);
    FreeQuarantinedFileList(all);

    // Minimum age: nothing is older than a day yet.
    const ULONG64 day = 864000000000ULL;
    QuarantinedFileRecord *old = reinterpret_cast<QuarantinedFileRecord *>(1);
    EXPECT_EQ(GetQuarantinedFiles(nullptr, &day, &old), STATUS_SUCCESS);
    EXPECT_EQ(old, nullptr);

    QuarantinedFileRecord *pair = List(&digest);
    ASSERT_EQ(Count(pair), 2u);
    EXPECT_EQ(DeleteQuarantinedFiles(pair), STATUS_SUCCESS);
    for (QuarantinedFileRecord *r = pair; r != nullptr; r = NextQuarantinedFileRecord(pair, r)) {
        EXPECT_EQ(r->State, QUARANTINE_STATE_DELETED);
        EXPECT_EQ(r->ResultCode, QR_COPY_DELETED);
        EXPECT_FALSE(fs::exists(r->CopyPathUtf8));
        EXPECT_TRUE(fs::exists(r->MetadataPathUtf8));
    }
    EXPECT_EQ(AllowQuarantinedFiles(pair), STATUS_SUCCESS);
    for (QuarantinedFileRecord *r = pair; r != nullptr; r = NextQuarantinedFileRecord(pair, r)) {
        EXPECT_EQ(r->State, QUARANTINE_STATE_ALLOWED);
        EXPECT_EQ(r->ResultCode, QR_ALLOWED);
        EXPECT_FALSE(fs::exists(r->MetadataPathUtf8));
    }
    // Metadata already gone: the record is left as it was.
    EXPECT_EQ(PurgeQuarantinedFiles(pair), STATUS_SUCCESS);
    EXPECT_EQ(pair->State, QUARANTINE_STATE_ALLOWED);
    FreeQuarantinedFileList(pair);

    QuarantinedFileRecord *rest = List();
    ASSERT_EQ(Count(rest), 1u);
    EXPECT_EQ(PurgeQuarantinedFiles(rest), STATUS_SUCCESS);
    EXPECT_EQ(rest->State, QUARANTINE_STATE_PURGED);
    EXPECT_EQ(rest->ResultCode, QR_PURGED);
    FreeQuarantinedFileList(rest);
    EXPECT_EQ(List(), nullptr);
}

// Metadata that cannot be removed leaves the record and its copy as they
// were; the allow still succeeds.
TEST_F(QuarantineStoreTest, AllowWhoseMetadataCannotBeRemovedLeavesTheRecord)
{
    WriteFile(m_Files / "kept", "kept");
    const Digest digest = Sha256("kept");
    Outcome q = Quarantine(m_Files / "kept", digest);
    ASSERT_EQ(q.Code, QR_QUARANTINED);
    FreeQuarantinedFileList(q.Record);
    QuarantinedFileRecord *list = List(&digest);
    ASSERT_EQ(Count(list), 1u);
    fs::remove(list->MetadataPathUtf8);
    fs::create_directories(fs::path(list->MetadataPathUtf8) / "busy");
    EXPECT_EQ(AllowQuarantinedFiles(list), STATUS_SUCCESS);
    EXPECT_EQ(list->State, QUARANTINE_STATE_QUARANTINED);
    EXPECT_TRUE(fs::exists(list->CopyPathUtf8));
    fs::remove_all(list->MetadataPathUtf8);
    FreeQuarantinedFileList(list);
}

TEST(QuarantineStoreUninitialized, OperationsFailWithoutTheStore)
{
    QuarantinedFileRecord *list = nullptr;
    EXPECT_EQ(GetQuarantinedFiles(nullptr, nullptr, &list), STATUS_UNSUCCESSFUL);
    Wide name(std::string("/tmp/x"));
    UCHAR digest[32] = {};
    USHORT code = 0;
    EXPECT_EQ(QuarantineFile(&name.String, digest, QUARANTINE_CALLER_CLASS_ID, &list, &code, nullptr),
              STATUS_UNSUCCESSFUL);
    UninitializeQuarantine(); // no effect
}

} // namespace
