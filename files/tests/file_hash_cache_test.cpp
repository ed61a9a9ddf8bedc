// The file hasher and the device-inode hash cache over real files in the
// sensor's own mount namespace, with the host's OpenSSL and a map stand-in
// for dev_to_mnt_ctr.

#include "files/hashing/file_hash_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "bpf/events/testing/fake_bpf_loader.h"
#include "files/hash_context.h"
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

} // namespace
