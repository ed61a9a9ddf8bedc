// The package records and their dictionary: keys and their hashes (colliding
// hashes, the full bucket, replacement and removal), package ids without
// regard to ASCII case and file names with it, records taken from manifests
// (the base-name rule and the target-path layout), the lowest-build rule,
// the package hash and the hex digests. Pool counters return to zero.

#include <openssl/sha.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/lfo/manifest.h"
#include "companions/packages/package_model.h"
#include "files/hash_context.h"
#include "runtime/base/services.h"
#include "runtime/tables/checksums.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"
#include "runtime/testing/wide.h"
#include "runtime/text/strings.h"
#include "sensor/state/tls_library.h"
#include "sim/content/package_source.h"

namespace {

using qv::testing::Wide;

std::string Hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string Digest(char fill) { return std::string(32, fill); }

std::string Sha256(const std::string &data)
{
    unsigned char digest[32];
    SHA256(reinterpret_cast<const unsigned char *>(data.data()), data.size(), digest);
    return std::string(reinterpret_cast<char *>(digest), 32);
}

std::u16string Text(PCUNICODE_STRING s)
{
    return s == nullptr ? u"<none>" : std::u16string(reinterpret_cast<const char16_t *>(s->Buffer), s->Length / 2);
}

ReferencedUnicodeString *Referenced(const char *text)
{
    Wide wide(text);
    ReferencedUnicodeString *block = nullptr;
    EXPECT_EQ(ReferencedUnicodeString::CreateVariant(&wide.String, 0, QV_TAG_PKG_ID, &block), STATUS_SUCCESS);
    return block;
}

// A plain counted value to store.
class Counted final : public PackageRecord {
public:
    static Counted *Make(int value)
    {
        Counted *c = Allocate<Counted>(QV_TAG_PKG_KNOWN);
        c->Value = value;
        return c;
    }
    explicit Counted(ULONG tag) : PackageRecord(tag) {}
    int Value = 0;
};

ULONG64 CollidingHash(PCUNICODE_STRING) { return 42; }

class PackageModelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(LoadTlsLibrary(), STATUS_SUCCESS); }
    void TearDown() override
    {
        for (ULONG tag :
             {QV_TAG_PKG_FILE_NAME, QV_TAG_PKG_ID, QV_TAG_PKG_KNOWN, QV_TAG_PKG_REQUESTS, QV_TAG_PKG_OUTSTANDING,
              QV_TAG_PKG_DIRECTORY, QV_TAG_PKG_FILE, QV_TAG_PKG_HASH_INPUT, QV_TAG_PKG_FILE_LIST}) {
            EXPECT_EQ(m_Counters.Objects(tag), 0) << "tag " << tag;
        }
    }

    // The package files of a manifest source, created as the catalogue does.
    std::vector<PackageFile *> Files(const std::string &source, std::vector<NTSTATUS> *failures = nullptr)
    {
        std::vector<uint8_t> body;
        std::string error;
        EXPECT_TRUE(qvsim::BuildPackageManifest(source, &body, &error)) << error;
        struct Context {
            std::vector<PackageFile *> Files;
        } context;
        auto callback = [](void *c, ManifestRecord &record) -> NTSTATUS {
            ReferencedUnicodeString *id = nullptr;
            EXPECT_EQ(NormalizePackageId(record.PackageId(), &id), STATUS_SUCCESS);
            static_cast<Context *>(c)->Files.push_back(PackageFile::Create(record, id));
            ReferencedUnicodeString::Release(id);
            return STATUS_SUCCESS;
        };
        EXPECT_EQ(ParseManifest(body.data(), static_cast<ULONG>(body.size()), &context, callback, 8), STATUS_SUCCESS);
        (void)failures;
        return context.Files;
    }
    PackageFile *File(const std::string &line)
    {
        auto files = Files("package P\n" + line + "\n");
        EXPECT_EQ(files.size(), 1u);
        return files.empty() ? nullptr : files[0];
    }

    qv::testing::PoolCounters m_Counters;
    qv::testing::InstalledService<IHashServices> m_Hash{QvInstallHashServices, GetFileHashServices()};
};

