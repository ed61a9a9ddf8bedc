// The file hasher and the device-inode hash cache over real files in the
// sensor's own mount namespace, with the host's OpenSSL and a map stand-in
// for dev_to_mnt_ctr.

#include "files/hashing/file_hash_cache.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bpf/events/testing/fake_bpf_loader.h"
#include "core/class_table.h"
#include "files/hash_context.h"
#include "files/hashing/file_hash_enhancer.h"
#include "runtime/testing/digest_files.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"
#include "sensor/state/tls_library.h"

namespace {

using qv::testing::Hex;
using qv::testing::ToolDigest;

constexpr ULONG64 kMountCounterMap = 240;

// dev_to_mnt_ctr as the test sets it; other maps answer as the fake does.
class CounterMaps : public qv::testing::FakeBpfLoader {
public:
    NTSTATUS LookupElement(ULONG64 id, const void *key, ULONG64 keySize, void *value, ULONG64 valueSize) override
    {
        if (id != kMountCounterMap || keySize != 4 || valueSize != 4) {
            return FakeBpfLoader::LookupElement(id, key, keySize, value, valueSize);
        }
        std::lock_guard<std::mutex> lock(m_Lock);
        ULONG device = 0;
        memcpy(&device, key, 4);
        auto found = Counters.find(device);
        if (found == Counters.end()) {
            return STATUS_NOT_FOUND;
        }
        memcpy(value, &found->second, 4);
        return STATUS_SUCCESS;
    }
    std::map<ULONG, ULONG> Counters;

private:
    std::mutex m_Lock;
};

// A real hasher that counts its runs and can hold a run until released.
class CountingHasher : public FileHasher {
public:
    CountingHasher() : FileHasher(nullptr) { AddRef(); }
    NTSTATUS ComputeHash(int fd, PSIZED_BUFFER *sha256, PSIZED_BUFFER *md5, ULONG64 size) override
    {
        {
            std::unique_lock<std::mutex> lock(m_Lock);
            ++m_Runs;
            m_Changed.notify_all();
            m_Changed.wait(lock, [this] { return !m_Hold; });
        }
        return FileHasher::ComputeHash(fd, sha256, md5, size);
    }
    int Runs()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Runs;
    }
    void Hold()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Hold = true;
    }
    void WaitForRuns(int runs)
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        m_Changed.wait(lock, [&] { return m_Runs >= runs; });
    }
    void Free()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Hold = false;
        m_Changed.notify_all();
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    int m_Runs = 0;
    bool m_Hold = false;
};

struct Blobs {
    PSIZED_BUFFER Sha256 = nullptr;
    PSIZED_BUFFER Md5 = nullptr;
    ULONG64 Size = 0;
    ~Blobs()
    {
        if (Sha256 != nullptr) {
            ExFreePoolWithTag(Sha256, QV_TAG_INLINE_SIZED);
        }
        if (Md5 != nullptr) {
            ExFreePoolWithTag(Md5, QV_TAG_INLINE_SIZED);
        }
    }
};

class FileHashTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_FipsPath = (m_Root.Path() / "fips_enabled").string();
        QvSetFipsSwitchPath(m_FipsPath.c_str());
        std::ofstream(m_FipsPath, std::ios::binary | std::ios::trunc) << "0\n";
        ASSERT_EQ(LoadTlsLibrary(), STATUS_SUCCESS);
        QvInstallHashServices(GetFileHashServices());
    }
    void TearDown() override
    {
        QvInstallHashServices(nullptr);
        UnloadTlsLibrary();
        QvSetFipsSwitchPath(nullptr);
    }

    std::string Write(const std::string &name, const std::string &content)
    {
        const std::string path = (m_Root.Path() / name).string();
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        return path;
    }
    static FileMetaData MetaOf(const std::string &path)
    {
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0);
        return FileMetaData{static_cast<ULONG64>(st.st_ino),
                            static_cast<ULONG64>(st.st_ctim.tv_sec) * 1000000000ull +
                                static_cast<ULONG64>(st.st_ctim.tv_nsec),
                            static_cast<ULONG>(st.st_dev),
                            0,
                            0,
                            0,
                            static_cast<ULONG>(getpid()),
                            getuid(),
                            getgid()};
    }
    // A cache of the class over the counting hasher, configured with types.
    FileHashCache *MakeCache(ULONG classId, std::initializer_list<ULONG> types, ULONG64 capacity = 0)
    {
        auto *cache = new (QvNonPaged, QV_TAG_OBJECT) FileHashCache(nullptr, classId, capacity);
        EXPECT_EQ(cache->Initialize(&m_Hasher, &m_Maps, &m_Maps), STATUS_SUCCESS);
        for (ULONG type : types) {
            EXPECT_EQ(cache->AddHashAlgorithm(type), STATUS_SUCCESS);
        }
        return cache;
    }
    NTSTATUS Get(FileHashCache *cache, const std::string &path, const FileMetaData &metadata, Blobs *out)
    {
        const FILE_PATH_STRING text{static_cast<ULONG>(path.size() + 1), path.c_str()};
        return cache->GetHashes(&text, &metadata, &out->Sha256, &out->Md5, &out->Size);
    }

    qv::testing::TempRoot m_Root;
    std::string m_FipsPath;
    CountingHasher m_Hasher;
    CounterMaps m_Maps;
};

