// The stored migration request and the start-time application, on a real
// settings store and registry in a temporary product root.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "runtime/tables/checksums.h"
#include "runtime/testing/temp_root.h"
#include "sensor/migration/host_migration_request.h"
#include "sensor/migration/host_migration_system_tags.h"
#include "sensor/stores/registry_store.h"
#include "sensor/stores/settings_store.h"

namespace fs = std::filesystem;

namespace {

CloudId Id(UCHAR fill)
{
    CloudId id{};
    id.fill(fill);
    return id;
}

std::vector<UCHAR> Read(const UNICODE_STRING &key)
{
    std::vector<UCHAR> value(SIMPLE_STORE_MAX_DATA);
    ULONG length = static_cast<ULONG>(value.size());
    if (!NT_SUCCESS(SimpleStoreRead(&key, value.data(), &length))) {
        return {};
    }
    value.resize(length);
    return value;
}

bool Exists(const UNICODE_STRING &key)
{
    UCHAR probe[SIMPLE_STORE_MAX_DATA];
    ULONG length = sizeof(probe);
    return SimpleStoreRead(&key, probe, &length) != STATUS_NOT_FOUND;
}

void Write(const UNICODE_STRING &key, const std::vector<UCHAR> &value)
{
    ASSERT_EQ(SimpleStoreWrite(&key, value.data(), static_cast<ULONG>(value.size())), STATUS_SUCCESS);
}

struct RequestRef {
    HostMigrationRequest *Request = nullptr;
    ~RequestRef()
    {
        if (Request != nullptr) {
            Request->Release();
        }
    }
    HostMigrationRequest *operator->() const { return Request; }
};

NTSTATUS Make(const std::u16string &id, UCHAR customer, UCHAR agent, ULONG state, const CloudId *cloudRequest,
              RequestRef *out)
{
    const CloudId cu = Id(customer);
    const CloudId ag = Id(agent);
    return HostMigrationRequest::Create(id.data(), static_cast<ULONG>(id.size() * 2), cu.data(), 16, ag.data(), 16,
                                        state, cloudRequest != nullptr ? cloudRequest->data() : nullptr,
                                        cloudRequest != nullptr ? 16 : 0, &out->Request);
}

class MigrationStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(SimpleStoreInitialize(), STATUS_SUCCESS);
        ASSERT_EQ(QvRegistryInitialize(), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        QvRegistryUninitialize();
        SimpleStoreClose();
    }

    fs::path Root() const { return m_Root.Path() / "opt"; }

    void SaveRequest(const std::u16string &id, ULONG state, const CloudId *cloudRequest)
    {
        RequestRef request;
        ASSERT_EQ(Make(id, 0xC1, 0xA1, state, cloudRequest, &request), STATUS_SUCCESS);
        ASSERT_EQ(SaveHostMigrationRequest(*request.Request, false), STATUS_SUCCESS);
    }

    qv::testing::TempRoot m_Root;
};

// The reference chain, written from the stored format: seed, then each item
// as its u32 length and bytes, then the byte total.
ULONG ReferenceHash(const std::u16string &id, const CloudId &cu, const CloudId &ag, const CloudId *cr,
                    const NTSTATUS *result)
{
    std::vector<std::vector<UCHAR>> items;
    items.emplace_back(reinterpret_cast<const UCHAR *>(id.data()),
                       reinterpret_cast<const UCHAR *>(id.data()) + id.size() * 2);
    items.emplace_back(cu.begin(), cu.end());
    items.emplace_back(ag.begin(), ag.end());
    items.push_back(cr != nullptr ? std::vector<UCHAR>(cr->begin(), cr->end()) : std::vector<UCHAR>{});
    items.push_back(result != nullptr ? std::vector<UCHAR>(reinterpret_cast<const UCHAR *>(result),
                                                           reinterpret_cast<const UCHAR *>(result) + 4)
                                      : std::vector<UCHAR>{});
    ULONG crc = 0xDEADFA11;
    ULONG total = 0;
    for (const auto &item : items) {
        const ULONG length = static_cast<ULONG>(item.size());
        crc = RtlComputeCrc32(crc, &length, 4);
        crc = RtlComputeCrc32(crc, item.data(), length);
        total += 4 + length;
    }
    return RtlComputeCrc32(crc, &total, 4);
}

