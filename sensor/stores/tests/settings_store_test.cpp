#include "sensor/stores/settings_store.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/text/strings.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"

extern char **environ;

namespace {

using Bytes = std::vector<UCHAR>;

// A counted view of a UTF-16 string that the caller keeps alive.
UNICODE_STRING Name(const std::u16string &text)
{
    return UNICODE_STRING{static_cast<USHORT>(text.size() * sizeof(WCHAR)),
                          static_cast<USHORT>(text.size() * sizeof(WCHAR)), const_cast<PWSTR>(text.data())};
}

NTSTATUS Write(const std::u16string &name, const std::string &value)
{
    UNICODE_STRING key = Name(name);
    return SimpleStoreWrite(&key, value.data(), static_cast<ULONG>(value.size()));
}

NTSTATUS Read(const std::u16string &name, std::string *value)
{
    UNICODE_STRING key = Name(name);
    char buffer[SIMPLE_STORE_MAX_DATA];
    ULONG length = sizeof(buffer);
    NTSTATUS status = SimpleStoreRead(&key, buffer, &length);
    if (NT_SUCCESS(status)) {
        value->assign(buffer, length);
    }
    return status;
}

NTSTATUS Delete(const std::u16string &name)
{
    UNICODE_STRING key = Name(name);
    return SimpleStoreDelete(&key);
}

Bytes EmptyImage()
{
    Bytes image(SIMPLE_STORE_FILE_SIZE, 0);
    image[0] = SIMPLE_STORE_VERSION;
    return image;
}

// Fills record slot `index` (1..28) with raw lengths, so damaged records can be built.
void PutRecord(Bytes &image, ULONG index, const std::u16string &name, const std::string &data,
               int nameLength = -1, int dataLength = -1)
{
    UCHAR *slot = image.data() + index * SIMPLE_STORE_SLOT_SIZE;
    USHORT n = nameLength < 0 ? static_cast<USHORT>(name.size() * 2) : static_cast<USHORT>(nameLength);
    USHORT d = dataLength < 0 ? static_cast<USHORT>(data.size()) : static_cast<USHORT>(dataLength);
    slot[0] = static_cast<UCHAR>(n);
    slot[1] = static_cast<UCHAR>(n >> 8);
    memcpy(slot + SIMPLE_STORE_NAME_OFFSET, name.data(), name.size() * 2);
    slot[SIMPLE_STORE_DATA_LENGTH_OFFSET] = static_cast<UCHAR>(d);
    slot[SIMPLE_STORE_DATA_LENGTH_OFFSET + 1] = static_cast<UCHAR>(d >> 8);
    memcpy(slot + SIMPLE_STORE_DATA_OFFSET, data.data(), data.size());
}

// Records an IN_MODIFY on a file from the moment of construction.
class ModifyWatch {
public:
    explicit ModifyWatch(const std::filesystem::path &path)
    {
        m_Fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        EXPECT_GE(m_Fd, 0);
        EXPECT_GE(inotify_add_watch(m_Fd, path.c_str(), IN_MODIFY), 0);
    }
    ~ModifyWatch() { close(m_Fd); }
    bool Modified() const
    {
        alignas(inotify_event) char buffer[4096];
        return read(m_Fd, buffer, sizeof(buffer)) > 0;
    }

private:
    int m_Fd = -1;
};

class SettingsStoreTest : public ::testing::Test {
protected:
    void TearDown() override { SimpleStoreClose(); }

    std::filesystem::path StorePath() const { return m_Root.Path() / "opt" / "sarnelstore"; }