TEST_F(FileHashTest, HasherSlotsFillInOrderAndRefuseSha1)
{
    FileHasher hasher(nullptr);
    ASSERT_EQ(hasher.Initialize(), STATUS_SUCCESS);
    const std::string path = Write("a", "abc");
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    PSIZED_BUFFER sha = nullptr;
    EXPECT_EQ(hasher.ComputeHash(fd, &sha, nullptr, 3), STATUS_UNSUCCESSFUL); // nothing configured
    EXPECT_EQ(hasher.AddHashAlgorithm(3), STATUS_SUCCESS);
    EXPECT_EQ(hasher.AddHashAlgorithm(1), STATUS_SUCCESS);
    EXPECT_EQ(hasher.AddHashAlgorithm(3), STATUS_SUCCESS);
    EXPECT_EQ(hasher.AddHashAlgorithm(2), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(hasher.Slots().m_Types[0], 3u);
    EXPECT_EQ(hasher.Slots().m_Types[1], 1u);
    PSIZED_BUFFER md5 = nullptr;
    ASSERT_EQ(hasher.ComputeHash(fd, &sha, &md5, 3), STATUS_SUCCESS);
    EXPECT_EQ(Hex(sha), ToolDigest("sha256sum", path));
    EXPECT_EQ(Hex(md5), ToolDigest("md5sum", path));
    ExFreePoolWithTag(sha, QV_TAG_INLINE_SIZED);
    ExFreePoolWithTag(md5, QV_TAG_INLINE_SIZED);
    EXPECT_EQ(hasher.ComputeHash(fd, nullptr, nullptr, 0x80000000ull), STATUS_SECTION_NOT_EXTENDED);
    close(fd);
}

// The IObject view is the object's IObject, usable as one (the sensor holds
// the cache through it).
TEST_F(FileHashTest, ObjectViewsAreTrueIObjects)
{
    IObject *created = nullptr;
    ASSERT_EQ((CreateInitialized<FileHasher>(nullptr, &created)), STATUS_SUCCESS);
    void *view = nullptr;
    ASSERT_EQ(created->QueryInterface(IID_IObject, &view), STATUS_SUCCESS);
    EXPECT_EQ(static_cast<IObject *>(view)->GetRefCount(), 2u);
    static_cast<IObject *>(view)->Release();
    ASSERT_EQ(created->QueryInterface(IID_IFileHasher, &view), STATUS_SUCCESS);
    EXPECT_EQ(static_cast<IFileHasher *>(view)->AddHashAlgorithm(3), STATUS_SUCCESS);
    static_cast<IFileHasher *>(view)->Release();
    EXPECT_EQ(created->Release(), 0u);

    FileHashCache *cache = MakeCache(CLID_FileHashCache, {3});
    ASSERT_EQ(cache->QueryInterface(IID_IObject, &view), STATUS_SUCCESS);
    EXPECT_EQ(static_cast<IObject *>(view)->Release(), 1u);
    EXPECT_EQ(static_cast<IObject *>(static_cast<IFileHashCache *>(cache))->Release(), 0u);
}

TEST_F(FileHashTest, CapacityFollowsRamWithinItsBounds)
{
    EXPECT_EQ(FileHashCacheCapacityForRam(8ull << 30), 16384u);
    EXPECT_EQ(FileHashCacheCapacityForRam(512ull << 30), 131072u);
    EXPECT_EQ(FileHashCacheCapacityForRam(100ull << 30), (100ull << 30) / 2400000);
}

TEST_F(FileHashTest, HitChangedVersionAndProcPaths)
{
    FileHashCache *cache = MakeCache(CLID_FileHashCache, {3, 1});
    std::string path = Write("f", "first version\n");
    FileMetaData meta = MetaOf(path);
    {
        Blobs first, again;
        ASSERT_EQ(Get(cache, path, meta, &first), STATUS_SUCCESS);
        ASSERT_EQ(Get(cache, path, meta, &again), STATUS_SUCCESS);
        EXPECT_EQ(m_Hasher.Runs(), 1);
        EXPECT_EQ(Hex(again.Sha256), ToolDigest("sha256sum", path));
        EXPECT_EQ(Hex(again.Md5), ToolDigest("md5sum", path));
        EXPECT_EQ(again.Size, 14u);
        EXPECT_EQ(cache->GetEntryCount(), 1u);
    }
    {
        // Rewritten in place: same inode, new change time.
        // The change time is coarse: rewrite until it moves.
        const FileMetaData before = meta;
        for (int i = 0; i < 1000000 && meta.CtimeNs == before.CtimeNs; ++i) {
            std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out) << "second";
            meta = MetaOf(path);
        }
        ASSERT_NE(meta.CtimeNs, before.CtimeNs);
        ASSERT_EQ(meta.Inode, before.Inode);
        Blobs changed;
        ASSERT_EQ(Get(cache, path, meta, &changed), STATUS_SUCCESS);
        EXPECT_EQ(m_Hasher.Runs(), 2);
        EXPECT_EQ(Hex(changed.Sha256), ToolDigest("sha256sum", path));
        EXPECT_EQ(cache->GetEntryCount(), 1u);
    }
    {
        const std::string proc = "/proc/self/status";
        FileMetaData procMeta = MetaOf(proc);
        Blobs one, two;
        // procfs reports no change time worth trusting twice; only the
        // count of entries matters here.
        Get(cache, proc, procMeta, &one);
        Get(cache, proc, procMeta, &two);
        EXPECT_EQ(cache->GetEntryCount(), 1u);
    }
    static_cast<IObject *>(static_cast<IFileHashCache *>(cache))->Release();
}

