#include "sensor/stores/registry_store.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/testing/pool_counters.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"
#include "sensor/stores/tests/registry_generation.h"

extern char **environ;

// Test seam over read(2): while armed, reads of regular files return at most
// g_ReadChunk bytes per call and end of file after g_ReadLimit bytes, as a
// file that shrank under the reader or a file system that answers in pieces.
namespace {
std::atomic<bool> g_ReadArmed{false};
size_t g_ReadChunk = SIZE_MAX;
size_t g_ReadLimit = SIZE_MAX;
size_t g_ReadDone = 0;
} // namespace

extern "C" ssize_t read(int fd, void *buffer, size_t count)
{
    using ReadFunction = ssize_t (*)(int, void *, size_t);
    static ReadFunction real = reinterpret_cast<ReadFunction>(dlsym(RTLD_NEXT, "read"));
    struct stat st {};
    if (g_ReadArmed.load() && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (g_ReadDone >= g_ReadLimit) {
            return 0;
        }
        count = std::min({count, g_ReadChunk, g_ReadLimit - g_ReadDone});
        ssize_t n = real(fd, buffer, count);
        if (n > 0) {
            g_ReadDone += static_cast<size_t>(n);
        }
        return n;
    }
    return real(fd, buffer, count);
}

namespace {

using Bytes = std::vector<UCHAR>;
using qv::testing::GenerationString;

constexpr GUID kStoreA = {0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00}};
constexpr GUID kStoreB = {0xB, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
constexpr GUID kCollection1 = {0xC1, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
constexpr GUID kCollection2 = {0xC2, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};
constexpr GUID kCollection3 = {0xC3, 0, 0, {0, 0, 0, 0, 0, 0, 0, 3}};

void Append(Bytes &out, std::initializer_list<UCHAR> bytes) { out.insert(out.end(), bytes); }

void AppendGuid(Bytes &out, const GUID &id)
{
    const auto *p = reinterpret_cast<const UCHAR *>(&id); // little-endian host
    out.insert(out.end(), p, p + sizeof(GUID));
}

void AppendName(Bytes &out, const std::u16string &name, int length = -1)
{
    USHORT n = length < 0 ? static_cast<USHORT>(name.size() * 2) : static_cast<USHORT>(length);
    Append(out, {static_cast<UCHAR>(n), static_cast<UCHAR>(n >> 8)});
    const auto *p = reinterpret_cast<const UCHAR *>(name.data());
    out.insert(out.end(), p, p + name.size() * 2);
}

// Builders of file items.
struct File {
    Bytes bytes;
    File &Store(const GUID &id)
    {
        bytes.push_back(REGISTRY_TAG_STORE);
        AppendGuid(bytes, id);
        return *this;
    }
    File &Collection(const GUID &id)
    {
        bytes.push_back(REGISTRY_TAG_COLLECTION);
        AppendGuid(bytes, id);
        return *this;
    }
    File &Record(const std::u16string &name, int length = -1)
    {
        bytes.push_back(REGISTRY_TAG_RECORD);
        AppendName(bytes, name, length);
        return *this;
    }
    File &Value(const std::u16string &name, const Bytes &data, long dataLength = -1)
    {
        bytes.push_back(REGISTRY_TAG_VALUE);
        AppendName(bytes, name);
        ULONG d = dataLength < 0 ? static_cast<ULONG>(data.size()) : static_cast<ULONG>(dataLength);
        Append(bytes, {static_cast<UCHAR>(d), static_cast<UCHAR>(d >> 8), static_cast<UCHAR>(d >> 16),
                       static_cast<UCHAR>(d >> 24)});
        bytes.insert(bytes.end(), data.begin(), data.end());
        return *this;
    }
    File &Raw(std::initializer_list<UCHAR> raw)
    {
        Append(bytes, raw);
        return *this;
    }
};

std::string g_Printed;

__attribute__((format(printf, 1, 2))) int CapturePrint(const char *format, ...)
{
    char line[4096];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    g_Printed += line;
    return n;
}

class RegistryTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        QvRegistryUninitialize();
        EXPECT_EQ(m_Pool.Objects(QV_TAG_REGISTRY), 0);
        EXPECT_EQ(m_Pool.Objects(QV_TAG_REGISTRY_NAME), 0);
        EXPECT_EQ(m_Pool.Objects(QV_TAG_REGISTRY_SYSTEM_TAGS), 0);
        g_ReadArmed = false;
    }

    std::string PathOf(const char *name) const { return (m_Root.Path() / "opt" / name).string(); }
    std::string RegistryPath() const { return PathOf("Registry.bin"); }

    void WriteFile(const Bytes &bytes) const
    {
        std::ofstream out(RegistryPath(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    std::optional<Bytes> ReadFile(const std::string &path) const
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            return std::nullopt;
        }
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    Bytes FileBytes() const { return ReadFile(RegistryPath()).value_or(Bytes{0xEE}); }

    STM_HANDLE Store(const GUID &id)
    {
        STM_HANDLE store = nullptr;
        EXPECT_EQ(m_Table->OpenStore(&id, nullptr, &store), STATUS_SUCCESS);
        return store;
    }
    STM_HANDLE Collection(STM_HANDLE store, const GUID &id, BOOLEAN isVolatile = FALSE)
    {
        STM_HANDLE collection = nullptr;
        EXPECT_EQ(m_Table->OpenCollection(store, isVolatile, &id, &collection), STATUS_SUCCESS);
        return collection;
    }
    STM_HANDLE Record(STM_HANDLE collection, const std::u16string &text, BOOLEAN isVolatile = FALSE)
    {
        UNICODE_STRING name = GenerationString(text);
        STM_HANDLE record = nullptr;
        EXPECT_EQ(m_Table->CreateRecord(collection, &name, isVolatile, &record, nullptr), STATUS_SUCCESS);
        return record;
    }
    NTSTATUS Write(STM_HANDLE record, const std::u16string &text, Bytes data)
    {
        UNICODE_STRING name = GenerationString(text);
        ValueBuffer value = {data.data(), static_cast<ULONG>(data.size()), 0, 0, 0};
        return m_Table->WriteValue(record, &name, &value);
    }
    NTSTATUS Read(STM_HANDLE record, const std::u16string &text, Bytes *data, ULONG capacity = 256)
    {
        UNICODE_STRING name = GenerationString(text);
        data->assign(capacity, 0);
        ValueBuffer value = {data->data(), capacity, 0, 0, 0};
        NTSTATUS status = m_Table->ReadValue(record, &name, &value);
        data->resize(std::min(capacity, value.ReturnedLength));
        return status;
    }
    std::vector<STM_HANDLE> Children(STM_HANDLE node)
    {
        std::vector<STM_HANDLE> children;
        STM_HANDLE enumeration = nullptr;
        EXPECT_EQ(m_Table->OpenEnumeration(node, 0, &enumeration), STATUS_SUCCESS);
        STM_HANDLE child = nullptr;
        while (m_Table->EnumerateNext(enumeration, &child) == STATUS_SUCCESS) {
            children.push_back(child);
        }
        EXPECT_EQ(m_Table->EnumerateNext(enumeration, &child), STATUS_NOT_FOUND);
        m_Table->CloseEnumeration(enumeration);
        return children;
    }

    qv::testing::PoolCounters m_Pool;
    qv::testing::TempRoot m_Root;
    const StmCallbacks *m_Table = GetRegistryInterface();
};

// ---- On-disk form ------------------------------------------------------------

TEST_F(RegistryTest, GoldenImageSkipsVolatileNodes)
{
    ASSERT_EQ(QvRegistryInitialize(), STATUS_SUCCESS);
    STM_HANDLE store = Store(kStoreA);
    STM_HANDLE c1 = Collection(store, kCollection1);
    Collection(store, kCollection2, TRUE); // volatile, between two written ones
    STM_HANDLE c3 = Collection(store, kCollection3);
    STM_HANDLE record = Record(c1, u"ab");
    ASSERT_EQ(Write(record, u"x", {0x01, 0x02, 0x03}), STATUS_SUCCESS);
    ASSERT_EQ(Write(record, u"e", {}), STATUS_SUCCESS);
    STM_HANDLE hidden = Record(c3, u"v", TRUE);
    ASSERT_EQ(Write(hidden, u"y", {0x09}), STATUS_SUCCESS);
    Record(c3, u"k");
    ASSERT_EQ(QvRegistryFlushStore(nullptr), STATUS_SUCCESS);

    const Bytes expected = {
        0x01, 0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x88, 0x77, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00, // store
        0x02, 0xC1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, // c1
        0x03, 0x04, 0x00, 'a', 0x00, 'b', 0x00,                                                               // "ab"
        0x04, 0x02, 0x00, 'x', 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03,                                // x
        0x04, 0x02, 0x00, 'e', 0x00, 0x00, 0x00, 0x00, 0x00,                                                  // e
        0x02, 0xC3, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, // c3
        0x03, 0x02, 0x00, 'k', 0x00,                                                                          // "k"
    };
    EXPECT_EQ(FileBytes(), expected);
    EXPECT_FALSE(std::filesystem::exists(RegistryPath() + ".tmp." + std::to_string(getpid())));

    // Loading the image gives the same image back.
    QvRegistryUninitialize();
    ASSERT_EQ(QvRegistryInitialize(), STATUS_SUCCESS);
    QvRegistryUninitialize();
    EXPECT_EQ(FileBytes(), expected);
}

struct LoadCase {
    const char *Name;
    std::optional<Bytes> Input; // none: no file
    Bytes Rewritten;            // the file after load and close
};

void PrintTo(const LoadCase &c, std::ostream *os) { *os << c.Name; }

const Bytes kX = {0x10, 0x20};

std::vector<LoadCase> LoadCases()
{
    const Bytes base = File().Store(kStoreA).Collection(kCollection1).Record(u"a").bytes;
    return {
        {"NoFile", std::nullopt, {}},
        {"EmptyFile", Bytes{}, {}},
        {"WholeTree", File().Store(kStoreA).Collection(kCollection1).Record(u"a").Value(u"x", kX).Store(kStoreB).bytes,
         File().Store(kStoreA).Collection(kCollection1).Record(u"a").Value(u"x", kX).Store(kStoreB).bytes},
        {"SameStoreTwiceMerges",
         File().Store(kStoreA).Collection(kCollection1).Store(kStoreB).Store(kStoreA).Collection(kCollection2).bytes,
         File().Store(kStoreA).Collection(kCollection1).Collection(kCollection2).Store(kStoreB).bytes},
        {"RepeatedRecordAndValueMerge",
         File{base}.Value(u"x", {1}).Record(u"a").Value(u"x", kX).Value(u"y", {}).bytes,
         File{base}.Value(u"x", kX).Value(u"y", {}).bytes},
        {"RecordStraightAfterStore", File().Store(kStoreA).Record(u"a").Store(kStoreB).bytes,
         File().Store(kStoreA).bytes},
        {"UnknownTopLevelByte", File().Store(kStoreA).Raw({0x07}).Store(kStoreB).bytes, File().Store(kStoreA).bytes},
        {"ValueStraightAfterCollection", File().Store(kStoreA).Collection(kCollection1).Value(u"x", kX).bytes,
         File().Store(kStoreA).Collection(kCollection1).bytes},
        {"StoreGuidCut", File().Store(kStoreA).Raw({0x01, 0x02, 0x03}).bytes, File().Store(kStoreA).bytes},
        {"CollectionGuidCut", File().Store(kStoreA).Raw({0x02, 0x01}).bytes, File().Store(kStoreA).bytes},
        {"RecordLengthCut", File().Store(kStoreA).Collection(kCollection1).Raw({0x03, 0x02}).bytes,
         File().Store(kStoreA).Collection(kCollection1).bytes},
        {"RecordNameCut", File().Store(kStoreA).Collection(kCollection1).Record(u"a", 4).bytes,
         File().Store(kStoreA).Collection(kCollection1).bytes},
        {"RecordNameTooLong", File().Store(kStoreA).Collection(kCollection1).Record(u"a", 0x8000).bytes,
         File().Store(kStoreA).Collection(kCollection1).bytes},
        {"ValueDataCut", File{base}.Value(u"x", kX, 3).bytes, base},
        {"ValueLengthCut", File{base}.Raw({0x04, 0x02, 0x00, 'x', 0x00, 0x01}).bytes, base},
        {"ValueDataLengthHuge", File{base}.Value(u"x", kX, 0xFFFFFFFF).bytes, base},
    };
}

class RegistryLoadTest : public RegistryTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(RegistryLoadTest, LoadsUpToTheFirstDamagedItem)
{
    const LoadCase &c = GetParam();
    if (c.Input) {
        WriteFile(*c.Input);
    }
    ASSERT_EQ(QvRegistryInitialize(), STATUS_SUCCESS);
    QvRegistryUninitialize();
    EXPECT_EQ(FileBytes(), c.Rewritten);
}

INSTANTIATE_TEST_SUITE_P(Files, RegistryLoadTest, ::testing::ValuesIn(LoadCases()),
                         [](const auto &param) { return std::string(param.param.Name); });

// A name the loader would end at is refused when it is created.
TEST_F(RegistryTest, NamesTheLoaderRefusesAreRefusedAtWriteTime)
{
    ASSERT_EQ(QvRegistryInitialize(), STATUS_SUCCESS);
    STM_HANDLE collection = Collection(Store(kStoreA), kCollection1);
    struct Case {
        ULONG Bytes;
        NTSTATUS Expected;
    };
    for (const Case &c : {Case{0x7FFE, STATUS_SUCCESS}, Case{0x8000, STATUS_NAME_TOO_LONG},
                          Case{0xFFFE, STATUS_NAME_TOO_LONG}, Case{0, STATUS_SUCCESS}}) {
        SCOPED_TRACE(c.Bytes);
        std::u16string text(c.Bytes / 2, u'n');
        UNICODE_STRING name = GenerationString(text);
        STM_HANDLE record = nullptr;
        EXPECT_EQ(m_Table->CreateRecord(collection, &name, FALSE, &record, nullptr), c.Expected);
        STM_HANDLE any = Record(collection, u"holder");
        UCHAR byte = 7;
        ValueBuffer value = {&byte, 1, 0, 0, 0};
        EXPECT_EQ(m_Table->WriteValue(any, &name, &value), c.Expected);
    }
    QvRegistryUninitialize();
    ASSERT_EQ(QvRegistryInitialize(), STATUS_SUCCESS);
    collection = Collection(Store(kStoreA), kCollection1);
    // Everything accepted came back, in order: the 0x7FFE-byte record, the
    // holder, the empty-named record; nothing refused was written.
    std::vector<STM_HANDLE> records = Children(collection);
    ASSERT_EQ(records.size(), 3u);
    Bytes data;
    EXPECT_EQ(Read(Record(collection, u"holder"), std::u16string(0x7FFE / 2, u'n'), &data), STATUS_SUCCESS);
    EXPECT_EQ(data, Bytes{7});
    EXPECT_EQ(Children(Record(collection, u"holder")).size(), 2u);
}

// ---- Operations --------------------------------------------------------------

TEST_F(RegistryTest, NotLoadedAndLifecycle)
{
    STM_HANDLE store = nullptr;
    EXPECT_EQ(m_Table->OpenStore(&kStoreA, nullptr, &store), STATUS_INVALID_HANDLE);
    EXPECT_EQ(QvRegistryFlushStore(nullptr), STATUS_INVALID_HANDLE);
    EXPECT_EQ(QvRegistryDeleteStore(&kStoreA), STATUS_INVALID_HANDLE);
    g_Printed.clear();
    QvRegistryDump(CapturePrint);
    EXPECT_EQ(g_Printed, "Registry is null\n");

    EXPECT_EQ(m_Table->MajorRevision, 2);
    EXPECT_EQ(m_Table->MinorRevision, 0);
    EXPECT_EQ(m_Table->EnumerateFirst, nullptr);

    ASSERT_EQ(QvRegistryInitialize(), STATUS_SUCCESS);
    EXPECT_TRUE(std::filesystem::exists(RegistryPath()));
    EXPECT_EQ(QvRegistryInitialize(), STATUS_SUCCESS);
    BOOLEAN created = FALSE;
    EXPECT_EQ(m_Table->OpenStore(&kStoreA, &created, &store), STATUS_SUCCESS);
    EXPECT_TRUE(created);
    STM_HANDLE again = nullptr;
    EXPECT_EQ(m_Table->OpenStore(&kStoreA, &created, &again), STATUS_SUCCESS);
    EXPECT_FALSE(created);
    EXPECT_EQ(again, store);
}

TEST_F(RegistryTest, RecordsAndValues)
{
    ASSERT_EQ(QvRegistryInitialize(), STATUS_SUCCESS);
    STM_HANDLE collection = Collection(Store(kStoreA), kCollection1);
    STM_HANDLE partition = nullptr;
    ASSERT_EQ(m_Table->OpenPartition(collection, 17, &partition), STATUS_SUCCESS);
    EXPECT_EQ(partition, collection);
    EXPECT_EQ(m_Table->ClosePartition(partition), STATUS_SUCCESS);

    UNICODE_STRING missing = RTL_CONSTANT_STRING(u"missing");
    STM_HANDLE record = nullptr;
    EXPECT_EQ(m_Table->OpenRecord(collection, &missing, &record), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(Children(collection).empty());

    UNICODE_STRING name = RTL_CONSTANT_STRING(u"Rec");
    BOOLEAN created = FALSE;
    ASSERT_EQ(m_Table->CreateRecord(collection, &name, FALSE, &record, &created), STATUS_SUCCESS);
    EXPECT_TRUE(created);
    STM_HANDLE same = nullptr;
    ASSERT_EQ(m_Table->CreateRecord(collection, &name, TRUE, &same, &created), STATUS_SUCCESS);
    EXPECT_FALSE(created);
    EXPECT_EQ(same, record);
    UNICODE_STRING otherCase = RTL_CONSTANT_STRING(u"rec");
    EXPECT_EQ(m_Table->OpenRecord(collection, &otherCase, &same), STATUS_OBJECT_NAME_NOT_FOUND);

    // Reads: empty value, short capacity, replacement, missing value.
    ASSERT_EQ(Write(record, u"empty", {}), STATUS_SUCCESS);
    ASSERT_EQ(Write(record, u"v", {1, 2, 3, 4}), STATUS_SUCCESS);
    UNICODE_STRING v = RTL_CONSTANT_STRING(u"v");
    UNICODE_STRING empty = RTL_CONSTANT_STRING(u"empty");
    ValueBuffer probe = {nullptr, 0, 99, 99, 0};
    EXPECT_EQ(m_Table->ReadValue(record, &empty, &probe), STATUS_SUCCESS);
    EXPECT_EQ(probe.ReturnedLength, 0u);
    EXPECT_EQ(probe.Status, STATUS_SUCCESS);
    EXPECT_EQ(m_Table->ReadValue(record, &v, &probe), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(probe.ReturnedLength, 4u);
    EXPECT_EQ(probe.Status, STATUS_BUFFER_TOO_SMALL);
    Bytes data;
    EXPECT_EQ(Read(record, u"v", &data, 3), STATUS_BUFFER_TOO_SMALL);
    ASSERT_EQ(Write(record, u"v", {9}), STATUS_SUCCESS);
    EXPECT_EQ(Read(record, u"v", &data), STATUS_SUCCESS);
    EXPECT_EQ(data, Bytes{9});
    EXPECT_EQ(Read(record, u"none", &data), STATUS_OBJECT_NAME_NOT_FOUND);

    EXPECT_EQ(m_Table->DeleteValue(record, &v), STATUS_SUCCESS);
    EXPECT_EQ(m_Table->DeleteValue(record, &v), STATUS_SUCCESS);
    EXPECT_EQ(Read(record, u"v", &data), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Children(record).size(), 1u);

    // Wrong kinds of handle are refused rather than building a tree the file
    // cannot hold.
    STM_HANDLE wrong = nullptr;
    EXPECT_EQ(m_Table->CreateRecord(record, &name, FALSE, &wrong, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Write(collection, u"v", {1}), STATUS_INVALID_PARAMETER);

    EXPECT_EQ(m_Table->DeleteRecord(record), STATUS_SUCCESS);
    EXPECT_TRUE(Children(collection).empty());
}

TEST_F(RegistryTest, EnumerationFollowsCreationOrderAndStaysAtTheEnd)
{
    ASSERT_EQ(QvRegistryInitialize(), STATUS_SUCCESS);
    STM_HANDLE collection = Collection(Store(kStoreA), kCollection1);
    std::vector<STM_HANDLE> made = {Record(collection, u"z"), Record(collection, u"a"), Record(collection, u"m")};
    STM_HANDLE enumeration = nullptr;
    ASSERT_EQ(m_Table->OpenEnumeration(collection, 0, &enumeration), STATUS_SUCCESS);
    STM_HANDLE node = nullptr;
    for (STM_HANDLE expected : made) {
        ASSERT_EQ(m_Table->EnumerateNext(enumeration, &node), STATUS_SUCCESS);
        EXPECT_EQ(node, expected);
    }
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(m_Table->EnumerateNext(enumeration, &node), STATUS_NOT_FOUND);
    }
    EXPECT_EQ(m_Table->CloseEnumeration(enumeration), STATUS_SUCCESS);
    // Deleting the first child hands its place to the next.
    EXPECT_EQ(m_Table->DeleteRecord(made[0]), STATUS_SUCCESS);
    EXPECT_EQ(Children(collection), (std::vector<STM_HANDLE>{made[1], made[2]}));
    EXPECT_EQ(m_Table->DeleteRecord(made[2]), STATUS_SUCCESS);
    EXPECT_EQ(Children(collection), (std::vector<STM_HANDLE>{made[1]}));
}

TEST_F(RegistryTest, ModuleDeletesAndReplaces)
{
    ASSERT_EQ(QvRegistryInitialize(), STATUS_SUCCESS);
    EXPECT_EQ(QvRegistryDeleteStore(&kStoreA), STATUS_SUCCESS); // no stores at all
    EXPECT_EQ(QvRegistryReplaceStore(&kStoreA, &kStoreB), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(QvRegistryDeleteCollectionsExcept(&kStoreA, 0, nullptr), STATUS_SUCCESS);

    STM_HANDLE a = Store(kStoreA);
    Record(Collection(a, kCollection1), u"old");
    STM_HANDLE b = Store(kStoreB);
    STM_HANDLE c1 = Collection(b, kCollection1);
    Record(c1, u"new");
    Collection(b, kCollection2);
    STM_HANDLE c3 = Collection(b, kCollection3);

    constexpr GUID kMissing = {0xDEAD, 0, 0, {0}};
    EXPECT_EQ(QvRegistryDeleteStore(&kMissing), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(QvRegistryDeleteCollectionsExcept(&kMissing, 0, nullptr), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(QvRegistryReplaceStore(&kStoreA, &kMissing), STATUS_OBJECT_NAME_NOT_FOUND);

    const GUID *keep[] = {&kCollection3, &kCollection1};
    EXPECT_EQ(QvRegistryDeleteCollectionsExcept(&kStoreB, 2, keep), STATUS_SUCCESS);
    EXPECT_EQ(Children(b), (std::vector<STM_HANDLE>{c1, c3}));

    // Equal GUIDs leave the store as it is.
    EXPECT_EQ(QvRegistryReplaceStore(&kStoreB, &kStoreB), STATUS_SUCCESS);
    EXPECT_EQ(QvRegistryReplaceStore(&kStoreA, &kStoreB), STATUS_SUCCESS);
    QvRegistryUninitialize();
    EXPECT_EQ(FileBytes(), File().Store(kStoreA).Collection(kCollection1).Record(u"new").Collection(kCollection3).bytes);

    ASSERT_EQ(QvRegistryInitialize(), STATUS_SUCCESS);
    EXPECT_EQ(QvRegistryDeleteCollectionsExcept(&kStoreA, 1, nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(Children(Store(kStoreA)).empty());
    EXPECT_EQ(QvRegistryDeleteStore(&kStoreA), STATUS_SUCCESS);
    QvRegistryUninitialize();
    EXPECT_EQ(FileBytes(), Bytes{});
}

TEST_F(RegistryTest, ReinitializeSelectsTheModeFile)
{
    ASSERT_EQ(QvRegistryInitialize(), STATUS_SUCCESS);
    Store(kStoreA);
    ASSERT_EQ(QvRegistryReinitialize(REGISTRY_MODE_TEST), STATUS_SUCCESS);
    EXPECT_EQ(FileBytes(), File().Store(kStoreA).bytes);
    Store(kStoreB);
    ASSERT_EQ(QvRegistryReinitialize(REGISTRY_MODE_DEFAULT), STATUS_SUCCESS);
    EXPECT_EQ(ReadFile(PathOf("TestRegistry.bin")), File().Store(kStoreB).bytes);

    qv::testing::TraceCapture trace;
    NTSTATUS km = QvRegistryReinitialize(REGISTRY_MODE_KM);
    STM_HANDLE store = nullptr;
    if (REGISTRY_ACCEPTS_KM_MODE) {
        EXPECT_EQ(km, STATUS_SUCCESS);
        EXPECT_TRUE(std::filesystem::exists(PathOf("Registry_km.bin")));
    } else {
        EXPECT_EQ(km, STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(m_Table->OpenStore(&kStoreA, nullptr, &store), STATUS_INVALID_HANDLE);
        EXPECT_FALSE(std::filesystem::exists(PathOf("Registry_km.bin")));
        EXPECT_TRUE(trace.Contains("Failed to re-initialize registry in mode 1"));
    }
    EXPECT_EQ(QvRegistryReinitialize(7), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(m_Table->OpenStore(&kStoreA, nullptr, &store), STATUS_INVALID_HANDLE);
    // The default file is used again after a default-mode load.
    ASSERT_EQ(QvRegistryReinitialize(REGISTRY_MODE_DEFAULT), STATUS_SUCCESS);
}

TEST_F(RegistryTest, DumpPrintsEveryNode)
{
    ASSERT_EQ(QvRegistryInitialize(), STATUS_SUCCESS);
    STM_HANDLE collection = Collection(Store(kStoreA), kCollection1, TRUE);
    STM_HANDLE record = Record(collection, u"rec");
    ASSERT_EQ(Write(record, u"val", {0xAB, 0x01}), STATUS_SUCCESS);
    ASSERT_EQ(Write(record, u"\u00e9t\u00e9", {0x02}), STATUS_SUCCESS);
    g_Printed.clear();
    QvRegistryDump(CapturePrint);
    EXPECT_EQ(g_Printed,
              "Registry\n" + std::string(92, '-') +
                  "\n"
                  "|     (Store) GUID: {0x11223344, 0x5566, 0x7788, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00}\n"
                  "|          (Collection) GUID: {0x000000C1, 0x0000, 0x0000, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, "
                  "0x00, 0x01} Volatile: 1\n"
                  "|               (Record) IndexName: rec Volatile: 0\n"
                  "|                    (Attribute) AttributeName: val Length: 2 Data: AB01\n"
                  "|                    (Attribute) AttributeName Length: 1 Data: 02\n");
}

// ---- Handles of deleted nodes ---------------------------------------------------

// A deleted record leaves the tree at once and stays usable through every
// handle still open on it; its last close frees it.
TEST_F(RegistryTest, DeletedRecordStaysUsableThroughOpenHandlesUntilTheLastClose)
{
    ASSERT_EQ(QvRegistryInitialize(), STATUS_SUCCESS);
    STM_HANDLE collection = Collection(Store(kStoreA), kCollection1);
    ASSERT_EQ(m_Table->CloseRecord(Record(collection, u"keep")), STATUS_SUCCESS);
    const LONG64 before = m_Pool.Objects(QV_TAG_REGISTRY);
    STM_HANDLE first = Record(collection, u"gone");
    ASSERT_EQ(Write(first, u"v", {1, 2, 3}), STATUS_SUCCESS);
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"gone");
    STM_HANDLE second = nullptr;
    ASSERT_EQ(m_Table->OpenRecord(collection, &name, &second), STATUS_SUCCESS);
    ASSERT_EQ(second, first);

    ASSERT_EQ(m_Table->DeleteRecord(first), STATUS_SUCCESS);
    EXPECT_EQ(m_Table->DeleteRecord(second), STATUS_SUCCESS);
    Bytes data;
    EXPECT_EQ(Read(second, u"v", &data), STATUS_SUCCESS);
    EXPECT_EQ(data, (Bytes{1, 2, 3}));
    EXPECT_EQ(Write(second, u"w", {4}), STATUS_SUCCESS);
    EXPECT_EQ(Read(first, u"w", &data), STATUS_SUCCESS);
    EXPECT_EQ(data, Bytes{4});
    EXPECT_EQ(Children(second).size(), 2u);
    UNICODE_STRING w = RTL_CONSTANT_STRING(u"w");
    EXPECT_EQ(m_Table->DeleteValue(first, &w), STATUS_SUCCESS);
    EXPECT_EQ(Children(second).size(), 1u);

    // Out of the tree and the file; the name makes a new record.
    STM_HANDLE none = nullptr;
    EXPECT_EQ(m_Table->OpenRecord(collection, &name, &none), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Children(collection).size(), 1u);
    ASSERT_EQ(QvRegistryFlushStore(nullptr), STATUS_SUCCESS);
    EXPECT_EQ(FileBytes(), File().Store(kStoreA).Collection(kCollection1).Record(u"keep").bytes);
    BOOLEAN created = FALSE;
    STM_HANDLE fresh = nullptr;
    ASSERT_EQ(m_Table->CreateRecord(collection, &name, FALSE, &fresh, &created), STATUS_SUCCESS);
    EXPECT_TRUE(created);
    EXPECT_NE(fresh, first);
    EXPECT_EQ(Read(fresh, u"v", &data), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(m_Table->DeleteRecord(fresh), STATUS_SUCCESS);
    EXPECT_EQ(m_Table->CloseRecord(fresh), STATUS_SUCCESS);

    EXPECT_EQ(m_Table->CloseRecord(first), STATUS_SUCCESS);
    EXPECT_EQ(Read(second, u"v", &data), STATUS_SUCCESS);
    EXPECT_EQ(m_Table->CloseRecord(second), STATUS_SUCCESS);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_REGISTRY), before);
}

// Deleting a collection or a store takes everything under it out of the tree;
// held handles of it and of its records stay safe to use and to close.
TEST_F(RegistryTest, StoreAndCollectionDeletedUnderHeldHandles)
{
    ASSERT_EQ(QvRegistryInitialize(), STATUS_SUCCESS);
    const LONG64 before = m_Pool.Objects(QV_TAG_REGISTRY);
    STM_HANDLE store = Store(kStoreA);
    STM_HANDLE c1 = Collection(store, kCollection1);
    STM_HANDLE c2 = Collection(store, kCollection2);
    STM_HANDLE held = Record(c1, u"held");
    ASSERT_EQ(Write(held, u"v", {7}), STATUS_SUCCESS);
    ASSERT_EQ(m_Table->CloseRecord(Record(c1, u"loose")), STATUS_SUCCESS);
    ASSERT_EQ(m_Table->CloseRecord(Record(c2, u"other")), STATUS_SUCCESS);

    const GUID *keep[] = {&kCollection2};
    ASSERT_EQ(QvRegistryDeleteCollectionsExcept(&kStoreA, 1, keep), STATUS_SUCCESS);
    Bytes data;
    EXPECT_EQ(Read(held, u"v", &data), STATUS_SUCCESS);
    EXPECT_EQ(data, Bytes{7});
    UNICODE_STRING loose = RTL_CONSTANT_STRING(u"loose");
    STM_HANDLE refused = nullptr;
    EXPECT_EQ(m_Table->CreateRecord(c1, &loose, FALSE, &refused, nullptr), STATUS_KEY_DELETED);
    EXPECT_EQ(m_Table->OpenRecord(c1, &loose, &refused), STATUS_KEY_DELETED);
    EXPECT_EQ(refused, nullptr);
    EXPECT_TRUE(Children(c1).empty());
    EXPECT_EQ(m_Table->DeleteCollection(c1), STATUS_SUCCESS);
    EXPECT_EQ(Children(store), (std::vector<STM_HANDLE>{c2}));
    EXPECT_EQ(m_Table->CloseCollection(c2), STATUS_SUCCESS); // the handle the enumeration gave

    ASSERT_EQ(m_Table->DeleteStore(store), STATUS_SUCCESS);
    EXPECT_EQ(m_Table->DeleteStore(store), STATUS_SUCCESS);
    STM_HANDLE again = nullptr;
    EXPECT_EQ(m_Table->OpenCollection(store, FALSE, &kCollection2, &again), STATUS_KEY_DELETED);
    EXPECT_EQ(m_Table->CreateRecord(c2, &loose, FALSE, &refused, nullptr), STATUS_KEY_DELETED);
    EXPECT_EQ(m_Table->DeleteCollection(c2), STATUS_SUCCESS);
    EXPECT_EQ(Write(held, u"v", {8}), STATUS_SUCCESS);
    ASSERT_EQ(QvRegistryFlushStore(nullptr), STATUS_SUCCESS);
    EXPECT_EQ(FileBytes(), Bytes{});

    // The GUID makes a new store.
    BOOLEAN created = FALSE;
    STM_HANDLE fresh = nullptr;
    ASSERT_EQ(m_Table->OpenStore(&kStoreA, &created, &fresh), STATUS_SUCCESS);
    EXPECT_TRUE(created);
    EXPECT_NE(fresh, store);
    EXPECT_EQ(m_Table->CloseStore(fresh), STATUS_SUCCESS);
    ASSERT_EQ(QvRegistryDeleteStore(&kStoreA), STATUS_SUCCESS);

    EXPECT_EQ(m_Table->CloseRecord(held), STATUS_SUCCESS);
    EXPECT_EQ(m_Table->CloseCollection(c1), STATUS_SUCCESS);
    EXPECT_EQ(m_Table->CloseCollection(c2), STATUS_SUCCESS);
    EXPECT_EQ(m_Table->CloseStore(store), STATUS_SUCCESS);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_REGISTRY), before);
}

// An enumeration standing on a child that is deleted goes on with the next
// child; one over a deleted collection ends.
TEST_F(RegistryTest, EnumerationGoesOnPastDeletedChildren)
{
    ASSERT_EQ(QvRegistryInitialize(), STATUS_SUCCESS);
    STM_HANDLE store = Store(kStoreA);
    const LONG64 before = m_Pool.Objects(QV_TAG_REGISTRY);
    STM_HANDLE collection = Collection(store, kCollection1);
    std::vector<STM_HANDLE> made;
    for (const char16_t *text : {u"a", u"b", u"c", u"d"}) {
        made.push_back(Record(collection, text));
        ASSERT_EQ(m_Table->CloseRecord(made.back()), STATUS_SUCCESS);
    }
    STM_HANDLE enumeration = nullptr;
    ASSERT_EQ(m_Table->OpenEnumeration(collection, 0, &enumeration), STATUS_SUCCESS);
    STM_HANDLE node = nullptr;
    ASSERT_EQ(m_Table->EnumerateNext(enumeration, &node), STATUS_SUCCESS);
    ASSERT_EQ(node, made[0]);
    ASSERT_EQ(m_Table->DeleteRecord(node), STATUS_SUCCESS);
    ASSERT_EQ(m_Table->CloseRecord(node), STATUS_SUCCESS); // freed here
    ASSERT_EQ(m_Table->EnumerateNext(enumeration, &node), STATUS_SUCCESS);
    EXPECT_EQ(node, made[1]);
    ASSERT_EQ(m_Table->DeleteRecord(made[2]), STATUS_SUCCESS); // the one after the position
    ASSERT_EQ(m_Table->DeleteRecord(made[1]), STATUS_SUCCESS); // the position itself, still held
    ASSERT_EQ(m_Table->EnumerateNext(enumeration, &node), STATUS_SUCCESS);
    EXPECT_EQ(node, made[3]);
    EXPECT_EQ(m_Table->EnumerateNext(enumeration, &node), STATUS_NOT_FOUND);
    EXPECT_EQ(m_Table->CloseRecord(made[1]), STATUS_SUCCESS);
    EXPECT_EQ(m_Table->CloseRecord(made[3]), STATUS_SUCCESS);
    EXPECT_EQ(m_Table->CloseEnumeration(enumeration), STATUS_SUCCESS);

    ASSERT_EQ(m_Table->OpenEnumeration(collection, 0, &enumeration), STATUS_SUCCESS);
    ASSERT_EQ(m_Table->EnumerateNext(enumeration, &node), STATUS_SUCCESS);
    EXPECT_EQ(node, made[3]);
    ASSERT_EQ(m_Table->CloseRecord(node), STATUS_SUCCESS);
    ASSERT_EQ(m_Table->DeleteCollection(collection), STATUS_SUCCESS);
    ASSERT_EQ(m_Table->CloseCollection(collection), STATUS_SUCCESS); // the enumeration keeps it
    EXPECT_EQ(m_Table->EnumerateNext(enumeration, &node), STATUS_NOT_FOUND);
    EXPECT_EQ(m_Table->CloseEnumeration(enumeration), STATUS_SUCCESS);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_REGISTRY), before);
}

// Closing the registry frees deleted nodes that are still held; an
// enumeration context is its owner's to close, also afterwards.
TEST_F(RegistryTest, CloseFreesDeletedNodesStillHeld)
{
    ASSERT_EQ(QvRegistryInitialize(), STATUS_SUCCESS);
    STM_HANDLE store = Store(kStoreA);
    STM_HANDLE collection = Collection(store, kCollection1);
    ASSERT_EQ(Write(Record(collection, u"r"), u"v", {1}), STATUS_SUCCESS);
    STM_HANDLE enumeration = nullptr;
    ASSERT_EQ(m_Table->OpenEnumeration(collection, 0, &enumeration), STATUS_SUCCESS);
    ASSERT_EQ(m_Table->DeleteStore(store), STATUS_SUCCESS);
    QvRegistryUninitialize();
    EXPECT_EQ(m_Pool.Objects(QV_TAG_REGISTRY), 1);
    STM_HANDLE node = nullptr;
    EXPECT_EQ(m_Table->EnumerateNext(enumeration, &node), STATUS_NOT_FOUND);
    EXPECT_EQ(m_Table->CloseEnumeration(enumeration), STATUS_SUCCESS);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_REGISTRY), 0);
}

// ---- Durability --------------------------------------------------------------

TEST_F(RegistryTest, FlushWithoutChangesWritesNothing)
{
    ASSERT_EQ(QvRegistryInitialize(), STATUS_SUCCESS);
    Store(kStoreA);
    ASSERT_EQ(QvRegistryFlushStore(nullptr), STATUS_SUCCESS);
    struct stat before {};
    ASSERT_EQ(stat(RegistryPath().c_str(), &before), 0);
    usleep(20000);
    Store(kStoreA); // found, not created
    EXPECT_EQ(m_Table->CloseStore(Store(kStoreA)), STATUS_SUCCESS);
    EXPECT_EQ(QvRegistryFlushStore(nullptr), STATUS_SUCCESS);
    struct stat after {};
    ASSERT_EQ(stat(RegistryPath().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

// Every attempt failing keeps the last good file and reports the failure; the
// tree stays dirty and is written by the next flush that can.
TEST_F(RegistryTest, FailedFlushKeepsTheLastGoodFile)
{
    ASSERT_EQ(QvRegistryInitialize(), STATUS_SUCCESS);
    STM_HANDLE store = Store(kStoreA);
    ASSERT_EQ(QvRegistryFlushStore(nullptr), STATUS_SUCCESS);
    const Bytes good = FileBytes();

    Collection(store, kCollection1);
    const std::string temporary = RegistryPath() + ".tmp." + std::to_string(getpid());
    std::filesystem::create_directory(temporary); // the temporary file cannot be opened
    qv::testing::TraceCapture trace;
    NTSTATUS status = m_Table->CloseStore(store);
    EXPECT_FALSE(NT_SUCCESS(status));
    EXPECT_TRUE(trace.Contains("Failed flush store"));
    EXPECT_EQ(FileBytes(), good);

    std::filesystem::remove(temporary);
    EXPECT_EQ(QvRegistryFlushStore(nullptr), STATUS_SUCCESS); // no new change needed
    EXPECT_EQ(FileBytes(), File().Store(kStoreA).Collection(kCollection1).bytes);
}

// A file read in pieces is read whole; a file that yields less than its size
// fails the load and is left as it is.
TEST_F(RegistryTest, ShortReadFailsTheLoad)
{
    const Bytes content =
        File().Store(kStoreA).Collection(kCollection1).Record(u"a").Value(u"x", kX).Store(kStoreB).bytes;
    WriteFile(content);
    g_ReadChunk = 3;
    g_ReadLimit = SIZE_MAX;
    g_ReadDone = 0;
    g_ReadArmed = true;
    ASSERT_EQ(QvRegistryInitialize(), STATUS_SUCCESS);
    g_ReadArmed = false;
    QvRegistryUninitialize();
    EXPECT_EQ(FileBytes(), content);

    g_ReadChunk = SIZE_MAX;
    g_ReadLimit = 20; // ends inside the collection item
    g_ReadDone = 0;
    g_ReadArmed = true;
    EXPECT_EQ(QvRegistryInitialize(), STATUS_END_OF_FILE);
    g_ReadArmed = false;
    STM_HANDLE store = nullptr;
    EXPECT_EQ(m_Table->OpenStore(&kStoreA, nullptr, &store), STATUS_INVALID_HANDLE);
    QvRegistryUninitialize();
    EXPECT_EQ(FileBytes(), content);
    ASSERT_EQ(QvRegistryInitialize(), STATUS_SUCCESS);
    QvRegistryUninitialize();
    EXPECT_EQ(FileBytes(), content);
}

// ---- System tags -------------------------------------------------------------

NTSTATUS CollectTag(ULONG64 tag, PVOID context)
{
    static_cast<std::vector<ULONG64> *>(context)->push_back(tag);
    return STATUS_SUCCESS;
}

TEST_F(RegistryTest, SystemTagsWithoutTheRecord)
{
    ASSERT_EQ(QvRegistryInitialize(), STATUS_SUCCESS);
    qv::testing::TraceCapture trace;
    ULONG64 tag = 3;
    EXPECT_FALSE(IsSystemTagSet(&tag));
    EXPECT_TRUE(trace.Contains("Could not enumerate system tags"));
    EXPECT_EQ(FileBytes(),
              File().Store(REGISTRY_PERSISTENT_STORE_ID).Collection(REGISTRY_SYSTEM_TAG_COLLECTION_ID).bytes);
}

TEST_F(RegistryTest, SystemTagsFromTheBitmapAndTheList)
{
    ASSERT_EQ(QvRegistryInitialize(), STATUS_SUCCESS);
    STM_HANDLE record =
        Record(Collection(Store(REGISTRY_PERSISTENT_STORE_ID), REGISTRY_SYSTEM_TAG_COLLECTION_ID), u"00:00:00:00");
    const std::u16string bitmapName = u"{f8e11898-7dc7-4025-abc3-b930753f2911}";
    const std::u16string listName = u"{c68df783-ec90-43ab-b6b3-03001700cc2b}";
    Bytes bitmap(64, 0);
    bitmap[0] = 0x81;  // 0 and 7
    bitmap[63] = 0x40; // 510
    ASSERT_EQ(Write(record, bitmapName, bitmap), STATUS_SUCCESS);
    Bytes list = {0x00, 0x04, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x01, 0x02};
    ASSERT_EQ(Write(record, listName, list), STATUS_SUCCESS);

    std::vector<ULONG64> tags;
    EXPECT_EQ(EnumerateSystemTags(CollectTag, &tags), STATUS_SUCCESS);
    EXPECT_EQ(tags, (std::vector<ULONG64>{0, 7, 510, 1024, 0x7FFFFFFFFFFFFFFFull}));
    for (ULONG64 tag : {0ull, 510ull, 1024ull}) {
        EXPECT_TRUE(IsSystemTagSet(&tag)) << tag;
    }
    ULONG64 unset = 8;
    EXPECT_FALSE(IsSystemTagSet(&unset));

    ASSERT_EQ(Write(record, bitmapName, {}), STATUS_SUCCESS); // empty bitmap: only the list
    tags.clear();
    EXPECT_EQ(EnumerateSystemTags(CollectTag, &tags), STATUS_SUCCESS);
    EXPECT_EQ(tags, (std::vector<ULONG64>{1024, 0x7FFFFFFFFFFFFFFFull}));

    ASSERT_EQ(Write(record, bitmapName, Bytes(63, 0xFF)), STATUS_SUCCESS);
    EXPECT_EQ(EnumerateSystemTags(CollectTag, &tags), STATUS_INTERNAL_ERROR);
    ASSERT_EQ(Write(record, bitmapName, Bytes(65, 0xFF)), STATUS_SUCCESS);
    EXPECT_EQ(EnumerateSystemTags(CollectTag, &tags), STATUS_BUFFER_TOO_SMALL);
}

// ---- Concurrency ---------------------------------------------------------------

TEST_F(RegistryTest, ConcurrentOperationsKeepTheTreeWhole)
{
    ASSERT_EQ(QvRegistryInitialize(), STATUS_SUCCESS);
    STM_HANDLE collection = Collection(Store(kStoreA), kCollection1);
    STM_HANDLE shared = Record(collection, u"shared");
    constexpr int kThreads = 6;
    constexpr int kRounds = 300;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            const StmCallbacks *table = GetRegistryInterface();
            for (int i = 0; i < kRounds; i++) {
                std::u16string text = u"t" + std::u16string(1, static_cast<char16_t>(u'0' + t));
                UNICODE_STRING name = GenerationString(text);
                STM_HANDLE record = nullptr;
                BOOLEAN created = FALSE;
                if (table->CreateRecord(collection, &name, FALSE, &record, &created) != STATUS_SUCCESS || !created) {
                    failures++;
                    continue;
                }
                Bytes mine(8 + i % 32, static_cast<UCHAR>(t));
                ValueBuffer value = {mine.data(), static_cast<ULONG>(mine.size()), 0, 0, 0};
                UNICODE_STRING valueName = RTL_CONSTANT_STRING(u"v");
                table->WriteValue(record, &valueName, &value);
                table->WriteValue(shared, &name, &value);
                // The shared record's value of another thread is whole.
                std::u16string otherText = u"t" + std::u16string(1, static_cast<char16_t>(u'0' + (t + 1) % kThreads));
                UNICODE_STRING other = GenerationString(otherText);
                Bytes seen(64, 0xEE);
                ValueBuffer read = {seen.data(), 64, 0, 0, 0};
                if (table->ReadValue(shared, &other, &read) == STATUS_SUCCESS) {
                    for (ULONG b = 0; b < read.ReturnedLength; b++) {
                        failures += seen[b] != seen[0];
                    }
                }
                if (i % 25 == 0 && !NT_SUCCESS(table->CloseRecord(record))) {
                    failures++;
                }
                if (table->DeleteRecord(record) != STATUS_SUCCESS) {
                    failures++;
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(Children(collection), std::vector<STM_HANDLE>{shared});
    EXPECT_EQ(Children(shared).size(), static_cast<size_t>(kThreads));
    QvRegistryUninitialize();
    ASSERT_EQ(QvRegistryInitialize(), STATUS_SUCCESS);
    collection = Collection(Store(kStoreA), kCollection1);
    ASSERT_EQ(Children(collection).size(), 1u);
    EXPECT_EQ(Children(Children(collection)[0]).size(), static_cast<size_t>(kThreads));
}

// ---- Crash safety ---------------------------------------------------------------

// A child rewrites the registry in a loop and is killed at a random point;
// each reload holds the last generation it reported or the one after, whole.
TEST_F(RegistryTest, KilledWriterLeavesTheOldOrTheNewTree)
{
    ASSERT_EQ(QvRegistryInitialize(), STATUS_SUCCESS);
    ASSERT_EQ(qv::testing::WriteRegistryGeneration(0), STATUS_SUCCESS);
    QvRegistryUninitialize();

    std::mt19937 random(12345);
    long committed = 0;
    int torn = 0;
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; round++) {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string root = m_Root.Path().string();
        std::string first = std::to_string(committed + 1);
        char *argv[] = {const_cast<char *>(QV_REGISTRY_CRASH_CHILD), root.data(), first.data(), nullptr};
        pid_t child = -1;
        ASSERT_EQ(posix_spawn(&child, QV_REGISTRY_CRASH_CHILD, &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        // The kill is timed from the end of the child's load, so a slow start
        // (under a sanitizer) does not use up the window.
        std::string reported;
        char c = 0;
        while (reported.size() < 6 && ::read(out[0], &c, 1) == 1) {
            reported += c;
        }
        ASSERT_EQ(reported, "ready\n");
        reported.clear();
        // A flush with its two syncs takes some milliseconds here; the kill lands
        // anywhere over a few of them.
        usleep(std::uniform_int_distribution<int>(0, 50000)(random));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own: " << status;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(out[0], buffer, sizeof(buffer))) > 0) {
            reported.append(buffer, static_cast<size_t>(n));
        }
        close(out[0]);
        long lastReported = committed;
        size_t end = reported.rfind('\n');
        if (end != std::string::npos) {
            size_t start = reported.rfind('\n', end - 1);
            lastReported = std::stol(reported.substr(start == std::string::npos ? 0 : start + 1));
        }

        ASSERT_GT(std::filesystem::file_size(RegistryPath()), 0u) << "round " << round;
        ASSERT_EQ(QvRegistryInitialize(), STATUS_SUCCESS);
        long found = qv::testing::ReadRegistryGeneration();
        QvRegistryUninitialize();
        ASSERT_TRUE(found == lastReported || found == lastReported + 1)
            << "round " << round << ": found " << found << ", last reported " << lastReported;
        torn += found != committed;
        committed = found;
    }
    // Most rounds got at least one flush through before the kill.
    EXPECT_GT(torn, kRounds / 10);
    // What the killed writers left of their temporary files goes at the next flush.
    ASSERT_EQ(QvRegistryInitialize(), STATUS_SUCCESS);
    ASSERT_EQ(qv::testing::WriteRegistryGeneration(committed + 1), STATUS_SUCCESS);
    ASSERT_EQ(QvRegistryFlushStore(nullptr), STATUS_SUCCESS);
    QvRegistryUninitialize();
    for (const auto &entry : std::filesystem::directory_iterator(m_Root.Path() / "opt")) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos)
            << "a temporary file was left: " << entry.path();
    }
}

// Two processes that loaded the same file change it: each keeps the other's
// changes of other keys (values changed, added and deleted, records added and
// deleted), a key both changed keeps the last flush's value, and the second
// writer sees the first's changes after its flush.
TEST_F(RegistryTest, AWriterKeepsWhatAnotherWriterChangedMeanwhile)
{
    ASSERT_EQ(QvRegistryInitialize(), STATUS_SUCCESS);
    STM_HANDLE store = Store(kStoreA);
    STM_HANDLE collection = Collection(store, kCollection1);
    STM_HANDLE record = Record(collection, u"shared");
    for (const char16_t *name : {u"theirs", u"gone", u"mine", u"both"}) {
        ASSERT_EQ(Write(record, name, {1}), STATUS_SUCCESS);
    }
    STM_HANDLE doomed = Record(collection, u"doomed");
    ASSERT_EQ(Write(doomed, u"v", {1}), STATUS_SUCCESS);
    ASSERT_EQ(QvRegistryFlushStore(nullptr), STATUS_SUCCESS);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The other writer: its own changes only, then it flushes and ends.
        bool ok = Write(record, u"theirs", {2}) == STATUS_SUCCESS && Write(record, u"both", {2}) == STATUS_SUCCESS;
        const std::u16string goneText = u"gone";
        UNICODE_STRING gone = GenerationString(goneText);
        ok = ok && m_Table->DeleteValue(record, &gone) == STATUS_SUCCESS;
        STM_HANDLE added = Record(collection, u"added");
        ok = ok && Write(added, u"v", {7}) == STATUS_SUCCESS && m_Table->DeleteRecord(doomed) == STATUS_SUCCESS;
        ok = ok && Collection(Store(kStoreB), kCollection2) != nullptr;
        ok = ok && QvRegistryFlushStore(nullptr) == STATUS_SUCCESS;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    ASSERT_EQ(Write(record, u"mine", {3}), STATUS_SUCCESS);
    ASSERT_EQ(Write(record, u"both", {3}), STATUS_SUCCESS);
    STM_HANDLE own = Record(collection, u"own");
    ASSERT_EQ(Write(own, u"v", {9}), STATUS_SUCCESS);
    ASSERT_EQ(QvRegistryFlushStore(nullptr), STATUS_SUCCESS);
    auto check = [&](STM_HANDLE shared, STM_HANDLE parent) {
        Bytes data;
        EXPECT_EQ(Read(shared, u"theirs", &data), STATUS_SUCCESS);
        EXPECT_EQ(data, Bytes{2});
        EXPECT_EQ(Read(shared, u"gone", &data), STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(Read(shared, u"mine", &data), STATUS_SUCCESS);
        EXPECT_EQ(data, Bytes{3});
        EXPECT_EQ(Read(shared, u"both", &data), STATUS_SUCCESS);
        EXPECT_EQ(data, Bytes{3});
        std::vector<STM_HANDLE> expected;
        for (const std::u16string text : {u"shared", u"own", u"added"}) {
            UNICODE_STRING name = GenerationString(text);
            STM_HANDLE found = nullptr;
            EXPECT_EQ(m_Table->OpenRecord(parent, &name, &found), STATUS_SUCCESS);
            expected.push_back(found);
        }
        const std::vector<STM_HANDLE> records = Children(parent);
        EXPECT_EQ(records, expected);
        for (STM_HANDLE handle : expected) {
            m_Table->CloseRecord(handle);
        }
        for (STM_HANDLE handle : records) {
            m_Table->CloseRecord(handle);
        }
        const std::u16string doomedText = u"doomed";
        UNICODE_STRING gone = GenerationString(doomedText);
        STM_HANDLE missing = nullptr;
        EXPECT_EQ(m_Table->OpenRecord(parent, &gone, &missing), STATUS_OBJECT_NAME_NOT_FOUND);
    };
    check(record, collection); // in this process's tree after its flush
    m_Table->CloseRecord(record);
    m_Table->CloseRecord(doomed);
    m_Table->CloseRecord(own);
    m_Table->CloseCollection(collection);
    m_Table->CloseStore(store);
    ASSERT_EQ(QvRegistryReinitialize(REGISTRY_MODE_DEFAULT), STATUS_SUCCESS);
    store = Store(kStoreA);
    collection = Collection(store, kCollection1);
    const std::u16string sharedText = u"shared";
    UNICODE_STRING shared = GenerationString(sharedText);
    ASSERT_EQ(m_Table->OpenRecord(collection, &shared, &record), STATUS_SUCCESS);
    check(record, collection); // and in the file
    BOOLEAN created = TRUE;
    STM_HANDLE other = nullptr;
    ASSERT_EQ(m_Table->OpenStore(&kStoreB, &created, &other), STATUS_SUCCESS);
    EXPECT_FALSE(created);
    m_Table->CloseStore(other);
    m_Table->CloseRecord(record);
    m_Table->CloseCollection(collection);
    m_Table->CloseStore(store);
}

// The sensor and sarnelctl may flush at the same moment: two writer
// processes, each flushing its own generations into a store of its own, never
// leave a file in which either store holds anything but one whole
// generation, neither flush fails, and neither loses the other's: the file
// ends with the last generation of both.
TEST_F(RegistryTest, TwoWriterProcessesNeverTearTheFile)
{
    ASSERT_EQ(QvRegistryInitialize(), STATUS_SUCCESS);
    ASSERT_EQ(qv::testing::WriteRegistryGeneration(0), STATUS_SUCCESS);
    ASSERT_EQ(qv::testing::WriteRegistryGeneration(0, qv::testing::kSecondGenerationStore), STATUS_SUCCESS);
    QvRegistryUninitialize();

    constexpr long kFlushes = 300;
    const std::string root = m_Root.Path().string();
    const std::string count = std::to_string(kFlushes);
    const long firsts[] = {1, 1000001};
    std::vector<pid_t> children;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    for (long first : firsts) {
        std::string firstText = std::to_string(first);
        char second[] = "second";
        char *argv[] = {
            const_cast<char *>(QV_REGISTRY_CRASH_CHILD), const_cast<char *>(root.c_str()),      firstText.data(),
            const_cast<char *>(count.c_str()),           first == firsts[1] ? second : nullptr, nullptr};
        pid_t child = -1;
        ASSERT_EQ(posix_spawn(&child, QV_REGISTRY_CRASH_CHILD, &actions, nullptr, argv, environ), 0);
        children.push_back(child);
    }
    posix_spawn_file_actions_destroy(&actions);

    // While they write, each snapshot of the file is one whole generation. The
    // snapshot is read through the test-mode file, so that this process never
    // writes the writers' file itself.
    auto snapshot = [this]() {
        const std::optional<Bytes> bytes = ReadFile(RegistryPath());
        if (!bytes) {
            return std::pair{-2L, -2L};
        }
        std::ofstream(PathOf("TestRegistry.bin"), std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char *>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
        if (!NT_SUCCESS(QvRegistryReinitialize(REGISTRY_MODE_TEST))) {
            return std::pair{-3L, -3L};
        }
        const std::pair found{qv::testing::ReadRegistryGeneration(),
                              qv::testing::ReadRegistryGeneration(qv::testing::kSecondGenerationStore)};
        QvRegistryUninitialize();
        return found;
    };
    int snapshots = 0;
    std::vector<int> statuses(children.size(), -1);
    for (size_t running = children.size(); running != 0;) {
        const auto found = snapshot();
        ASSERT_GE(found.first, 0) << "snapshot " << snapshots;
        ASSERT_GE(found.second, 0) << "snapshot " << snapshots;
        ++snapshots;
        running = 0;
        for (size_t i = 0; i < children.size(); i++) {
            if (statuses[i] == -1) {
                int status = 0;
                if (waitpid(children[i], &status, WNOHANG) == children[i]) {
                    statuses[i] = status;
                } else {
                    ++running;
                }
            }
        }
    }
    for (int status : statuses) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed: " << status;
    }
    // The file ends with the last flush of both.
    const auto last = snapshot();
    EXPECT_EQ(last.first, firsts[0] + kFlushes - 1);
    EXPECT_EQ(last.second, firsts[1] + kFlushes - 1);
    ASSERT_EQ(QvRegistryReinitialize(REGISTRY_MODE_DEFAULT), STATUS_SUCCESS);
    QvRegistryUninitialize();
    for (const auto &entry : std::filesystem::directory_iterator(m_Root.Path() / "opt")) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos)
            << "a temporary file was left: " << entry.path();
    }
}

} // namespace
