// The synthetic volume mount rundown: the mount-table line reader and its
// flags, the order of tags and rundown requests, the namespaces of
// mnt_ns_info over a fixture /proc, and, as root, a child's own mount
// namespace read through the real /proc.

#include "visibility/host/synthetic_mounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/class_table.h"
#include "core/tag_collection.h"
#include "runtime/testing/temp_root.h"
#include "visibility/host/tests/host_actor_bus.h"

namespace {

using qv::testing::HostActorBus;

// ---- The line reader ------------------------------------------------------------------

TEST(MountLineTest, WordsFlagsAndNetworkTypes)
{
    struct Case {
        const char *Line;
        bool Parsed;
        const char *MountPoint;
        ULONG Flags;
        bool Network;
    };
    const Case cases[] = {
        {"server:/export /mnt/nfs nfs4 rw,nosuid,nodev,relatime,vers=4.2,addr=10.0.0.1 0 0", true, "/mnt/nfs",
         MOUNT_OPTION_NOSUID | MOUNT_OPTION_NODEV | MOUNT_OPTION_RELATIME, true},
        {"/dev/sda1 / ext4 ro,noatime 0 0", true, "/", MOUNT_OPTION_READ_ONLY | MOUNT_OPTION_NOATIME, false},
        {"tmpfs /tmp/a\\040b tmpfs rw,nosuid,nodev,noexec 0 0", true, "/tmp/a\\040b",
         MOUNT_OPTION_NOSUID | MOUNT_OPTION_NODEV | MOUNT_OPTION_NOEXEC, false},
        {"//srv/share /mnt/s cifs readonly,nodiratime,nosymfollow 0 0", true, "/mnt/s",
         MOUNT_OPTION_READ_ONLY | MOUNT_OPTION_NODIRATIME | MOUNT_OPTION_NOSYMFOLLOW, true},
        {"h /mnt/9 9p NOSUID,nosuidx,xnosuid 0 0", true, "/mnt/9", 0, true},
        {"sm /mnt/m smb3 rw", true, "/mnt/m", 0, true},
        {"only three words", false, "", 0, false},
        {"", false, "", 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Line);
        MOUNT_LINE words{};
        ASSERT_EQ(NT_SUCCESS(ParseMountLine(c.Line, strlen(c.Line), &words)), c.Parsed);
        if (!c.Parsed) {
            continue;
        }
        EXPECT_EQ(std::string(words.MountPoint.Text, words.MountPoint.Length), c.MountPoint);
        EXPECT_EQ(MountOptionFlags(words.Options.Text, words.Options.Length), c.Flags);
        EXPECT_EQ(IsNetworkFileSystemType(words.Type.Text, words.Type.Length), c.Network);
    }
    // A length that ends inside the line ends the words there.
    MOUNT_LINE words{};
    const char *line = "a b c d";
    EXPECT_FALSE(NT_SUCCESS(ParseMountLine(line, 5, &words)));
}

// ---- The actor over fixture tables ------------------------------------------------------

class FakeMaps final : public qv::testing::TestObject<IBpfMaps> {
public:
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    NTSTATUS GetUpidOfPid(LONG, ULONG64 *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetPidsOfUpid(ULONG64, BpfPidVector *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS AddExcludedUpid(ULONG64, LONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS UploadDfa(const char *, const void *, LONG, ULONG64) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS Reserved() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetMapIdByName(const char *name, ULONG64 *id) override
    {
        if (strcmp(name, "mnt_ns_info") != 0) {
            return STATUS_NOT_FOUND;
        }
        *id = kMapId;
        return STATUS_SUCCESS;
    }
    NTSTATUS WriteMmapableMap(ULONG64, const void *, ULONG64) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS ClearMap(ULONG64) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS LookupElement(ULONG64 mapId, const void *key, ULONG64 keySize, void *value, ULONG64 valueSize) override
    {
        if (mapId != kMapId || keySize != 8 || valueSize != 24) {
            return STATUS_INVALID_PARAMETER;
        }
        ULONG64 id = 0;
        memcpy(&id, key, 8);
        const auto found = Entries.find(id);
        if (found == Entries.end()) {
            return STATUS_NOT_FOUND;
        }
        memcpy(value, &found->second, 24);
        return STATUS_SUCCESS;
    }
    NTSTATUS UpdateElement(ULONG64, const void *, ULONG64, const void *, ULONG64, ULONG64) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS BatchLookup(ULONG64, ULONG64, ULONG64, void *, void *, ULONG64, ULONG *, void *, bool) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS DeleteBatch(ULONG64, ULONG64, const void *, ULONG, ULONG *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS ForEachKey(ULONG64 mapId, ULONG64 keySize, void *context, BpfMapKeyCallback callback) override
    {
        if (mapId != kMapId || keySize != 8) {
            return STATUS_INVALID_PARAMETER;
        }
        for (const auto &[id, entry] : Entries) {
            const NTSTATUS status = callback(context, mapId, &id);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS DeleteElement(ULONG64, const void *, ULONG64) override { return STATUS_NOT_IMPLEMENTED; }

    struct Entry {
        LONG Tgids[4];
        ULONG64 Inum;
    };
    std::map<ULONG64, Entry> Entries;
    static constexpr ULONG64 kMapId = 256;
};

class RundownFixture {
public:
    explicit RundownFixture(const char *procRoot)
    {
        SyntheticVolumeMountedActor::ResetFlagsForTest();
        void *object = nullptr;
        EXPECT_EQ(m_Env.Program().Create(CLID_ThrowEvent, IID_IThrowEvent, &object), STATUS_SUCCESS);
        auto *thrower = static_cast<IThrowEvent *>(object);
        m_Actor = new (QvNonPaged, QV_TAG_OBJECT) SyntheticVolumeMountedActor(nullptr);
        EXPECT_EQ(m_Actor->InitializeForTest(&Maps, thrower, procRoot), STATUS_SUCCESS);
        thrower->Release();
    }
    ~RundownFixture()
    {
        m_Actor->Release();
        SyntheticVolumeMountedActor::ResetFlagsForTest();
    }
    void Tags(std::vector<ULONG64> tags)
    {
        ITagCollection *collection = nullptr;
        ASSERT_EQ(CreateTagCollectionFromTags(nullptr, tags.data(), static_cast<ULONG>(tags.size()), &collection),
                  STATUS_SUCCESS);
        m_Actor->HandleEvent(m_Env.Dispatch(), m_Env.Make(EVENT_CURRENT_SYSTEM_TAGS, ULONG{FIELD_TAGS}, &collection),
                             0);
        collection->Release();
    }
    void Rundown() { m_Actor->HandleEvent(m_Env.Dispatch(), m_Env.Make(EVENT_SYNTHETIC_VOLUME_MOUNT_RUNDOWN), 0); }
    void Other() { m_Actor->HandleEvent(m_Env.Dispatch(), m_Env.MakeConfigurationLoaded(), 0); }
    // The mount points thrown since the last call.
    std::vector<std::string> Take()
    {
        std::vector<std::string> points;
        for (IEvent *event : m_Env.Of(EVENT_SYNTHETIC_FS_VOLUME_MOUNTED)) {
            points.push_back(HostActorBus::Text(event, FIELD_MOUNT_PATH));
        }
        m_Env.Bus().ReleaseThrown();
        return points;
    }
    HostActorBus &Env() { return m_Env; }

    FakeMaps Maps;

private:
    HostActorBus m_Env{
        {"CurrentSystemTags", "SyntheticVolumeMountRundown", "SyntheticFsVolumeMounted", "ConfigurationLoaded"}};
    SyntheticVolumeMountedActor *m_Actor = nullptr;
};

void WriteFile(const std::filesystem::path &path, const std::string &text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

ULONG64 Inode(const std::filesystem::path &path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

const std::vector<ULONG64> kAllFour = {TAG_SYNTHETIC_MOUNTS_A, TAG_SYNTHETIC_MOUNTS_B, TAG_SYNTHETIC_MOUNTS_C,
                                       TAG_SYNTHETIC_MOUNTS_D};
const std::vector<std::string> kHost = {"/", "/boot"};

TEST(SyntheticMountsTest, TagsAndRundownRequestsInEitherOrder)
{
    qv::testing::TempRoot root;
    const std::string proc = (root.Path() / "proc").string();
    WriteFile(root.Path() / "proc/self/mounts", "/dev/sda1 / ext4 rw 0 0\n/dev/sda2 /boot ext4 ro 0 0\n");
    RundownFixture f(proc.c_str());
    struct Step {
        const char *Name;
        int Kind; // 0 tags (all four), 1 tags (three), 2 rundown request, 3 other event
        std::vector<std::string> Thrown;
        bool Enabled;
        bool Ready;
    };
    const Step steps[] = {
        {"three of the four tags", 1, {}, false, false},
        {"request before the four tags: ready only", 2, {}, false, true},
        {"the four tags then run it", 0, kHost, true, true},
        {"the four tags again: no second rundown", 0, {}, true, true},
        {"another request while enabled", 2, kHost, true, true},
        {"an unexpected event while both are set", 3, kHost, true, true},
        {"the tags go", 1, {}, false, true},
        {"an unexpected event while disabled", 3, {}, false, true},
        {"the tags come back while ready", 0, kHost, true, true},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.Name);
        switch (step.Kind) {
        case 0:
            f.Tags(kAllFour);
            break;
        case 1:
            f.Tags({TAG_SYNTHETIC_MOUNTS_A, TAG_SYNTHETIC_MOUNTS_B, TAG_SYNTHETIC_MOUNTS_C});
            break;
        case 2:
            f.Rundown();
            break;
        default:
            f.Other();
            break;
        }
        EXPECT_EQ(f.Take(), step.Thrown);
        EXPECT_EQ(SyntheticVolumeMountedActor::IsEnabled(), step.Enabled);
        EXPECT_EQ(SyntheticVolumeMountedActor::IsReady(), step.Ready);
    }
}

TEST(SyntheticMountsTest, EventFieldsOfOneMount)
{
    qv::testing::TempRoot root;
    const std::string proc = (root.Path() / "proc").string();
    WriteFile(root.Path() / "proc/self/mounts",
              "srv:/export /mnt/a\\040b nfs4 rw,nosuid,nodev,relatime,vers=4.2 0 0\n\xff\xfe /x tmpfs ro 0 0\n");
    RundownFixture f(proc.c_str());
    f.Rundown();
    f.Tags(kAllFour);
    const auto thrown = f.Env().Of(EVENT_SYNTHETIC_FS_VOLUME_MOUNTED);
    ASSERT_EQ(thrown.size(), 2u);
    EXPECT_EQ(HostActorBus::Text(thrown[0], FIELD_MOUNT_PATH), "/mnt/a\\040b");
    EXPECT_EQ(HostActorBus::Text(thrown[0], FIELD_MOUNT_FS_TYPE), "nfs4");
    EXPECT_EQ(HostActorBus::Text(thrown[0], FIELD_MOUNT_DEVICE_NAME), "srv:/export");
    EXPECT_EQ(HostActorBus::Text(thrown[0], FIELD_MOUNT_OPTIONS), "rw,nosuid,nodev,relatime,vers=4.2");
    ULONG64 flags = 0;
    UCHAR network = 0;
    EXPECT_TRUE(HostActorBus::Value(thrown[0], FIELD_FILE_FLAGS, &flags));
    EXPECT_EQ(flags, MOUNT_OPTION_NOSUID | MOUNT_OPTION_NODEV | MOUNT_OPTION_RELATIME);
    EXPECT_TRUE(HostActorBus::Value(thrown[0], FIELD_MOUNT_RESERVED, &network) && network == 1);
    // A device that is not UTF-8 is sent as its hexadecimal text; "ro" sets 0x1.
    EXPECT_EQ(HostActorBus::Text(thrown[1], FIELD_MOUNT_DEVICE_NAME), "FFFE");
    EXPECT_TRUE(HostActorBus::Value(thrown[1], FIELD_FILE_FLAGS, &flags) && flags == MOUNT_OPTION_READ_ONLY);
    EXPECT_TRUE(HostActorBus::Value(thrown[1], FIELD_MOUNT_RESERVED, &network) && network == 0);
}

TEST(SyntheticMountsTest, NamespacesReadOnlyThroughAProcessStillInThem)
{
    qv::testing::TempRoot root;
    const auto proc = root.Path() / "proc";
    WriteFile(proc / "self/mounts", "/dev/sda1 / ext4 rw 0 0\n");
    WriteFile(proc / "100/ns/mnt", "");
    WriteFile(proc / "100/mounts", "overlay /c100 overlay rw 0 0\n");
    WriteFile(proc / "200/ns/mnt", "");
    WriteFile(proc / "200/mounts", "overlay /c200 overlay rw 0 0\n");
    WriteFile(proc / "300/ns/mnt", "");
    WriteFile(proc / "300/mounts", "short line\noverlay /never overlay rw 0 0\n");
    const ULONG64 ns100 = Inode(proc / "100/ns/mnt");
    const ULONG64 ns200 = Inode(proc / "200/ns/mnt");
    const ULONG64 ns300 = Inode(proc / "300/ns/mnt");
    RundownFixture f(proc.string().c_str());
    f.Maps.Entries[1] = {{0, 0, 0, 0}, ns100};     // no process: the others go on
    f.Maps.Entries[2] = {{0, 200, 100, 0}, ns100}; // 200 is now elsewhere: 100 is read
    f.Maps.Entries[3] = {{200, 0, 0, 0}, ns300};   // only a reused pid: nothing
    f.Maps.Entries[4] = {{200, 0, 0, 0}, ns200};
    f.Maps.Entries[5] = {{300, 0, 0, 0}, ns300}; // a bad line ends its table
    f.Rundown();
    f.Tags(kAllFour);
    EXPECT_EQ(f.Take(), (std::vector<std::string>{"/", "/c100", "/c200"}));
}

// ---- Against the real kernel ------------------------------------------------------------

TEST(SyntheticMountsKernelTest, AChildsOwnMountNamespace)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for a mount namespace with a tmpfs of its own";
    }
    int ready[2];
    int release[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    char dir[] = "/tmp/qvmnt.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string point = std::string(dir) + "/with blank";
    ASSERT_EQ(mkdir(point.c_str(), 0700), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        close(release[1]);
        char result = 1;
        if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            mount("qvtest", point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=64k") == 0) {
            result = 0;
        }
        (void)!write(ready[1], &result, 1);
        char byte = 0;
        (void)!read(release[0], &byte, 1);
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char result = 1;
    ASSERT_EQ(read(ready[0], &result, 1), 1);
    close(ready[0]);
    auto finish = [&] {
        close(release[1]);
        int status = 0;
        waitpid(child, &status, 0);
        rmdir(point.c_str());
        rmdir(dir);
    };
    if (result != 0) {
        finish();
        GTEST_SKIP() << "cannot make a mount namespace with a tmpfs here";
    }
    const ULONG64 childNamespace = Inode("/proc/" + std::to_string(child) + "/ns/mnt");
    {
        RundownFixture f("/proc");
        f.Maps.Entries[childNamespace] = {{child, 0, 0, 0}, childNamespace};
        f.Rundown();
        f.Tags(kAllFour);
        const std::string escaped = std::string(dir) + "/with\\040blank";
        size_t found = 0;
        size_t hostLines = 0;
        {
            std::ifstream self("/proc/self/mounts");
            std::string line;
            while (std::getline(self, line)) {
                ++hostLines;
            }
        }
        const auto thrown = f.Env().Of(EVENT_SYNTHETIC_FS_VOLUME_MOUNTED);
        for (IEvent *event : thrown) {
            if (HostActorBus::Text(event, FIELD_MOUNT_PATH) != escaped) {
                continue;
            }
            ++found;
            EXPECT_EQ(HostActorBus::Text(event, FIELD_MOUNT_FS_TYPE), "tmpfs");
            EXPECT_EQ(HostActorBus::Text(event, FIELD_MOUNT_DEVICE_NAME), "qvtest");
            ULONG64 flags = 0;
            EXPECT_TRUE(HostActorBus::Value(event, FIELD_FILE_FLAGS, &flags));
            EXPECT_EQ(flags & (MOUNT_OPTION_NOSUID | MOUNT_OPTION_NODEV | MOUNT_OPTION_NOEXEC),
                      MOUNT_OPTION_NOSUID | MOUNT_OPTION_NODEV | MOUNT_OPTION_NOEXEC);
        }
        EXPECT_EQ(found, 1u) << "the child's tmpfs once, from its own table";
        EXPECT_GT(thrown.size(), hostLines) << "the host table and the child's";
    }
    {
        // A recorded pid that now belongs to another namespace: this process
        // stands in for the child's entry and nothing of it is read.
        RundownFixture f("/proc");
        f.Maps.Entries[childNamespace] = {{getpid(), 0, 0, 0}, childNamespace};
        f.Tags(kAllFour);
        f.Rundown();
        for (IEvent *event : f.Env().Of(EVENT_SYNTHETIC_FS_VOLUME_MOUNTED)) {
            EXPECT_EQ(HostActorBus::Text(event, FIELD_MOUNT_PATH).find("with\\040blank"), std::string::npos);
        }
    }
    finish();
}

} // namespace