TEST_F(FileHashTest, LeastRecentlyUsedEntryIsTheVictim)
{
    FileHashCache *cache = MakeCache(CLID_FileHashCache, {3}, 2);
    const std::string a = Write("a", "a"), b = Write("b", "b"), c = Write("c", "c");
    Blobs r1, r2, r3, r4, r5, r6;
    ASSERT_EQ(Get(cache, a, MetaOf(a), &r1), STATUS_SUCCESS);
    ASSERT_EQ(Get(cache, b, MetaOf(b), &r2), STATUS_SUCCESS);
    ASSERT_EQ(Get(cache, a, MetaOf(a), &r3), STATUS_SUCCESS); // a is now the most recent
    ASSERT_EQ(Get(cache, c, MetaOf(c), &r4), STATUS_SUCCESS); // b goes
    EXPECT_EQ(cache->GetEntryCount(), 2u);
    EXPECT_EQ(m_Hasher.Runs(), 3);
    ASSERT_EQ(Get(cache, a, MetaOf(a), &r5), STATUS_SUCCESS);
    EXPECT_EQ(m_Hasher.Runs(), 3);
    ASSERT_EQ(Get(cache, b, MetaOf(b), &r6), STATUS_SUCCESS);
    EXPECT_EQ(m_Hasher.Runs(), 4);
    static_cast<IFileHashCache *>(cache)->Release();
}