TEST_F(MigrationStoreTest, SavedRequestLoadsBackAndHashesAsStored)
{
    const CloudId cr = Id(0x77);
    for (const CloudId *cloudRequest : {&cr, static_cast<const CloudId *>(nullptr)}) {
        SCOPED_TRACE(cloudRequest != nullptr ? "with cloud request id" : "without cloud request id");
        SaveRequest(u"Mig-1", HOST_STATE_STAGING, cloudRequest);
        EXPECT_EQ(Exists(SettingsKey::MigrationRequestId), cloudRequest != nullptr);
        EXPECT_FALSE(Exists(SettingsKey::MigrationResult));
        const std::vector<UCHAR> hash = Read(SettingsKey::MigrationHash);
        ASSERT_EQ(hash.size(), 4u);
        ULONG stored = 0;
        memcpy(&stored, hash.data(), 4);
        EXPECT_EQ(stored, ReferenceHash(u"Mig-1", Id(0xC1), Id(0xA1), cloudRequest, nullptr));

        RequestRef loaded;
        ASSERT_EQ(LoadHostMigrationRequest(&loaded.Request), STATUS_SUCCESS);
        EXPECT_EQ(loaded->MigrationId(), u"Mig-1");
        EXPECT_EQ(loaded->TargetCustomerId(), Id(0xC1));
        EXPECT_EQ(loaded->TargetAgentId(), Id(0xA1));
        EXPECT_EQ(loaded->CloudRequestId().has_value(), cloudRequest != nullptr);
        EXPECT_EQ(loaded->State(), HOST_STATE_STAGING);
        EXPECT_FALSE(loaded->HasResult());

        // The result-only save adds the result to the chain.
        ASSERT_EQ(loaded->SetResult(STATUS_SUCCESS), STATUS_SUCCESS);
        ASSERT_EQ(SaveHostMigrationRequest(*loaded.Request, true), STATUS_SUCCESS);
        const NTSTATUS zero = STATUS_SUCCESS;
        memcpy(&stored, Read(SettingsKey::MigrationHash).data(), 4);
        EXPECT_EQ(stored, ReferenceHash(u"Mig-1", Id(0xC1), Id(0xA1), cloudRequest, &zero));
        RequestRef again;
        ASSERT_EQ(LoadHostMigrationRequest(&again.Request), STATUS_SUCCESS);
        EXPECT_TRUE(again->HasResult());
    }
}

TEST_F(MigrationStoreTest, MissingHashIsNoRequestWhateverElseIsStored)
{
    const CloudId cr = Id(0x77);
    SaveRequest(u"Mig-1", HOST_STATE_CUT_OVER, &cr);
    ASSERT_EQ(SimpleStoreDelete(&SettingsKey::MigrationHash), STATUS_SUCCESS);
    RequestRef loaded;
    EXPECT_EQ(LoadHostMigrationRequest(&loaded.Request), STATUS_NOT_FOUND);
    EXPECT_EQ(ApplyHostMigrationAtStart(), STATUS_SUCCESS);
    EXPECT_FALSE(Exists(SettingsKey::CustomerId));
    // Voiding deletes the hash alone; a full delete removes every key.
    SaveRequest(u"Mig-1", HOST_STATE_CUT_OVER, &cr);
    ASSERT_EQ(DeleteHostMigrationRequest(true), STATUS_SUCCESS);
    EXPECT_TRUE(Exists(SettingsKey::MigrationId));
    EXPECT_EQ(LoadHostMigrationRequest(&loaded.Request), STATUS_NOT_FOUND);
    ASSERT_EQ(DeleteHostMigrationRequest(false), STATUS_SUCCESS);
    for (const UNICODE_STRING *key :
         {&SettingsKey::MigrationId, &SettingsKey::MigrationCustomerId, &SettingsKey::MigrationAgentId,
          &SettingsKey::MigrationState, &SettingsKey::MigrationRequestId, &SettingsKey::MigrationResult}) {
        EXPECT_FALSE(Exists(*key));
    }
    EXPECT_EQ(DeleteHostMigrationRequest(false), STATUS_SUCCESS) << "absence is success";
}