TEST_F(PackageModelTest, StringKeysHashWithMurmurAndCompareWithCase)
{
    Wide key("osqueryd");
    ULONG64 expected[2];
    MurmurHash3_x64_128(key.String.Buffer, key.String.Length, 0x12345678, expected);
    EXPECT_EQ(PackageStringKeyHash(&key.String), expected[0]);
    Wide empty("");
    EXPECT_EQ(PackageStringKeyHash(&empty.String), 0u);
    EXPECT_EQ(PackageStringKeyHash(nullptr), 0u);

    AvlDictionary dictionary(true, QV_TAG_PKG_KNOWN);
    ReferencedUnicodeString *lower = Referenced("name");
    ReferencedUnicodeString *upper = Referenced("NAME");
    ReferencedUnicodeString *again = Referenced("name");
    Counted *a = Counted::Make(1);
    Counted *b = Counted::Make(2);
    Counted *c = Counted::Make(3);
    EXPECT_EQ(dictionary.Add({lower, 0}, a), STATUS_SUCCESS);
    EXPECT_EQ(dictionary.Add({upper, 0}, b), STATUS_SUCCESS); // another key
    EXPECT_EQ(dictionary.Add({again, 0}, c), STATUS_OBJECT_NAME_EXISTS);
    EXPECT_EQ(dictionary.Count(), 2u);
    EXPECT_EQ(a->RefCount(), 1); // the replaced value was released
    PackageRecord *found = nullptr;
    ASSERT_EQ(dictionary.GetValue({lower, 0}, &found), STATUS_SUCCESS);
    EXPECT_EQ(static_cast<Counted *>(found)->Value, 3);
    // The previous value in the slot is released by the next lookup.
    ASSERT_EQ(dictionary.GetValue({upper, 0}, &found), STATUS_SUCCESS);
    EXPECT_EQ(static_cast<Counted *>(found)->Value, 2);
    found->Release();
    found = nullptr;
    // An absent key equals only an absent key.
    EXPECT_EQ(dictionary.GetValue({nullptr, 0}, &found), STATUS_NOT_FOUND);
    EXPECT_EQ(dictionary.Add({nullptr, 0}, a), STATUS_SUCCESS);
    ASSERT_EQ(dictionary.GetValue({nullptr, 0}, &found), STATUS_SUCCESS);
    EXPECT_EQ(found, a);
    found->Release();
    EXPECT_EQ(dictionary.Remove({lower, 0}), STATUS_SUCCESS);
    EXPECT_EQ(dictionary.Remove({lower, 0}), STATUS_NOT_FOUND);
    EXPECT_EQ(dictionary.Count(), 2u);
    for (auto *s : {lower, upper, again}) {
        ReferencedUnicodeString::Release(s);
    }
    a->Release();
    b->Release();
    c->Release();
}

TEST_F(PackageModelTest, CollidingKeysShareABucketOfFive)
{
    AvlDictionary dictionary(true, QV_TAG_PKG_KNOWN);
    dictionary.SetKeyHashForTest(CollidingHash);
    std::vector<ReferencedUnicodeString *> keys;
    for (const char *name : {"a", "b", "c", "d", "e", "f"}) {
        keys.push_back(Referenced(name));
    }
    Counted *value = Counted::Make(7);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(dictionary.Add({keys[i], 0}, value), STATUS_SUCCESS) << i;
    }
    EXPECT_EQ(dictionary.Add({keys[5], 0}, value), STATUS_INSUFFICIENT_RESOURCES);
    // Replacing within a full bucket still works.
    EXPECT_EQ(dictionary.Add({keys[2], 0}, value), STATUS_OBJECT_NAME_EXISTS);
    EXPECT_EQ(dictionary.Count(), 5u);
    for (size_t i = 0; i < 6; ++i) {
        PackageRecord *found = nullptr;
        EXPECT_EQ(dictionary.GetValue({keys[i], 0}, &found), i < 5 ? STATUS_SUCCESS : STATUS_NOT_FOUND) << i;
        if (found != nullptr) {
            found->Release();
        }
    }
    EXPECT_EQ(value->RefCount(), 6);
    // A freed slot takes the sixth.
    EXPECT_EQ(dictionary.Remove({keys[0], 0}), STATUS_SUCCESS);
    EXPECT_EQ(dictionary.Add({keys[5], 0}, value), STATUS_SUCCESS);
    for (auto *key : keys) {
        ReferencedUnicodeString::Release(key);
    }
    value->Release();
}