TEST_F(FileHashTest, IdentityChecksRefuseAndCacheNothing)
{
    FileHashCache *cache = MakeCache(CLID_FileHashCache, {1});
    const std::string path = Write("f", "content");
    const FileMetaData real = MetaOf(path);
    struct Case {
        const char *name;
        FileMetaData meta;
        ULONG mapCounter; // 0: device absent from the map
        NTSTATUS expected;
    };
    FileMetaData otherInode = real, otherCtime = real, counted = real, otherDevice = real;
    otherInode.Inode += 1;
    otherCtime.CtimeNs += 1;
    counted.MountCounter = 1;
    otherDevice.DeviceId += 1;
    const Case cases[] = {
        {"inode swapped", otherInode, 0, STATUS_FILE_IDENTITY_MISMATCH},
        {"ctime changed", otherCtime, 0, STATUS_FILE_IDENTITY_MISMATCH},
        {"device not overlayfs", otherDevice, 0, STATUS_FILE_IDENTITY_MISMATCH},
        {"absent device, counter 1", counted, 0, STATUS_FILE_IDENTITY_MISMATCH},
        {"counter 1 in the map", counted, 1, STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_Maps.Counters.clear();
        if (c.mapCounter != 0) {
            m_Maps.Counters[real.DeviceId] = c.mapCounter;
        }
        Blobs out;
        EXPECT_EQ(Get(cache, path, c.meta, &out), c.expected);
        EXPECT_EQ(out.Sha256, nullptr); // MD5 only
        EXPECT_EQ(out.Md5 != nullptr, NT_SUCCESS(c.expected));
        EXPECT_EQ(cache->GetEntryCount(), NT_SUCCESS(c.expected) ? 1u : 0u);
    }
    static_cast<IFileHashCache *>(cache)->Release();
}

// A real overlay mount whose layers lie on two other file systems: a file
// then reports its layer's device while the kernel's record names the
// overlay's, and the folder above it, which reports the overlay's own, is
// what vouches for it. Runs in a child with a mount namespace of its own.
TEST_F(FileHashTest, AnOverlayFileIsVouchedForByItsFolder)
{
    const std::string root = m_Root.Path().string();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::string lower = root + "/lower", layers = root + "/layers", merged = root + "/merged";
        for (const std::string &dir : {lower, layers, merged}) {
            mkdir(dir.c_str(), 0755);
        }
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("qvlower", lower.c_str(), "tmpfs", 0, nullptr) != 0 ||
            mount("qvupper", layers.c_str(), "tmpfs", 0, nullptr) != 0) {
            _exit(77);
        }
        mkdir((layers + "/upper").c_str(), 0755);
        mkdir((layers + "/work").c_str(), 0755);
        std::ofstream(lower + "/f", std::ios::binary) << "from the lower layer\n";
        const std::string options = "lowerdir=" + lower + ",upperdir=" + layers + "/upper,workdir=" + layers + "/work";
        if (mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) != 0) {
            _exit(77);
        }
        const std::string file = merged + "/f";
        struct stat fileStat {
        }, folderStat{};
        if (stat(file.c_str(), &fileStat) != 0 || stat(merged.c_str(), &folderStat) != 0) {
            _exit(10);
        }
        if (fileStat.st_dev == folderStat.st_dev) {
            _exit(78); // the kernel reports one device for both: nothing to vouch for
        }
        FileHashCache *cache = MakeCache(CLID_FileHashCache, {3});
        FileMetaData meta = MetaOf(file);
        meta.DeviceId = static_cast<ULONG>(folderStat.st_dev);
        meta.FsMagic = OVERLAYFS_MAGIC_NUMBER;
        // The refusals first: the accepted version is cached afterwards.
        int code = 0;
        FileMetaData elsewhere = meta;
        elsewhere.DeviceId += 1;
        FileMetaData notOverlay = meta;
        notOverlay.FsMagic = 0xEF53;
        for (const FileMetaData &refused : {elsewhere, notOverlay}) {
            Blobs out;
            if (code == 0 && Get(cache, file, refused, &out) != STATUS_FILE_IDENTITY_MISMATCH) {
                code = 12;
            }
        }
        Blobs out;
        if (code == 0 && (Get(cache, file, meta, &out) != STATUS_SUCCESS || out.Sha256 == nullptr)) {
            code = 11;
        }
        static_cast<IFileHashCache *>(cache)->Release();
        umount(merged.c_str());
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "cannot mount an overlay in a private mount namespace here (needs root and overlayfs)";
    }
    if (WEXITSTATUS(status) == 78) {
        GTEST_SKIP() << "this kernel reports the overlay's device for files too";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "11: the overlay file was refused; 12: a wrong device or magic passed";
}