TEST_F(MigrationStoreTest, OneChangedByteOfAHashedKeyFailsTheLoad)
{
    struct Case {
        const UNICODE_STRING *Key;
        NTSTATUS Expected;
    };
    const Case cases[] = {
        {&SettingsKey::MigrationId, STATUS_INVALID_SIGNATURE},
        {&SettingsKey::MigrationCustomerId, STATUS_INVALID_SIGNATURE},
        {&SettingsKey::MigrationAgentId, STATUS_INVALID_SIGNATURE},
        {&SettingsKey::MigrationRequestId, STATUS_INVALID_SIGNATURE},
        {&SettingsKey::MigrationResult, STATUS_INVALID_SIGNATURE},
        {&SettingsKey::MigrationState, STATUS_SUCCESS},
    };
    const CloudId cr = Id(0x77);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(reinterpret_cast<const char *>(c.Key->Buffer), c.Key->Length));
        RequestRef request;
        ASSERT_EQ(Make(u"Mig-1", 0xC1, 0xA1, HOST_STATE_CUT_OVER, &cr, &request), STATUS_SUCCESS);
        ASSERT_EQ(request->SetResult(static_cast<NTSTATUS>(0xC0000001)), STATUS_SUCCESS);
        ASSERT_EQ(SaveHostMigrationRequest(*request.Request, false), STATUS_SUCCESS);
        std::vector<UCHAR> value = Read(*c.Key);
        ASSERT_FALSE(value.empty());
        value[value.size() / 2] ^= 0x01;
        Write(*c.Key, value);
        RequestRef loaded;
        EXPECT_EQ(LoadHostMigrationRequest(&loaded.Request), c.Expected);
    }
}

TEST_F(MigrationStoreTest, MalformedStoredValuesGiveTheirStatus)
{
    struct Case {
        const char *Name;
        const UNICODE_STRING *Key;
        std::vector<UCHAR> Value; // empty: deleted
        NTSTATUS Expected;
    };
    const Case cases[] = {
        {"short hash", &SettingsKey::MigrationHash, {1, 2}, STATUS_INVALID_LOCAL_PORT},
        {"no id", &SettingsKey::MigrationId, {}, STATUS_HOST_MIGRATION_RECORD_INCOMPLETE},
        {"odd id", &SettingsKey::MigrationId, {'a', 0, 'b'}, STATUS_INVALID_BUFFER_SIZE},
        {"short customer id", &SettingsKey::MigrationCustomerId, {1, 2, 3}, STATUS_HOST_MIGRATION_RECORD_INCOMPLETE},
        {"no agent id", &SettingsKey::MigrationAgentId, {}, STATUS_HOST_MIGRATION_RECORD_INCOMPLETE},
        {"no state", &SettingsKey::MigrationState, {}, STATUS_HOST_MIGRATION_RECORD_INCOMPLETE},
        {"long cloud request id", &SettingsKey::MigrationRequestId, std::vector<UCHAR>(17, 1),
         STATUS_HOST_MIGRATION_RECORD_INCOMPLETE},
        {"short result", &SettingsKey::MigrationResult, {0, 0}, STATUS_HOST_MIGRATION_RECORD_INCOMPLETE},
        {"id with a slash", &SettingsKey::MigrationId, {'a', 0, '/', 0, 'b', 0}, STATUS_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        SaveRequest(u"Mig-1", HOST_STATE_STAGING, nullptr);
        if (c.Value.empty()) {
            ASSERT_EQ(SimpleStoreDelete(c.Key), STATUS_SUCCESS);
        } else {
            Write(*c.Key, c.Value);
        }
        RequestRef loaded;
        EXPECT_EQ(LoadHostMigrationRequest(&loaded.Request), c.Expected);
        EXPECT_EQ(loaded.Request, nullptr);
    }
}

// A writer killed at random points between its settings writes never leaves
// a record that loads as anything but one of the two it wrote.
TEST_F(MigrationStoreTest, KillDuringSavesLeavesNoHalfRequest)
{
    const CloudId cr = Id(0x77);
    std::mt19937 random(12345);
    for (int round = 0; round < 40; ++round) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            SimpleStoreClose();
            if (!NT_SUCCESS(SimpleStoreInitialize())) {
                _exit(2);
            }
            RequestRef a;
            RequestRef b;
            if (!NT_SUCCESS(Make(u"First", 0xC1, 0xA1, HOST_STATE_STAGING, &cr, &a)) ||
                !NT_SUCCESS(Make(u"Second-longer", 0xC2, 0xA2, HOST_STATE_CUT_OVER, nullptr, &b))) {
                _exit(3);
            }
            (void)!write(ready[1], "r", 1);
            for (ULONG i = 0;; ++i) {
                (void)SaveHostMigrationRequest(*((i & 1) != 0 ? b : a).Request, false);
            }
        }
        close(ready[1]);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        usleep(std::uniform_int_distribution<int>(0, 3000)(random));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));

        RequestRef loaded;
        const NTSTATUS load = LoadHostMigrationRequest(&loaded.Request);
        if (load == STATUS_NOT_FOUND) {
            continue;
        }
        ASSERT_EQ(load, STATUS_SUCCESS);
        if (loaded->MigrationId() == u"First") {
            EXPECT_EQ(loaded->TargetCustomerId(), Id(0xC1));
            EXPECT_TRUE(loaded->CloudRequestId().has_value());
        } else {
            EXPECT_EQ(loaded->MigrationId(), u"Second-longer");
            EXPECT_EQ(loaded->TargetCustomerId(), Id(0xC2));
            EXPECT_FALSE(loaded->CloudRequestId().has_value());
        }
    }
}