TEST_F(PackageModelTest, U32KeysWalkInAscendingOrderAndEmptyBucketsGo)
{
    AvlDictionary dictionary(false, QV_TAG_PKG_REQUESTS);
    Counted *value = Counted::Make(1);
    for (ULONG key : {0xFFFFFFFFu, 5u, 0u, 0x80000000u, 17u}) {
        EXPECT_EQ(dictionary.Add({nullptr, key}, value), STATUS_SUCCESS);
    }
    std::vector<ULONG> walked;
    dictionary.Walk([&](AvlDictionary::Entry &entry) {
        walked.push_back(entry.Key.Value);
        return true;
    });
    EXPECT_EQ(walked, (std::vector<ULONG>{0u, 5u, 17u, 0x80000000u, 0xFFFFFFFFu}));
    for (ULONG key : {5u, 0u}) {
        EXPECT_EQ(dictionary.Remove({nullptr, key}), STATUS_SUCCESS);
    }
    walked.clear();
    dictionary.Walk([&](AvlDictionary::Entry &entry) {
        walked.push_back(entry.Key.Value);
        return walked.size() < 2; // stops early
    });
    EXPECT_EQ(walked, (std::vector<ULONG>{17u, 0x80000000u}));
    value->Release();
}

TEST_F(PackageModelTest, PackageIdsIgnoreAsciiCaseOnly)
{
    struct Case {
        const char *A;
        const char *B;
        bool Same;
    };
    const Case cases[] = {
        {"endpoint_query", "ENDPOINT_QUERY", true},
        {"Ktx_Python", "KTX_PYTHON", true},
        {"a1-b", "A1-B", true},
        {"pelm", "pelm_", false},
    };
    for (const Case &c : cases) {
        Wide a(c.A);
        Wide b(c.B);
        ReferencedUnicodeString *na = nullptr;
        ReferencedUnicodeString *nb = nullptr;
        ASSERT_EQ(NormalizePackageId(&a.String, &na), STATUS_SUCCESS);
        ASSERT_EQ(NormalizePackageId(&b.String, &nb), STATUS_SUCCESS);
        EXPECT_EQ(RtlEqualUnicodeString(ReferencedUnicodeString::GetString(na), ReferencedUnicodeString::GetString(nb),
                                        FALSE) != FALSE,
                  c.Same)
            << c.A;
        // Replacing drops the old string.
        ASSERT_EQ(NormalizePackageId(&b.String, &na), STATUS_SUCCESS);
        ReferencedUnicodeString::Release(na);
        ReferencedUnicodeString::Release(nb);
    }
}

TEST_F(PackageModelTest, TargetPathsGiveTheFileNameOrRefuseTheRecord)
{
    const std::string d = Hex(Digest('\x11'));
    struct Case {
        const char *Name;
        std::string Target;
        bool Taken;
    };
    const Case cases[] = {
        {"Layout", "Packages/tool/" + d + "/tool", true},
        {"TrailingSlash", "Packages/tool/" + d + "/", false},
        {"NoSlash", "tool", false},
        {"OtherDigest", "Packages/tool/" + Hex(Digest('\x12')) + "/tool", false},
        {"OtherName", "Packages/tool/" + d + "/other", false},
        {"DotDot", "Packages/../" + d + "/..", false},
        {"Absolute", "/Packages/tool/" + d + "/tool", false},
        {"Escape", "Packages/tool/" + d + "/../../../etc/tool", false},
    };
    for (const Case &c : cases) {
        PackageFile *file = File("file tool " + d + " target=" + c.Target);
        EXPECT_EQ(file != nullptr, c.Taken) << c.Name;
        if (file != nullptr) {
            EXPECT_EQ(Text(&file->m_FileName), u"tool");
            EXPECT_EQ(Text(ReferencedUnicodeString::GetString(file->m_PackageId)), u"P");
            file->Release();
        }
    }
    // Digest digits of either case name the same version.
    std::string upper = Hex(Digest('\xAB'));
    for (char &ch : upper) {
        ch = static_cast<char>(toupper(ch));
    }
    PackageFile *file = File("file tool " + Hex(Digest('\xAB')) + " target=Packages/tool/" + upper + "/tool");
    ASSERT_NE(file, nullptr);
    file->Release();
    // The base-name rule on its own.
    struct NameCase {
        const char *Path;
        NTSTATUS Status;
        const char16_t *Name;
    };
    const NameCase names[] = {
        {"a/b/c", STATUS_SUCCESS, u"c"},
        {"plain", STATUS_SUCCESS, u"plain"},
        {"dir/", STATUS_NOT_FOUND, u""},
        {"", STATUS_INVALID_PARAMETER, u""},
    };
    for (const NameCase &n : names) {
        Wide path(n.Path);
        UNICODE_STRING name{};
        EXPECT_EQ(PackageFileNameOfTargetPath(&path.String, &name), n.Status) << n.Path;
        if (NT_SUCCESS(n.Status)) {
            EXPECT_EQ(Text(&name), n.Name);
        }
    }
}