TEST_F(FileHashTest, MissingFilesFifosAndTheProcessImage)
{
    const std::string missing = (m_Root.Path() / "missing").string();
    const std::string fifo = (m_Root.Path() / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    FileMetaData meta = MetaOf(fifo);
    FileHashCache *privateCache = MakeCache(CLID_FileHashCache, {3});
    Blobs none, fifoOut;
    EXPECT_EQ(Get(privateCache, missing, meta, &none), STATUS_OBJECT_NAME_NOT_FOUND);
    // A FIFO fails at once instead of blocking the opener.
    EXPECT_EQ(Get(privateCache, fifo, meta, &fifoOut), STATUS_UNSUCCESSFUL);
    static_cast<IFileHashCache *>(privateCache)->Release();

    // The process-wide class hashes the event process's executable.
    FileHashCache *processCache = MakeCache(CLID_ProcessFileHashCache, {3});
    const FileMetaData image = MetaOf("/proc/self/exe");
    char exe[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
    Blobs fromPath, fromEmpty;
    ASSERT_EQ(Get(processCache, missing, image, &fromPath), STATUS_SUCCESS);
    EXPECT_EQ(Hex(fromPath.Sha256), ToolDigest("sha256sum", exe));
    const FILE_PATH_STRING empty{1, ""};
    ASSERT_EQ(processCache->GetHashes(&empty, &image, &fromEmpty.Sha256, &fromEmpty.Md5, &fromEmpty.Size),
              STATUS_SUCCESS);
    EXPECT_EQ(Hex(fromEmpty.Sha256), Hex(fromPath.Sha256));
    static_cast<IFileHashCache *>(processCache)->Release();
}

// A file only its owner may read: the sensor's own open is refused, so the
// forked helper reads it under the owner's ids. The child drops the rights
// that let root read any file (as a confined sensor would lack them) and
// keeps those that let it become the owner.
TEST_F(FileHashTest, AFileOnlyItsOwnerMayReadIsReadUnderTheOwnersIds)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a file to another owner";
    }
    constexpr uid_t kOwner = 65534;
    const std::string path = Write("owned", "only the owner reads this\n");
    ASSERT_EQ(chown(path.c_str(), kOwner, kOwner), 0);
    ASSERT_EQ(chmod(path.c_str(), 0400), 0);
    // The owner must reach the file: the temporary root's folders open to all.
    chmod(m_Root.Path().c_str(), 0755);
    const std::string expected = ToolDigest("sha256sum", path);
    FileMetaData meta = MetaOf(path);
    meta.Uid = kOwner;
    meta.Gid = kOwner;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2] = {};
        if (syscall(SYS_capget, &header, caps) != 0) {
            _exit(77);
        }
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
            caps[0].effective &= ~(1u << cap);
            caps[0].permitted &= ~(1u << cap);
            caps[0].inheritable &= ~(1u << cap);
        }
        if (syscall(SYS_capset, &header, caps) != 0) {
            _exit(77);
        }
        if (open(path.c_str(), O_RDONLY | O_CLOEXEC) >= 0 || errno != EACCES) {
            _exit(78); // still readable: nothing to show
        }
        FileHashCache *cache = MakeCache(CLID_FileHashCache, {3});
        int code = 0;
        {
            Blobs out;
            if (Get(cache, path, meta, &out) != STATUS_SUCCESS || out.Sha256 == nullptr) {
                code = 11;
            } else if (Hex(out.Sha256) != expected) {
                code = 12;
            }
        }
        static_cast<IFileHashCache *>(cache)->Release();
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "cannot drop capabilities here";
    }
    ASSERT_NE(WEXITSTATUS(status), 78) << "the file stayed readable without the read-any-file rights";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "11: not hashed through the helper; 12: another digest";
}

// A file being hashed holds no bucket lock: a hit in its bucket answers
// meanwhile, and a second asker of the same file gets the one result.
TEST_F(FileHashTest, HashingDoesNotStallItsBucket)
{
    FileHashCache *cache = MakeCache(CLID_FileHashCache, {3});
    const std::string slow = Write("slow", std::string(100000, 's'));
    const FileMetaData slowMeta = MetaOf(slow);
    const FileHashCacheKey slowKey{slowMeta.DeviceId, slowMeta.Inode};
    const ULONG slowBucket = static_cast<ULONG>(FileHashCacheKeyHash(slowKey) % FILE_HASH_CACHE_BUCKETS);
    std::string neighbour;
    for (int i = 0; i < 2000 && neighbour.empty(); ++i) {
        const std::string candidate = Write("n" + std::to_string(i), "n");
        const FileMetaData meta = MetaOf(candidate);
        const FileHashCacheKey key{meta.DeviceId, meta.Inode};
        if (FileHashCacheKeyHash(key) % FILE_HASH_CACHE_BUCKETS == slowBucket) {
            neighbour = candidate;
        }
    }
    ASSERT_FALSE(neighbour.empty());
    Blobs warm;
    ASSERT_EQ(Get(cache, neighbour, MetaOf(neighbour), &warm), STATUS_SUCCESS);

    m_Hasher.Hold();
    Blobs first, second;
    std::thread asker([&] { EXPECT_EQ(Get(cache, slow, slowMeta, &first), STATUS_SUCCESS); });
    m_Hasher.WaitForRuns(2);
    std::thread twin([&] { EXPECT_EQ(Get(cache, slow, slowMeta, &second), STATUS_SUCCESS); });
    Blobs hit;
    EXPECT_EQ(Get(cache, neighbour, MetaOf(neighbour), &hit), STATUS_SUCCESS);
    EXPECT_EQ(Hex(hit.Sha256), Hex(warm.Sha256));
    m_Hasher.Free();
    asker.join();
    twin.join();
    EXPECT_EQ(m_Hasher.Runs(), 2);
    EXPECT_EQ(Hex(first.Sha256), ToolDigest("sha256sum", slow));
    EXPECT_EQ(Hex(second.Sha256), Hex(first.Sha256));
    static_cast<IFileHashCache *>(cache)->Release();
}