TEST(HostMigrationIdTest, IdsThatCannotNameADirectoryAreRefused)
{
    struct Case {
        const char *Name;
        std::u16string Id;
        bool Accepted;
    };
    const Case cases[] = {
        {"plain", u"Test-42", true},
        {"non-ASCII", u"Migr\u00e4tion", true},
        {"dots inside a name", u"a.b", true},
        {"dot dot", u"..", false},
        {"climbing", u"../x", false},
        {"slash", u"a/b", false},
        {"backslash", u"a\\b", false},
        {"NUL", std::u16string(u"a\0b", 3), false},
        {"line feed", u"a\nb", false},
        {"DEL", u"a\u007fb", false},
        {"unpaired surrogate", std::u16string(1, char16_t(0xD800)), false},
        {"empty", u"", false},
    };
    const CloudId cu = Id(1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        HostMigrationRequest *request = nullptr;
        const NTSTATUS status = HostMigrationRequest::Create(c.Id.data(), static_cast<ULONG>(c.Id.size() * 2),
                                                             cu.data(), 16, cu.data(), 16, 2, nullptr, 0, &request);
        EXPECT_EQ(status, c.Accepted ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
        EXPECT_EQ(request != nullptr, c.Accepted);
        if (request != nullptr) {
            request->Release();
        }
    }
    // Odd lengths and ids of the wrong size.
    HostMigrationRequest *request = nullptr;
    EXPECT_EQ(HostMigrationRequest::Create(u"ab", 3, cu.data(), 16, cu.data(), 16, 2, nullptr, 0, &request),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(HostMigrationRequest::Create(u"ab", 4, cu.data(), 15, cu.data(), 16, 2, nullptr, 0, &request),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(HostMigrationRequest::Create(u"ab", 4, cu.data(), 16, cu.data(), 16, 2, cu.data(), 8, &request),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(request, nullptr);
}

TEST_F(MigrationStoreTest, CurrentIdChecks)
{
    RequestRef request;
    ASSERT_EQ(Make(u"Mig-1", 0xC1, 0xA1, HOST_STATE_STAGING, nullptr, &request), STATUS_SUCCESS);
    EXPECT_EQ(CheckCurrentCustomerId(*request.Request), STATUS_NOT_FOUND);
    Write(SettingsKey::CustomerId, std::vector<UCHAR>(16, 0xC1));
    EXPECT_EQ(CheckCurrentCustomerId(*request.Request), STATUS_SUCCESS);
    Write(SettingsKey::CustomerId, std::vector<UCHAR>(16, 0xC2));
    EXPECT_EQ(CheckCurrentCustomerId(*request.Request), STATUS_NAMESPACE_NOT_FOUND);
    Write(SettingsKey::CustomerId, std::vector<UCHAR>(20, 0xC1));
    EXPECT_EQ(CheckCurrentCustomerId(*request.Request), STATUS_INVALID_LOCAL_PORT);
    Write(SettingsKey::AgentId, std::vector<UCHAR>(8, 0xA1));
    EXPECT_EQ(CheckCurrentAgentId(*request.Request), STATUS_INVALID_LOCAL_PORT);
}

TEST_F(MigrationStoreTest, StagingDirectoryNeverFollowsLinks)
{
    RequestRef request;
    ASSERT_EQ(Make(u"Test-1", 0xC1, 0xA1, HOST_STATE_STAGING, nullptr, &request), STATUS_SUCCESS);
    EXPECT_EQ(GetMigrationStagingPath(*request.Request), (Root() / "HM-Test-1/").string());
    ASSERT_EQ(CreateMigrationStagingDirectory(*request.Request), STATUS_SUCCESS);
    ASSERT_EQ(CreateMigrationStagingDirectory(*request.Request), STATUS_SUCCESS) << "an existing one is kept";

    // Content below it, with a link to a folder outside the root.
    const fs::path outside = m_Root.Path() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "keep") << "x";
    fs::create_directories(Root() / "HM-Test-1" / "deep" / "er");
    std::ofstream(Root() / "HM-Test-1" / "deep" / "er" / "f") << "x";
    fs::create_directory_symlink(outside, Root() / "HM-Test-1" / "link");
    fs::create_directories(Root() / "HM-Other");
    std::ofstream(Root() / "C-keep") << "x";
    ASSERT_EQ(RemoveStaleStagingDirectories(), STATUS_SUCCESS);
    EXPECT_FALSE(fs::exists(fs::symlink_status(Root() / "HM-Test-1")));
    EXPECT_FALSE(fs::exists(Root() / "HM-Other"));
    EXPECT_TRUE(fs::exists(outside / "keep"));
    EXPECT_TRUE(fs::exists(Root() / "C-keep"));

    // A link in the staging directory's place is refused, not followed.
    fs::create_directory_symlink(outside, Root() / "HM-Test-1");
    EXPECT_NE(CreateMigrationStagingDirectory(*request.Request), STATUS_SUCCESS);
    EXPECT_EQ(RemoveInstallSubdirectory("HM-Test-1"), STATUS_SUCCESS);
    EXPECT_FALSE(fs::exists(fs::symlink_status(Root() / "HM-Test-1")));
    EXPECT_TRUE(fs::exists(outside / "keep"));
}

// The registry side: stores, collections and records created through the
// registry's own operations.
class Registry {
public:
    Registry() : m_Table(GetRegistryInterface()) {}

    void Put(const GUID &storeId, const GUID &collectionId, const char16_t *record, const char16_t *value,
             const std::vector<UCHAR> &data)
    {
        STM_HANDLE store = nullptr;
        STM_HANDLE collection = nullptr;
        STM_HANDLE handle = nullptr;
        ASSERT_EQ(m_Table->OpenStore(&storeId, nullptr, &store), STATUS_SUCCESS);
        ASSERT_EQ(m_Table->OpenCollection(store, FALSE, &collectionId, &collection), STATUS_SUCCESS);
        UNICODE_STRING recordName = Name(record);
        BOOLEAN created = FALSE;
        ASSERT_EQ(m_Table->CreateRecord(collection, &recordName, FALSE, &handle, &created), STATUS_SUCCESS);
        UNICODE_STRING valueName = Name(value);
        ValueBuffer buffer = {const_cast<UCHAR *>(data.data()), static_cast<ULONG>(data.size()), 0, 0, 0};
        ASSERT_EQ(m_Table->WriteValue(handle, &valueName, &buffer), STATUS_SUCCESS);
        m_Table->CloseRecord(handle);
        m_Table->CloseCollection(collection);
        m_Table->CloseStore(store);
    }

    // The value's bytes, or "absent".
    std::string Get(const GUID &storeId, const GUID &collectionId, const char16_t *record, const char16_t *value)
    {
        STM_HANDLE store = nullptr;
        STM_HANDLE collection = nullptr;
        STM_HANDLE handle = nullptr;
        std::string result = "absent";
        if (NT_SUCCESS(m_Table->OpenStore(&storeId, nullptr, &store)) &&
            NT_SUCCESS(m_Table->OpenCollection(store, FALSE, &collectionId, &collection))) {
            UNICODE_STRING recordName = Name(record);
            if (NT_SUCCESS(m_Table->OpenRecord(collection, &recordName, &handle))) {
                UNICODE_STRING valueName = Name(value);
                char data[256] = {};
                ValueBuffer buffer = {data, sizeof(data), 0, 0, 0};
                if (NT_SUCCESS(m_Table->ReadValue(handle, &valueName, &buffer))) {
                    result.assign(data, buffer.ReturnedLength);
                }
                m_Table->CloseRecord(handle);
            }
        }
        if (collection != nullptr) {
            m_Table->CloseCollection(collection);
        }
        if (store != nullptr) {
            m_Table->CloseStore(store);
        }
        return result;
    }

private:
    static UNICODE_STRING Name(const char16_t *text)
    {
        UNICODE_STRING name;
        name.Buffer = const_cast<char16_t *>(text);
        name.Length = static_cast<USHORT>(std::char_traits<char16_t>::length(text) * 2);
        name.MaximumLength = name.Length;
        return name;
    }

    const StmCallbacks *m_Table;
};

constexpr GUID kOtherCollection = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
constexpr GUID kChannelCollection = {9, 9, 9, {9, 9, 9, 9, 9, 9, 9, 9}};
constexpr const char16_t *kBitmap = u"{c68df783-ec90-43ab-b6b3-03001700cc2b}";
constexpr const char16_t *kList = u"{f8e11898-7dc7-4025-abc3-b930753f2911}";

std::vector<UCHAR> Bytes(const std::string &text) { return std::vector<UCHAR>(text.begin(), text.end()); }

class MigrationApplyTest : public MigrationStoreTest {
protected:
    void StageEverything(bool withStagedChannelStore)
    {
        Write(SettingsKey::CustomerId, std::vector<UCHAR>(16, 0xC0));
        Write(SettingsKey::AgentId, std::vector<UCHAR>(16, 0xA0));
        const CloudId cr = Id(0x77);
        SaveRequest(u"Test-1", HOST_STATE_RESTART_REQUESTED, &cr);
        m_Registry.Put(REGISTRY_CHANNEL_STORE_ID, kChannelCollection, u"r", u"v", Bytes("old channels"));
        if (withStagedChannelStore) {
            m_Registry.Put(REGISTRY_STAGED_CHANNEL_STORE_ID, kChannelCollection, u"r", u"v", Bytes("new channels"));
        }
        m_Registry.Put(REGISTRY_PERSISTENT_STORE_ID, kOtherCollection, u"r", u"v", Bytes("old customer state"));
        m_Registry.Put(REGISTRY_PERSISTENT_STORE_ID, REGISTRY_SYSTEM_TAG_COLLECTION_ID, u"00:00:00:00", kBitmap,
                       Bytes("old bitmap"));
        m_Registry.Put(REGISTRY_PERSISTENT_STORE_ID, REGISTRY_SYSTEM_TAG_COLLECTION_ID, u"00:00:00:00", kList,
                       Bytes("old list"));
        m_Registry.Put(REGISTRY_PERSISTENT_STORE_ID, REGISTRY_SYSTEM_TAG_COLLECTION_ID, u"04:00:00:00", kBitmap,
                       Bytes("new bitmap"));

        std::ofstream(Root() / "C-00000001-00000000-00000001.sys") << "old";
        std::ofstream(Root() / "c-lower.sys") << "old";
        std::ofstream(Root() / "other-file") << "keep";
        fs::create_directories(Root() / "HM-Test-1");
        std::ofstream(Root() / "HM-Test-1" / "C-00000001-00000000-00000002.sys") << "new";
        std::ofstream(Root() / "HM-Test-1" / "c-lowercase.sys") << "stays";
        std::ofstream(Root() / "HM-Test-1" / "notes") << "stays";
    }

    Registry m_Registry;
};

TEST_F(MigrationApplyTest, CutOverRequestIsAppliedOnceAtStart)
{
    StageEverything(true);
    ASSERT_EQ(ApplyHostMigrationAtStart(), STATUS_SUCCESS);

    EXPECT_EQ(Read(SettingsKey::CustomerId), std::vector<UCHAR>(16, 0xC1));
    EXPECT_EQ(Read(SettingsKey::AgentId), std::vector<UCHAR>(16, 0xA1));
    RequestRef loaded;
    ASSERT_EQ(LoadHostMigrationRequest(&loaded.Request), STATUS_SUCCESS);
    ASSERT_TRUE(loaded->HasResult());
    EXPECT_EQ(loaded->Result(), STATUS_SUCCESS);

    EXPECT_EQ(m_Registry.Get(REGISTRY_CHANNEL_STORE_ID, kChannelCollection, u"r", u"v"), "new channels");
    EXPECT_EQ(m_Registry.Get(REGISTRY_STAGED_CHANNEL_STORE_ID, kChannelCollection, u"r", u"v"), "absent");
    EXPECT_EQ(m_Registry.Get(REGISTRY_PERSISTENT_STORE_ID, kOtherCollection, u"r", u"v"), "absent");
    EXPECT_EQ(m_Registry.Get(REGISTRY_PERSISTENT_STORE_ID, REGISTRY_SYSTEM_TAG_COLLECTION_ID, u"00:00:00:00", kBitmap),
              "new bitmap");
    EXPECT_EQ(m_Registry.Get(REGISTRY_PERSISTENT_STORE_ID, REGISTRY_SYSTEM_TAG_COLLECTION_ID, u"00:00:00:00", kList),
              "absent");
    EXPECT_EQ(m_Registry.Get(REGISTRY_PERSISTENT_STORE_ID, REGISTRY_SYSTEM_TAG_COLLECTION_ID, u"04:00:00:00", kBitmap),
              "absent");

    EXPECT_FALSE(fs::exists(Root() / "C-00000001-00000000-00000001.sys"));
    EXPECT_FALSE(fs::exists(Root() / "c-lower.sys")) << "old channel files go in any case";
    EXPECT_TRUE(fs::exists(Root() / "other-file"));
    EXPECT_TRUE(fs::exists(Root() / "C-00000001-00000000-00000002.sys"));
    EXPECT_TRUE(fs::exists(Root() / "HM-Test-1" / "c-lowercase.sys")) << "staged names match exactly";
    EXPECT_TRUE(fs::exists(Root() / "HM-Test-1" / "notes"));

    // A second start finds the result and changes nothing.
    Write(SettingsKey::CustomerId, std::vector<UCHAR>(16, 0xC5));
    std::ofstream(Root() / "HM-Test-1" / "C-00000002-00000000-00000001.sys") << "late";
    ASSERT_EQ(ApplyHostMigrationAtStart(), STATUS_SUCCESS);
    EXPECT_EQ(Read(SettingsKey::CustomerId), std::vector<UCHAR>(16, 0xC5));
    EXPECT_TRUE(fs::exists(Root() / "C-00000001-00000000-00000002.sys"));
    EXPECT_FALSE(fs::exists(Root() / "C-00000002-00000000-00000001.sys"));
}

TEST_F(MigrationApplyTest, WithoutAStagedChannelStoreTheCurrentOneGoes)
{
    StageEverything(false);
    ASSERT_EQ(ApplyHostMigrationAtStart(), STATUS_SUCCESS);
    EXPECT_EQ(m_Registry.Get(REGISTRY_CHANNEL_STORE_ID, kChannelCollection, u"r", u"v"), "absent");
    EXPECT_EQ(Read(SettingsKey::CustomerId), std::vector<UCHAR>(16, 0xC1));
}

TEST_F(MigrationApplyTest, StagingRequestIsLeftForTheActor)
{
    StageEverything(true);
    SaveRequest(u"Test-1", HOST_STATE_STAGING, nullptr);
    ASSERT_EQ(ApplyHostMigrationAtStart(), STATUS_SUCCESS);
    EXPECT_EQ(Read(SettingsKey::CustomerId), std::vector<UCHAR>(16, 0xC0));
    EXPECT_EQ(m_Registry.Get(REGISTRY_CHANNEL_STORE_ID, kChannelCollection, u"r", u"v"), "old channels");
    EXPECT_TRUE(fs::exists(Root() / "C-00000001-00000000-00000001.sys"));
    RequestRef loaded;
    ASSERT_EQ(LoadHostMigrationRequest(&loaded.Request), STATUS_SUCCESS);
    EXPECT_FALSE(loaded->HasResult());
}

TEST_F(MigrationApplyTest, RegistryChangesNeedTheAppliedIds)
{
    StageEverything(true);
    RequestRef loaded;
    ASSERT_EQ(LoadHostMigrationRequest(&loaded.Request), STATUS_SUCCESS);
    EXPECT_EQ(ApplyHostMigrationRegistryChanges(), STATUS_HOST_MIGRATION_NOT_APPLIED) << "no result yet";
    ASSERT_EQ(loaded->SetResult(static_cast<NTSTATUS>(0xC0000022)), STATUS_SUCCESS);
    ASSERT_EQ(SaveHostMigrationRequest(*loaded.Request, true), STATUS_SUCCESS);
    EXPECT_EQ(ApplyHostMigrationRegistryChanges(), static_cast<NTSTATUS>(0xC0000022)) << "CU not changed";
    EXPECT_EQ(m_Registry.Get(REGISTRY_CHANNEL_STORE_ID, kChannelCollection, u"r", u"v"), "old channels");
}

} // namespace
