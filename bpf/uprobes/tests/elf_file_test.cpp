#include "bpf/uprobes/elf_file.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/testing/trace_capture.h"

namespace {

const std::string kCases = std::string(QV_ELF_FIXTURE_DIR) + "/libelf_cases.so";
const std::string kStripped = std::string(QV_ELF_FIXTURE_DIR) + "/libelf_cases_stripped.so";

struct Lookup {
    NTSTATUS Status;
    uint64_t Offset;
};

Lookup Find(const std::string &path, const char *symbol, bool prefix)
{
    ElfFile file(path.c_str());
    Lookup result{file.Open(), 0};
    if (NT_SUCCESS(result.Status)) {
        result.Status = file.FindFunctionOffset(symbol, prefix, &result.Offset);
    }
    return result;
}

struct ElfCase {
    const char *Symbol;
    bool Prefix;
    NTSTATUS Status;
    // On success: the exact name whose offset the lookup must give.
    const char *SameAs;
};

const ElfCase kElfCases[] = {
    {"plain_func", false, STATUS_SUCCESS, "plain_func"},
    {"plain", false, STATUS_OBJECT_NAME_NOT_FOUND, nullptr},
    {"plain_func", true, STATUS_FILE_INVALID, nullptr}, // plain_func and plain_func_ex
    {"plain_func_", true, STATUS_SUCCESS, "plain_func_ex"},
    {"alias_", true, STATUS_SUCCESS, "alias_target"},  // three names, one address
    {"versioned_func", false, STATUS_SUCCESS, "versioned_alias"},
    {"hidden_ver", false, STATUS_SUCCESS, "hidden_impl"}, // only "hidden_ver@VERS_1", local
    {"wa_", true, STATUS_SUCCESS, "wa_strong"},           // weak first
    {"wb_", true, STATUS_SUCCESS, "wb_strong"},           // strong first
    {"amb_", true, STATUS_FILE_INVALID, nullptr},         // two strong definitions
    {"dup_local", false, STATUS_FILE_INVALID, nullptr},   // two static copies
    {"crypto/tls.(*Conn).Read.dwrap.", true, STATUS_SUCCESS, "crypto/tls.(*Conn).Read.dwrap.1"},
    {"crypto/tls.(*Conn).Read.dwrap.2.cold", false, STATUS_SUCCESS, "crypto/tls.(*Conn).Read.dwrap.2.cold"},
    {"import_only", false, STATUS_OBJECT_NAME_NOT_FOUND, nullptr}, // undefined import, value 0
    {"no_such_function", false, STATUS_OBJECT_NAME_NOT_FOUND, nullptr},
};

TEST(ElfFileTest, LookupRulesOnFixture)
{
    for (const ElfCase &c : kElfCases) {
        SCOPED_TRACE(std::string(c.Symbol) + (c.Prefix ? " (prefix)" : " (exact)"));
        Lookup found = Find(kCases, c.Symbol, c.Prefix);
        EXPECT_EQ(found.Status, c.Status);
        if (c.SameAs != nullptr && NT_SUCCESS(found.Status)) {
            EXPECT_GT(found.Offset, 0U);
            Lookup reference = Find(kCases, c.SameAs, false);
            ASSERT_EQ(reference.Status, STATUS_SUCCESS);
            EXPECT_EQ(found.Offset, reference.Offset);
        }
    }
    // The two split copies are different functions from the one the prefix found.
    EXPECT_NE(Find(kCases, "crypto/tls.(*Conn).Read.dwrap.2.cold", false).Offset,
              Find(kCases, "crypto/tls.(*Conn).Read.dwrap.1", false).Offset);
}

// The offset is where the function's code lies in the file: the bytes there
// are the bytes the dynamic loader maps at the function's address.
TEST(ElfFileTest, OffsetPointsAtTheFunctionsCode)
{
    void *library = dlopen(kCases.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    std::ifstream in(kCases, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char *name : {"plain_func", "plain_func_ex", "alias_target", "wa_strong", "wb_strong", "amb_two"}) {
        SCOPED_TRACE(name);
        Lookup found = Find(kCases, name, false);
        ASSERT_EQ(found.Status, STATUS_SUCCESS);
        void *code = dlsym(library, name);
        ASSERT_NE(code, nullptr);
        ASSERT_LE(found.Offset + 4, bytes.size());
        EXPECT_EQ(memcmp(bytes.data() + found.Offset, code, 4), 0);
    }
    dlclose(library);
}

TEST(ElfFileTest, NotFoundMessagesTellWhetherAStaticTableWasSearched)
{
    qv::testing::TraceCapture trace;
    EXPECT_EQ(Find(kCases, "import_only", false).Status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(trace.Contains("elf: 'import_only' is 0 in symtab for '" + kCases + "': 1")) << trace.Text();

    trace.Clear();
    EXPECT_EQ(Find(kStripped, "import_only", false).Status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(trace.Contains("elf: failed to find symbol 'import_only' in '" + kStripped + "'")) << trace.Text();
    // What the dynamic table has is still found without the static one.
    EXPECT_EQ(Find(kStripped, "plain_func", false).Offset, Find(kCases, "plain_func", false).Offset);
    EXPECT_EQ(Find(kStripped, "hidden_ver", false).Status, STATUS_OBJECT_NAME_NOT_FOUND);
}

class ElfFileOpenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qvelf.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_Dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(m_Dir); }
    std::filesystem::path m_Dir;
};

TEST_F(ElfFileOpenTest, OnlyRegularFilesAreRead)
{
    const std::string fifo = m_Dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Find(fifo, "plain_func", false).Status, STATUS_FILE_INVALID);
    // A blocking open would wait here for a writer forever.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(Find(m_Dir.string(), "plain_func", false).Status, STATUS_FILE_INVALID);
    EXPECT_EQ(Find((m_Dir / "missing").string(), "plain_func", false).Status, STATUS_NOT_FOUND);

    const std::string text = m_Dir / "text";
    std::ofstream(text) << "not an ELF file\n";
    EXPECT_EQ(Find(text, "plain_func", false).Status, STATUS_FILE_INVALID);
    const std::string empty = m_Dir / "empty";
    std::ofstream(empty).close();
    EXPECT_EQ(Find(empty, "plain_func", false).Status, STATUS_FILE_INVALID);
}

// A symbol table whose header gives entries of size 0 is malformed; its
// symbol count must not be a division by zero.
TEST_F(ElfFileOpenTest, ZeroEntrySizeTableIsRefused)
{
    std::ifstream in(kCases, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(bytes.size(), 64U);
    uint64_t sectionOffset = 0;
    uint16_t entrySize = 0;
    uint16_t count = 0;
    memcpy(&sectionOffset, bytes.data() + 0x28, sizeof(sectionOffset));
    memcpy(&entrySize, bytes.data() + 0x3A, sizeof(entrySize));
    memcpy(&count, bytes.data() + 0x3C, sizeof(count));
    bool patched = false;
    for (uint16_t i = 0; i < count; ++i) {
        const size_t header = sectionOffset + static_cast<size_t>(i) * entrySize;
        ASSERT_LE(header + 0x40, bytes.size());
        uint32_t type = 0;
        memcpy(&type, bytes.data() + header + 4, sizeof(type));
        if (type == 11) { // SHT_DYNSYM
            const uint64_t zero = 0;
            memcpy(bytes.data() + header + 0x38, &zero, sizeof(zero));
            patched = true;
        }
    }
    ASSERT_TRUE(patched);
    const std::string path = m_Dir / "zero_entsize.so";
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    EXPECT_EQ(Find(path, "plain_func", false).Status, STATUS_FILE_INVALID);
}

TEST_F(ElfFileOpenTest, MisuseAndAGivenDescriptor)
{
    ElfFile unopened(kCases.c_str());
    uint64_t offset = 1;
    EXPECT_EQ(unopened.FindFunctionOffset("plain_func", false, &offset), STATUS_INTERNAL_ERROR);
    EXPECT_EQ(offset, 0U);

    // A descriptor given at construction is read instead of the path, and closed.
    int fd = open(kCases.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        ElfFile file("/no/such/path", fd);
        ASSERT_EQ(file.Open(), STATUS_SUCCESS);
        EXPECT_EQ(file.Open(), STATUS_INTERNAL_ERROR);
        EXPECT_EQ(file.GetDescriptor(), fd);
        EXPECT_EQ(file.FindFunctionOffset("plain_func", false, &offset), STATUS_SUCCESS);
        EXPECT_EQ(offset, Find(kCases, "plain_func", false).Offset);
        file.Close();
        EXPECT_EQ(file.GetDescriptor(), -1);
    }
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

} // namespace