// ---- Enhancer ----------------------------------------------------------------

// An event with fields as bytes; enhancement stores the value's bytes (a
// SIZED_BUFFER's content for the digest fields, which the test names).
class FakeEvent final : public IEvent, public IEnhanceEvent {
public:
    ULONG AddRef() override { return ++m_Refs; }
    ULONG Release() override { return --m_Refs; }
    ULONG GetRefCount() override { return m_Refs; }
    ComponentContext *GetContext() override { return nullptr; }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_IEnhanceEvent) {
            AddRef();
            *object = static_cast<IEnhanceEvent *>(this);
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    ULONG GetEventId() override { return 0x30000123; }
    const void *GetFieldData(USHORT fieldId) override
    {
        auto found = m_Fields.find(fieldId);
        return found == m_Fields.end() ? nullptr : found->second.data();
    }
    NTSTATUS Marshal() override { return STATUS_SUCCESS; }
    LONG GetEventKind() override { return 0; }
    NTSTATUS SetFieldDataInFieldList(IEventBus *, USHORT fieldId, const void *value) override
    {
        const auto *bytes = static_cast<const UCHAR *>(value);
        if (BufferFields.count(fieldId) != 0) {
            const auto *buffer = static_cast<const SIZED_BUFFER *>(value);
            Written[fieldId] = std::vector<UCHAR>(buffer->Data, buffer->Data + buffer->Size);
        } else {
            Written[fieldId] = std::vector<UCHAR>(bytes, bytes + ValueSizes.at(fieldId));
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS SetFieldDataInFieldListRaw(IEventBus *, USHORT, const void *, ULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS EnhanceFieldData(IEventBus *, USHORT, const void *, ...) override { return STATUS_NOT_IMPLEMENTED; }

    template <typename T>
    void Set(USHORT fieldId, T value)
    {
        std::vector<UCHAR> bytes(sizeof(T));
        memcpy(bytes.data(), &value, sizeof(T));
        m_Fields[fieldId] = bytes;
    }
    void SetRawPath(const std::string &path)
    {
        m_Path = path;
        m_RawPath = SIZED_BUFFER{static_cast<ULONG>(m_Path.size() + 1),
                                 reinterpret_cast<PUCHAR>(const_cast<char *>(m_Path.c_str()))};
        Set(FIELD_FILE_HASH_RAW_PATH, m_RawPath);
    }
    void SetWidePath(const std::string &path)
    {
        m_Wide.assign(path.begin(), path.end());
        m_WidePath = UNICODE_STRING{static_cast<USHORT>(m_Wide.size() * 2), static_cast<USHORT>(m_Wide.size() * 2),
                                    reinterpret_cast<PWSTR>(m_Wide.data())};
        Set(FIELD_FILE_HASH_PATH, m_WidePath);
    }
    void Remove(USHORT fieldId) { m_Fields.erase(fieldId); }

    std::set<USHORT> BufferFields;
    std::map<USHORT, size_t> ValueSizes;
    std::map<USHORT, std::vector<UCHAR>> Written;

private:
    std::atomic<ULONG> m_Refs{1};
    std::map<USHORT, std::vector<UCHAR>> m_Fields;
    std::string m_Path;
    SIZED_BUFFER m_RawPath{};
    std::u16string m_Wide;
    UNICODE_STRING m_WidePath{};
};

// Only ContainsTag is asked.
class FakeTags : public ITagCollection {
public:
    explicit FakeTags(std::set<ULONG64> tags) : m_Tags(std::move(tags)) {}
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    ULONG GetRefCount() override { return 1; }
    ComponentContext *GetContext() override { return nullptr; }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    ULONG GetElementSize() override { return 8; }
    NTSTATUS GetTagCount(ULONG *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetFirstTag(ULONG, TagEnumerationContext *, ULONG *, ULONG64 *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetNextTag(TagEnumerationContext *, ULONG *, ULONG64 *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetTags(ULONG64 *, ULONG, ULONG *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetStartAndEndTags(ULONG64 *, ULONG64 *) override { return STATUS_NOT_IMPLEMENTED; }
    bool IsTagRange() override { return false; }
    bool ContainsTag(const ULONG64 *tag) override { return m_Tags.count(*tag) != 0; }
    NTSTATUS Duplicate(ITagCollection **) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS IsSubsetOf(ITagCollection *, bool *) override { return STATUS_NOT_IMPLEMENTED; }
    TagState *GetTagState() override { return nullptr; }

private:
    std::set<ULONG64> m_Tags;
};

// The enhancer over a cache of the test's parts, on a kernel the test picks.
class TestEnhancer : public FileHashEnhancer {
public:
    TestEnhancer(ULONG classId, IFileHasher *hasher, qv::testing::FakeBpfLoader *maps, bool kernelSupported)
        : FileHashEnhancer(nullptr, classId), m_Hasher(hasher), m_Maps(maps), m_KernelSupported(kernelSupported)
    {
    }

protected:
    bool IsKernelSupported() override { return m_KernelSupported; }
    NTSTATUS CreateFileHashCache() override
    {
        if (!IsKernelSupported()) {
            return FILE_HASH_ENHANCER_INERT;
        }
        const ULONG cacheClass = m_ClassId == CLID_FileHashEnhancer ? CLID_ProcessFileHashCache : CLID_FileHashCache;
        auto *cache = new (QvNonPaged, QV_TAG_OBJECT) FileHashCache(nullptr, cacheClass, 16);
        const NTSTATUS status = cache->Initialize(m_Hasher, m_Maps, m_Maps);
        m_Cache = cache;
        return status;
    }

private:
    IFileHasher *m_Hasher;
    qv::testing::FakeBpfLoader *m_Maps;
    bool m_KernelSupported;
};

constexpr USHORT kSha256Field = 900, kSha1Field = 901, kMd5Field = 902, kStatusField = 903, kSizeField = 904;

class FileHashEnhancerTest : public FileHashTest {
protected:
    TestEnhancer *Make(ULONG classId, bool kernelSupported = true, USHORT sha256 = kSha256Field, USHORT md5 = kMd5Field)
    {
        auto *enhancer = new (QvNonPaged, QV_TAG_OBJECT) TestEnhancer(classId, &m_Hasher, &m_Maps, kernelSupported);
        EXPECT_EQ(enhancer->Initialize(), kernelSupported ? STATUS_SUCCESS : FILE_HASH_ENHANCER_INERT);
        const USHORT words[9] = {1, 0, 0, 0, sha256, kSha1Field, md5, kStatusField, kSizeField};
        EXPECT_EQ(enhancer->SetConfiguration(words, sizeof(words)), STATUS_SUCCESS);
        return enhancer;
    }
    FakeEvent *EventFor(const std::string &path)
    {
        auto *event = new FakeEvent();
        m_Events.emplace_back(event);
        const FileMetaData meta = MetaOf(path);
        event->Set<ULONG64>(FIELD_FILE_HASH_FS_MAGIC, 0xEF53);
        event->Set<ULONG>(FIELD_FILE_HASH_MOUNT_COUNTER, 0);
        event->Set<ULONG>(FIELD_FILE_HASH_DEVICE, meta.DeviceId);
        event->Set<ULONG64>(FIELD_FILE_HASH_INODE, meta.Inode);
        event->Set<ULONG64>(FIELD_FILE_HASH_CTIME, meta.CtimeNs);
        event->Set<ULONG64>(FIELD_FILE_HASH_MOUNT_NAMESPACE, 0);
        event->Set<ULONG64>(FIELD_FILE_HASH_PROCESS_ID, getpid());
        event->Set<ULONG>(FIELD_FILE_HASH_USER_ID, getuid());
        event->Set<ULONG>(FIELD_FILE_HASH_GROUP_ID, getgid());
        event->SetRawPath(path);
        event->SetWidePath(path);
        event->BufferFields = {kSha256Field, kSha1Field, kMd5Field};
        event->ValueSizes = {{kStatusField, 4}, {kSizeField, 8}};
        return event;
    }
    static ULONG StatusOf(FakeEvent *event)
    {
        ULONG value = 0;
        memcpy(&value, event->Written.at(kStatusField).data(), 4);
        return value;
    }
    static ULONG64 SizeOf(FakeEvent *event)
    {
        ULONG64 value = 0;
        memcpy(&value, event->Written.at(kSizeField).data(), 8);
        return value;
    }
    static std::string HexOf(FakeEvent *event, USHORT field)
    {
        const std::vector<UCHAR> &bytes = event->Written.at(field);
        const SIZED_BUFFER buffer{static_cast<ULONG>(bytes.size()), const_cast<PUCHAR>(bytes.data())};
        return Hex(&buffer);
    }
    static void Done(TestEnhancer *enhancer) { static_cast<IEventReceiver *>(enhancer)->Release(); }

    std::vector<std::unique_ptr<FakeEvent>> m_Events;
};

TEST_F(FileHashEnhancerTest, WritesDigestsStatusAndSizeForBothPathForms)
{
    const std::string path = Write("file", "enhanced content\n");
    for (ULONG classId : {CLID_FileHashEnhancer, CLID_PrivateFileHashEnhancer}) {
        SCOPED_TRACE(classId);
        TestEnhancer *enhancer = Make(classId);
        FakeEvent *event = EventFor(path);
        enhancer->EnhanceEvent(nullptr, event);
        EXPECT_EQ(StatusOf(event), 0u);
        EXPECT_EQ(SizeOf(event), 17u);
        EXPECT_EQ(HexOf(event, kSha256Field), ToolDigest("sha256sum", path));
        EXPECT_EQ(HexOf(event, kMd5Field), ToolDigest("md5sum", path));
        EXPECT_EQ(event->Written.at(kSha1Field), std::vector<UCHAR>(20, 0));
        Done(enhancer);
    }
}

TEST_F(FileHashEnhancerTest, RefusalsGiveTheirStatusWithZeroDigests)
{
    const std::string path = Write("file", "x");
    const std::string gone = Write("gone", "y");
    struct Case {
        const char *name;
        ULONG64 fsMagic;
        std::set<ULONG64> tags;
        bool dropUserId;
        bool deleted;
        ULONG status;
    };
    const Case cases[] = {
        {"NFS, skip tag set", 0x6969, {TAG_SKIP_NETWORK_FILE_HASHING}, false, false, 0xE013003C},
        {"CIFS, skip tag set", 0xFF534D42, {TAG_SKIP_NETWORK_FILE_HASHING}, false, false, 0xE013003C},
        {"MVFS, skip tag set", 0xC1EACA5E, {TAG_SKIP_MVFS_FILE_HASHING}, false, false, 0xE0130050},
        {"NFS, tag clear", 0x6969, {}, false, false, 0},
        {"no user id field", 0xEF53, {}, true, false, 0xE01300BA},
        {"deleted before hashing", 0xEF53, {}, false, true, 0xE01300B9},
    };
    TestEnhancer *enhancer = Make(CLID_PrivateFileHashEnhancer);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeTags tags(c.tags);
        enhancer->OnSystemTagsChanged(&tags);
        FakeEvent *event = EventFor(c.deleted ? gone : path);
        if (c.deleted) {
            unlink(gone.c_str());
        }
        event->Set<ULONG64>(FIELD_FILE_HASH_FS_MAGIC, c.fsMagic);
        if (c.dropUserId) {
            event->Remove(FIELD_FILE_HASH_USER_ID);
        }
        qv::testing::TraceCapture trace;
        const int runs = m_Hasher.Runs();
        enhancer->EnhanceEvent(nullptr, event);
        EXPECT_EQ(StatusOf(event), c.status);
        if (c.status != 0) {
            EXPECT_EQ(SizeOf(event), 0u);
            EXPECT_EQ(event->Written.at(kSha256Field), std::vector<UCHAR>(32, 0));
            EXPECT_EQ(event->Written.at(kMd5Field), std::vector<UCHAR>(16, 0));
        }
        if (c.status == 0xE013003C || c.status == 0xE0130050 || c.status == 0xE01300BA) {
            EXPECT_EQ(m_Hasher.Runs(), runs);
            EXPECT_TRUE(trace.Contains("InitFileMetaData failed"));
        }
    }
    Done(enhancer);
}

TEST_F(FileHashEnhancerTest, ConfigurationAndKernelRefusal)
{
    const std::string path = Write("file", "md5 only");
    TestEnhancer *md5Only = Make(CLID_PrivateFileHashEnhancer, true, 0, kMd5Field);
    FakeEvent *event = EventFor(path);
    md5Only->EnhanceEvent(nullptr, event);
    EXPECT_EQ(event->Written.count(kSha256Field), 0u);
    EXPECT_EQ(HexOf(event, kMd5Field), ToolDigest("md5sum", path));
    // Below 18 bytes the record is refused and the old one kept.
    const USHORT shortRecord[8] = {};
    EXPECT_EQ(md5Only->SetConfiguration(shortRecord, sizeof(shortRecord)), STATUS_BAD_CONFIGURATION);
    EXPECT_EQ(md5Only->SetConfiguration(nullptr, 18), STATUS_BAD_CONFIGURATION);
    FakeEvent *again = EventFor(path);
    md5Only->EnhanceEvent(nullptr, again);
    EXPECT_EQ(again->Written.count(kMd5Field), 1u);
    Done(md5Only);

    TestEnhancer *inert = Make(CLID_FileHashEnhancer, false);
    EXPECT_EQ(inert->Cache(), nullptr);
    FakeEvent *untouched = EventFor(path);
    inert->EnhanceEvent(nullptr, untouched);
    EXPECT_TRUE(untouched->Written.empty());
    Done(inert);
}

} // namespace