TEST_F(PackageModelTest, RecordFieldsAreCopied)
{
    const std::string d = Hex(Digest('\x21'));
    PackageFile *file = File("file f.so " + d +
                             " server=dl.example port=8443 builds=100:200 levels=22:23 completion=0x30800B99 "
                             "encrypted=aabb key=0102 iv=03");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(Text(&file->m_DownloadServer), u"dl.example");
    EXPECT_EQ(file->m_DownloadPort, 8443);
    EXPECT_EQ(file->m_LowestBuild, 100u);
    EXPECT_EQ(file->m_HighestBuild, 200u);
    EXPECT_EQ(file->m_LowestLevel, 22u);
    EXPECT_EQ(file->m_HighestLevel, 23u);
    EXPECT_EQ(file->m_CompletionEventId, 0x30800B99u);
    EXPECT_EQ(file->m_EncryptedSha256.Size, 2u);
    EXPECT_EQ(file->m_SymmetricKey.Size, 2u);
    EXPECT_EQ(file->m_InitializationVector.Size, 1u);
    EXPECT_EQ(Text(&file->m_DownloadPath), u"/package-manager/" + std::u16string(d.begin(), d.end()));
    EXPECT_EQ(file->m_TargetPath.Buffer[file->m_TargetPath.Length / 2], 0); // terminated
    PUNICODE_STRING hex = nullptr;
    ASSERT_EQ(FileShaAsHexString(file, &hex), STATUS_SUCCESS);
    EXPECT_EQ(Text(hex), std::u16string(d.begin(), d.end()));
    FreeUnicodeString(hex);
    WCHAR small[8];
    UNICODE_STRING tooSmall{0, sizeof(small), small};
    PUNICODE_STRING given = &tooSmall;
    EXPECT_EQ(FileShaAsHexString(file, &given), STATUS_BUFFER_TOO_SMALL);
    file->Release();
    // A record without completion event is refused.
    EXPECT_EQ(File("file f.so " + d + " completion=0"), nullptr);
}

TEST_F(PackageModelTest, TheLowestBuildWinsAndEqualBuildsTakeTheLaterFile)
{
    struct Case {
        ULONG First;
        ULONG Second;
        int Kept; // 0 first, 1 second
    };
    const Case cases[] = {{100, 200, 1}, {200, 100, 0}, {150, 150, 1}, {0xFFFFFFFF, 0, 0}};
    for (const Case &c : cases) {
        const std::string d1 = Hex(Digest('\x31'));
        const std::string d2 = Hex(Digest('\x32'));
        PackageFile *first = File("file x " + d1 + " builds=" + std::to_string(c.First) + ":0xFFFFFFFF");
        PackageFile *second = File("file x " + d2 + " builds=" + std::to_string(c.Second) + ":0xFFFFFFFF");
        PackageData *data = PackageData::Create(1036);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->AddFile(first), STATUS_SUCCESS);
        EXPECT_EQ(data->AddFile(second), STATUS_SUCCESS);
        EXPECT_EQ(data->AddFile(nullptr), STATUS_INVALID_PARAMETER);
        Wide name("x");
        PackageFile *kept = data->FindFile(&name.String);
        EXPECT_EQ(kept, c.Kept == 0 ? first : second) << c.First << " " << c.Second;
        EXPECT_EQ(data->Files().Count(), 1u);
        kept->Release();
        first->Release();
        second->Release();
        data->Release();
    }
}

TEST_F(PackageModelTest, FileNamesKeepCaseAndDigestDirectoriesDoNot)
{
    const std::string d = Hex(Digest('\xAB'));
    PackageData *data = PackageData::Create(169);
    PackageFile *lower = File("file tool " + d);
    PackageFile *upper = File("file TOOL " + d);
    EXPECT_EQ(data->AddFile(lower), STATUS_SUCCESS);
    EXPECT_EQ(data->AddFile(upper), STATUS_SUCCESS);
    EXPECT_EQ(data->Files().Count(), 2u);
    Wide tool("tool");
    Wide Tool("Tool");
    EXPECT_TRUE(data->HasFile(&tool.String));
    EXPECT_FALSE(data->HasFile(&Tool.String));
    std::string upperHex = d;
    for (char &ch : upperHex) {
        ch = static_cast<char>(toupper(ch));
    }
    Wide upperDigest(upperHex.c_str());
    Wide otherDigest(Hex(Digest('\xAC')).c_str());
    qv::testing::TraceCapture trace;
    EXPECT_TRUE(data->FileHashMatches(&tool.String, &upperDigest.String));
    EXPECT_FALSE(data->FileHashMatches(&tool.String, &otherDigest.String));
    EXPECT_FALSE(data->FileHashMatches(&Tool.String, &upperDigest.String));
    // The digest text goes back to the pool under the tag it was taken with.
    EXPECT_FALSE(trace.Contains("freed with tag")) << trace.Text();
    lower->Release();
    upper->Release();
    data->Release();
}