    Bytes FileBytes() const
    {
        std::ifstream in(StorePath(), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Rewrites the file in place (same inode), as another program's write would.
    void OverwriteFile(const Bytes &bytes) const
    {
        int fd = open(StorePath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
    }

    std::vector<std::string> FolderEntries() const
    {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(m_Root.Path() / "opt")) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    qv::testing::TempRoot m_Root;
};

TEST_F(SettingsStoreTest, NewInstallGetsAnEmptyPrivateStore)
{
    qv::testing::TraceCapture capture;
    ASSERT_EQ(SimpleStoreInitialize(), STATUS_SUCCESS);
    EXPECT_FALSE(capture.Contains("Invalid file ")) << "a new store is not damaged: " << capture.Text();
    EXPECT_EQ(FileBytes(), EmptyImage());
    struct stat st {};
    ASSERT_EQ(stat(StorePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"sarnelstore"});

    // A second initialisation keeps the open store and its values.
    ASSERT_EQ(Write(u"AFLAGS", "abcd"), STATUS_SUCCESS);
    EXPECT_EQ(SimpleStoreInitialize(), STATUS_SUCCESS);
    std::string value;
    EXPECT_EQ(Read(u"AFLAGS", &value), STATUS_SUCCESS);
    EXPECT_EQ(value, "abcd");
}

TEST_F(SettingsStoreTest, DamagedFileIsReplacedByAnEmptyStore)
{
    struct Case {
        const char *What;
        size_t Size;
        USHORT Version;
        int BadNameLength; // written into slot 9 when not -1
        int BadDataLength;
    };
    const Case cases[] = {
        {"one byte short", SIMPLE_STORE_FILE_SIZE - 1, 2, -1, -1},
        {"one byte long", SIMPLE_STORE_FILE_SIZE + 1, 2, -1, -1},
        {"empty file", 0, 2, -1, -1},
        {"version 1", SIMPLE_STORE_FILE_SIZE, 1, -1, -1},
        {"version 3", SIMPLE_STORE_FILE_SIZE, 3, -1, -1},
        {"name length 23", SIMPLE_STORE_FILE_SIZE, 2, 23, -1},
        {"name length 24", SIMPLE_STORE_FILE_SIZE, 2, 24, -1},
        {"odd name length", SIMPLE_STORE_FILE_SIZE, 2, 3, -1},
        {"data length 257", SIMPLE_STORE_FILE_SIZE, 2, -1, 257},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.What);
        Bytes image = EmptyImage();
        image[0] = static_cast<UCHAR>(c.Version);
        PutRecord(image, 1, u"GOOD", "kept only in a valid file");
        if (c.BadNameLength >= 0 || c.BadDataLength >= 0) {
            PutRecord(image, 9, u"BAD", "x", c.BadNameLength, c.BadDataLength);
        }
        image.resize(c.Size, 0);
        OverwriteFile(image);

        qv::testing::TraceCapture capture;
        ASSERT_EQ(SimpleStoreInitialize(), STATUS_SUCCESS);
        EXPECT_TRUE(capture.Contains("Invalid file ")) << capture.Text();
        EXPECT_EQ(FileBytes(), EmptyImage());
        std::string value;
        EXPECT_EQ(Read(u"GOOD", &value), STATUS_NOT_FOUND);
        // The repaired store works, and no temporary file is left behind.
        EXPECT_EQ(Write(u"GOOD", "new"), STATUS_SUCCESS);
        EXPECT_EQ(Read(u"GOOD", &value), STATUS_SUCCESS);
        EXPECT_EQ(FolderEntries(), std::vector<std::string>{"sarnelstore"});
        struct stat st {};
        ASSERT_EQ(stat(StorePath().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        SimpleStoreClose();
    }
}

TEST_F(SettingsStoreTest, ValidFileIsKeptAsItIs)
{
    Bytes image = EmptyImage();
    image[100] = 0x55;                         // header bytes past the version are not checked
    image[SIMPLE_STORE_FILE_SIZE - 1] = 0x77;  // nor the unused tail
    PutRecord(image, 1, u"ElevenChars", std::string(SIMPLE_STORE_MAX_DATA, 'z')); // both limits exactly
    PutRecord(image, SIMPLE_STORE_RECORD_COUNT, u"LAST", "last slot");
    OverwriteFile(image);

    ASSERT_EQ(SimpleStoreInitialize(), STATUS_SUCCESS);
    EXPECT_EQ(FileBytes(), image);
    std::string value;
    EXPECT_EQ(Read(u"ElevenChars", &value), STATUS_SUCCESS);
    EXPECT_EQ(value, std::string(SIMPLE_STORE_MAX_DATA, 'z'));
    EXPECT_EQ(Read(u"LAST", &value), STATUS_SUCCESS);
    EXPECT_EQ(value, "last slot");
}

TEST_F(SettingsStoreTest, ValuesRoundTripWithinTheSlotSize)
{
    ASSERT_EQ(SimpleStoreInitialize(), STATUS_SUCCESS);
    std::string value;

    const std::string longest(SIMPLE_STORE_MAX_DATA, '\xA5');
    EXPECT_EQ(Write(u"CU", longest), STATUS_SUCCESS);
    EXPECT_EQ(Read(u"CU", &value), STATUS_SUCCESS);
    EXPECT_EQ(value, longest);

    qv::testing::TraceCapture capture;
    EXPECT_EQ(Write(u"GroupTags", std::string(SIMPLE_STORE_MAX_DATA + 1, 't')), STATUS_INVALID_PARAMETER_2);
    EXPECT_TRUE(capture.Contains("Data is invalid"));
    EXPECT_EQ(Read(u"GroupTags", &value), STATUS_NOT_FOUND);

    EXPECT_EQ(Write(u"DCU", ""), STATUS_SUCCESS);
    value = "stale";
    EXPECT_EQ(Read(u"DCU", &value), STATUS_SUCCESS);
    EXPECT_EQ(value, "");

    // A shorter value replaces the longer one whole, in memory and on disk.
    EXPECT_EQ(Write(u"CU", "ab"), STATUS_SUCCESS);
    EXPECT_EQ(Read(u"CU", &value), STATUS_SUCCESS);
    EXPECT_EQ(value, "ab");
    Bytes file = FileBytes();
    EXPECT_EQ(std::search(file.begin(), file.end(), longest.begin() + 2, longest.begin() + 10), file.end())
        << "the longer value's tail is still in the file";

    // Names compare case-sensitively.
    EXPECT_EQ(Read(u"cu", &value), STATUS_NOT_FOUND);
}

TEST_F(SettingsStoreTest, MalformedNamesAreRefused)
{
    ASSERT_EQ(SimpleStoreInitialize(), STATUS_SUCCESS);
    ASSERT_EQ(Write(u"ElevenChars", "fits"), STATUS_SUCCESS);

    std::u16string twelve = u"ElevenChars!"; // 24 bytes
    std::u16string odd = u"ElevenChars";
    UNICODE_STRING names[] = {Name(twelve), Name(odd)};
    names[1].Length = 3;
    for (UNICODE_STRING &name : names) {
        SCOPED_TRACE(name.Length);
        Bytes before = FileBytes();
        qv::testing::TraceCapture capture;
        char buffer[8];
        ULONG length = sizeof(buffer);
        EXPECT_EQ(SimpleStoreRead(&name, buffer, &length), STATUS_INVALID_PARAMETER_1);
        EXPECT_EQ(SimpleStoreWrite(&name, "v", 1), STATUS_INVALID_PARAMETER_1);
        EXPECT_TRUE(capture.Contains("Name is invalid"));
        EXPECT_TRUE(capture.Contains("Invalid name length:" + std::to_string(name.Length)));
        EXPECT_EQ(SimpleStoreDelete(&name), STATUS_SUCCESS);
        EXPECT_EQ(FileBytes(), before);
    }

    // The empty name passes the name check but can never be stored: an empty
    // slot carries no name.
    UNICODE_STRING empty{0, 0, nullptr};
    char buffer[8];
    ULONG length = sizeof(buffer);
    EXPECT_EQ(SimpleStoreWrite(&empty, "v", 1), STATUS_INVALID_PARAMETER_1);
    EXPECT_EQ(SimpleStoreRead(&empty, buffer, &length), STATUS_NOT_FOUND);
    EXPECT_EQ(SimpleStoreDelete(&empty), STATUS_NOT_FOUND);
}

TEST_F(SettingsStoreTest, TwentyNinthKeyFindsNoSlot)
{
    ASSERT_EQ(SimpleStoreInitialize(), STATUS_SUCCESS);
    std::vector<std::u16string> keys;
    for (ULONG i = 0; i <= SIMPLE_STORE_RECORD_COUNT; i++) {
        std::string k = "K" + std::to_string(i);
        keys.emplace_back(k.begin(), k.end());
    }
    for (ULONG i = 0; i < SIMPLE_STORE_RECORD_COUNT; i++) {
        ASSERT_EQ(Write(keys[i], "secret-" + std::to_string(i)), STATUS_SUCCESS) << i;
    }
    Bytes full = FileBytes();

    qv::testing::TraceCapture capture;
    EXPECT_EQ(Write(keys.back(), "secret-last"), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(capture.Contains("No empty records in store:c000009a")) << capture.Text();
    EXPECT_EQ(FileBytes(), full);
    std::string value;
    for (ULONG i = 0; i < SIMPLE_STORE_RECORD_COUNT; i++) {
        ASSERT_EQ(Read(keys[i], &value), STATUS_SUCCESS) << i;
        EXPECT_EQ(value, "secret-" + std::to_string(i));
    }
    // A full store still takes new values for the keys it holds.
    EXPECT_EQ(Write(keys[3], "secret-again"), STATUS_SUCCESS);
    // A freed slot takes the new key.
    EXPECT_EQ(Delete(keys[7]), STATUS_SUCCESS);
    EXPECT_EQ(Write(keys.back(), "secret-last"), STATUS_SUCCESS);
    EXPECT_EQ(Read(keys.back(), &value), STATUS_SUCCESS);
    EXPECT_EQ(value, "secret-last");
    // Values are never logged, not even by failing operations.
    EXPECT_EQ(capture.Text().find("secret"), std::string::npos) << capture.Text();
}

TEST_F(SettingsStoreTest, ShortBufferGetsThePrefixAndTheFullLength)
{
    ASSERT_EQ(SimpleStoreInitialize(), STATUS_SUCCESS);
    const std::string value = "0123456789abcdef";
    ASSERT_EQ(Write(u"AG", value), STATUS_SUCCESS);
    UNICODE_STRING key = RTL_CONSTANT_STRING(u"AG");

    char buffer[8];
    memset(buffer, '#', sizeof(buffer));
    ULONG length = 4;
    EXPECT_EQ(SimpleStoreRead(&key, buffer, &length), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(std::string(buffer, sizeof(buffer)), "0123####");

    length = 0; // size query
    EXPECT_EQ(SimpleStoreRead(&key, nullptr, &length), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 16u);

    UNICODE_STRING absent = RTL_CONSTANT_STRING(u"PT");
    length = 4;
    EXPECT_EQ(SimpleStoreRead(&absent, buffer, &length), STATUS_NOT_FOUND);
    EXPECT_EQ(length, 4u);
}

TEST_F(SettingsStoreTest, DeleteRemovesEveryRecordOfTheName)
{
    Bytes image = EmptyImage();
    PutRecord(image, 3, u"HM_ID", "first");
    PutRecord(image, 7, u"HM_ID", "second");
    PutRecord(image, 8, u"HM_H", "kept");
    OverwriteFile(image);
    ASSERT_EQ(SimpleStoreInitialize(), STATUS_SUCCESS);

    {
        ModifyWatch watch(StorePath());
        EXPECT_EQ(Delete(u"PT"), STATUS_NOT_FOUND);
        EXPECT_FALSE(watch.Modified()) << "a delete of an absent key rewrote the file";
    }
    {
        ModifyWatch watch(StorePath());
        EXPECT_EQ(Delete(u"HM_ID"), STATUS_SUCCESS);
        EXPECT_TRUE(watch.Modified());
    }
    Bytes expected = EmptyImage();
    PutRecord(expected, 8, u"HM_H", "kept");
    EXPECT_EQ(FileBytes(), expected);
    std::string value;
    EXPECT_EQ(Read(u"HM_ID", &value), STATUS_NOT_FOUND);
    EXPECT_EQ(Delete(u"HM_ID"), STATUS_NOT_FOUND);
}

TEST_F(SettingsStoreTest, EveryOperationSeesTheFileAsItIsNow)
{
    ASSERT_EQ(SimpleStoreInitialize(), STATUS_SUCCESS);
    ASSERT_EQ(Write(u"SenBackend", "1111"), STATUS_SUCCESS);

    // Another program changed the file in place.
    Bytes image = EmptyImage();
    PutRecord(image, 4, u"SenBackend", "2222");
    OverwriteFile(image);
    std::string value;
    EXPECT_EQ(Read(u"SenBackend", &value), STATUS_SUCCESS);
    EXPECT_EQ(value, "2222");

    // Another program's repair replaced the file: the store follows it.
    Bytes replacement = EmptyImage();
    PutRecord(replacement, 2, u"FKM", "3333");
    std::filesystem::path temporary = m_Root.Path() / "opt" / "other.tmp";
    {
        std::ofstream out(temporary, std::ios::binary);
        out.write(reinterpret_cast<const char *>(replacement.data()), static_cast<std::streamsize>(replacement.size()));
    }
    std::filesystem::rename(temporary, StorePath());
    EXPECT_EQ(Read(u"SenBackend", &value), STATUS_NOT_FOUND);
    EXPECT_EQ(Read(u"FKM", &value), STATUS_SUCCESS);
    EXPECT_EQ(value, "3333");
    ASSERT_EQ(Write(u"ResKMOvrd", "4444"), STATUS_SUCCESS);
    PutRecord(replacement, 1, u"ResKMOvrd", "4444");
    EXPECT_EQ(FileBytes(), replacement);

    // Damaged content is reported by every operation, not repaired.
    image = EmptyImage();
    image[0] = 1;
    OverwriteFile(image);
    qv::testing::TraceCapture capture;
    EXPECT_EQ(Read(u"FKM", &value), STATUS_DATA_ERROR);
    EXPECT_EQ(Write(u"FKM", "5"), STATUS_DATA_ERROR);
    EXPECT_EQ(Delete(u"FKM"), STATUS_DATA_ERROR);
    EXPECT_TRUE(capture.Contains("Version validation failed: 1"));
    EXPECT_TRUE(capture.Contains("ValidateSimpleStore failed"));
    EXPECT_EQ(FileBytes(), image);
}

TEST_F(SettingsStoreTest, ClosedStoreRefusesOperations)
{
    std::string value;
    EXPECT_EQ(Read(u"AFLAGS", &value), STATUS_INVALID_HANDLE);
    EXPECT_EQ(Write(u"AFLAGS", "1234"), STATUS_INVALID_HANDLE);
    EXPECT_EQ(Delete(u"AFLAGS"), STATUS_INVALID_HANDLE);
    ASSERT_EQ(SimpleStoreInitialize(), STATUS_SUCCESS);
    ASSERT_EQ(Write(u"AFLAGS", "1234"), STATUS_SUCCESS);
    SimpleStoreClose();
    SimpleStoreClose();
    EXPECT_EQ(Read(u"AFLAGS", &value), STATUS_INVALID_HANDLE);
}

TEST_F(SettingsStoreTest, EveryKnownKeyFitsTheStore)
{
    std::set<std::u16string> seen;
    for (ULONG i = 0; i < g_SettingsKeyCount; i++) {
        const UNICODE_STRING *name = g_SettingsKeys[i].Name;
        std::u16string text(name->Buffer, name->Length / sizeof(WCHAR));
        SCOPED_TRACE(std::string(text.begin(), text.end()));
        EXPECT_TRUE(ValidateSimpleStoreName(name));
        EXPECT_GT(name->Length, 0);
        EXPECT_LE(g_SettingsKeys[i].MaxLength, SIMPLE_STORE_MAX_DATA);
        EXPECT_TRUE(seen.insert(text).second) << "listed twice";
    }
    EXPECT_TRUE(seen.count(u"TRACE"));
    EXPECT_TRUE(seen.count(u"K8SCLUSTRID"));
}

void IgnoreSyslog(int, const char *) {}

TEST_F(SettingsStoreTest, TraceValueSetsTheLogLevel)
{
    ASSERT_EQ(SimpleStoreInitialize(), STATUS_SUCCESS);
    QvSetSyslogSink(IgnoreSyslog);
    ISettingsReader *previousReader = QvInstallSettingsReader(GetSimpleStoreSettingsReader());
    LONG old = QvGetTraceLevel();

    struct Case {
        const char *Text;
        LONG Level;
    };
    for (const Case &c : {Case{"debug", 5}, Case{"err", 2}, Case{"info", 4}, Case{"none", 0}, Case{"warn", 3}}) {
        ASSERT_EQ(Write(u"TRACE", c.Text), STATUS_SUCCESS);
        LogLevelUpdate();
        EXPECT_EQ(QvGetTraceLevel(), c.Level) << c.Text;
    }
    ASSERT_EQ(Write(u"TRACE", "debug"), STATUS_SUCCESS);
    LogLevelUpdate();
    ASSERT_EQ(Delete(u"TRACE"), STATUS_SUCCESS);
    LogLevelUpdate();
    EXPECT_EQ(QvGetTraceLevel(), 0);

    QvInstallSettingsReader(previousReader);
    QvSetSyslogSink(nullptr);
    QvSetTraceLevel(old);
}

TEST_F(SettingsStoreTest, ThreadsWritingDifferentKeysLoseNothing)
{
    ASSERT_EQ(SimpleStoreInitialize(), STATUS_SUCCESS);
    constexpr int kThreads = 4;
    constexpr int kWrites = 40;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t, &failures] {
            std::u16string key = u"T" + std::u16string(1, static_cast<char16_t>(u'0' + t));
            for (int i = 0; i < kWrites; i++) {
                std::string expected = std::to_string(i);
                std::string value;
                if (Write(key, expected) != STATUS_SUCCESS || Read(key, &value) != STATUS_SUCCESS ||
                    value != expected) {
                    failures[t]++;
                }
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; t++) {
        EXPECT_EQ(failures[t], 0) << t;
        std::u16string key = u"T" + std::u16string(1, static_cast<char16_t>(u'0' + t));
        std::string value;
        EXPECT_EQ(Read(key, &value), STATUS_SUCCESS);
        EXPECT_EQ(value, std::to_string(kWrites - 1));
    }
}

TEST_F(SettingsStoreTest, ProcessesWritingDifferentKeysLoseNothing)
{
    // The children start on a missing file, so they also race to create it.
    constexpr int kWrites = 60;
    const char *keys[] = {"CU", "AG", "PT"};
    std::vector<pid_t> children;
    for (const char *key : keys) {
        std::string root = m_Root.Path().string();
        std::string count = std::to_string(kWrites);
        std::vector<std::string> args = {QV_TEST_CHILD, "write", root, key, count};
        std::vector<char *> argv;
        for (auto &arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, QV_TEST_CHILD, nullptr, nullptr, argv.data(), environ), 0);
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int wstatus = 0;
        ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
        EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << "child status " << wstatus;
    }

    ASSERT_EQ(SimpleStoreInitialize(), STATUS_SUCCESS);
    for (const char *key : keys) {
        std::string text(key);
        std::string value;
        EXPECT_EQ(Read(std::u16string(text.begin(), text.end()), &value), STATUS_SUCCESS) << key;
        EXPECT_EQ(value, "v" + std::to_string(kWrites - 1)) << key;
    }
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"sarnelstore"});
}

} // namespace