TEST_F(PackageModelTest, PackageHashIsOfTheSortedDigestsAndKept)
{
    const std::string a = Digest('\x01');
    const std::string b = Digest('\x02');
    struct Case {
        std::vector<std::pair<const char *, std::string>> Files;
        std::string Expected;
    };
    const Case cases[] = {
        {{{"one", a}, {"two", b}}, Sha256(a + b)},
        {{{"one", b}, {"two", a}}, Sha256(a + b)},
        {{{"zzz", b}, {"aaa", a}, {"mmm", b}}, Sha256(a + b + b)},
        {{}, Sha256("")},
    };
    for (const Case &c : cases) {
        PackageData *data = PackageData::Create(1036);
        for (const auto &[name, digest] : c.Files) {
            PackageFile *file = File(std::string("file ") + name + " " + Hex(digest));
            ASSERT_EQ(data->AddFile(file), STATUS_SUCCESS);
            file->Release();
        }
        const SIZED_BUFFER *hash = data->GetPackageHash();
        ASSERT_NE(hash, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(hash->Data), hash->Size), c.Expected);
        // Kept once computed: a later file does not change it.
        PackageFile *late = File("file late " + Hex(Digest('\x7F')));
        ASSERT_EQ(data->AddFile(late), STATUS_SUCCESS);
        late->Release();
        EXPECT_EQ(data->GetPackageHash(), hash);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(hash->Data), hash->Size), c.Expected);
        data->Release();
    }
}

TEST_F(PackageModelTest, FilesAreListedInKeyHashOrder)
{
    PackageData *data = PackageData::Create(1036);
    std::vector<std::pair<ULONG64, std::u16string>> expected;
    for (const char *name : {"osqueryd", "fips.cnf", "fips.so", "openssl.cnf", "qvpython.tar"}) {
        PackageFile *file = File(std::string("file ") + name + " " + Hex(Digest(name[1])));
        ASSERT_EQ(data->AddFile(file), STATUS_SUCCESS);
        expected.emplace_back(PackageStringKeyHash(&file->m_FileName), Text(&file->m_FileName));
        file->Release();
    }
    std::sort(expected.begin(), expected.end());
    PoolArray<PackageFile *> files(QV_TAG_PKG_FILE_LIST);
    ASSERT_TRUE(data->GetPackageFiles(&files));
    ASSERT_TRUE(data->GetPackageFiles(&files)); // empties first
    ASSERT_EQ(files.Count(), expected.size());
    for (ULONG64 i = 0; i < files.Count(); ++i) {
        EXPECT_EQ(Text(&files[i]->m_FileName), expected[i].second);
    }
    ReleasePackageFiles(&files);
    data->Release();
}

TEST_F(PackageModelTest, RequestsKeepTheDirectoryAndDropOutstandingIds)
{
    Wide id("network_scan");
    Wide directory("/opt/Velmonquist/Scanner/");
    PackageRequest *request = PackageRequest::CreateInstance(&id.String, &directory.String);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(Text(ReferencedUnicodeString::GetString(request->m_PackageId)), u"NETWORK_SCAN");
    EXPECT_EQ(Text(ReferencedUnicodeString::GetString(request->m_TargetDirectory)), u"/opt/Velmonquist/Scanner/");
    for (ULONG value : {7u, 3u, 7u, 9u, 7u, 1u}) {
        ASSERT_EQ(request->m_OutstandingIds.Append(value), STATUS_SUCCESS);
    }
    request->RemoveOutstandingId(7);
    request->RemoveOutstandingId(42);
    std::vector<ULONG> left(request->m_OutstandingIds.Data(),
                            request->m_OutstandingIds.Data() + request->m_OutstandingIds.Count());
    EXPECT_EQ(left, (std::vector<ULONG>{3u, 9u, 1u}));
    request->Release();
}

} // namespace
