// As root, on this kernel: files written and closed by a child process reach
// the real programs' FS_CLOSE records, and FileSystemEvents (installed as the
// process's written-file builder) turns them into typed events on a test
// bus: the digest equals sha256sum's, the device and inode are stat's, an
// empty file is "other" without a digest, a file over the hashing limit has
// a zero digest and the log line, and a type whose event the bus does not
// need gives nothing.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bpf/dfa/default_dfa_filters.h"
#include "bpf/dfa/tools/dfa_patterns.h"
#include "bpf/events/file_events.h"
#include "bpf/events/testing/sensor_kernel_harness.h"
#include "bpf/loader/bpf_loader.h"
#include "core/core_classes.h"
#include "core/system_tag_state.h"
#include "core/testing/bus_test_fixture.h"
#include "core/work_queue_components.h"
#include "detect/model/model_classes.h"
#include "files/events/file_system_events.h"
#include "files/files_classes.h"
#include "files/hash_context.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"
#include "sensor/state/tls_library.h"

namespace {

using namespace qv::testing;
namespace fs = std::filesystem;

constexpr ULONG kEventOther = 0x35000472;
constexpr ULONG kEventElf = 0x35000422;
constexpr ULONG kEventScript = 0x35800278;

const std::vector<CLASS_TABLE_ENTRY> &ClassTable()
{
    static const std::vector<CLASS_TABLE_ENTRY> table = [] {
        std::vector<CLASS_TABLE_ENTRY> rows = {
            {CLID_EventBus, CreateEventBus},
            {CLID_PopulateEvent, CreatePopulateEvent},
            {CLID_WorkQueuePassive, CreateSingleton<GlobalPassiveQueue, CLID_WorkQueuePassive>},
            {CLID_BpfLoader, CreateSingleton<BpfLoader, CLID_BpfLoader, BPF_LOADER_PERIODIC_PERIOD_MS>},
            {CLID_BpfSensor, CreateSingleton<BpfSensor, CLID_BpfSensor>},
            {CLID_ThrowEvent, CreateThrowEventInstance},
            {CLID_TagSet, CreateTagSetInstance},
            {CLID_TestReceiver, CreatePlain<TestBusComponent, CLID_TestReceiver>},
            {CLID_TestFilter, CreatePlain<TestBusComponent, CLID_TestFilter>},
        };
        for (const CLASS_TABLE_ENTRY &row : FilesClassRows) {
            rows.push_back(row);
        }
        for (const CLASS_TABLE_ENTRY &row : ModelClassRows) {
            if (row.ClassId == CLID_SystemTagActor) {
                rows.push_back(row);
            }
        }
        return rows;
    }();
    return table;
}

std::string BusSource()
{
    std::string source =
        "module \"sarnel-sensor\" version \"\" kind 1 flags 0 { class 0x3EC class 0x3F9 class 0x47A class 0x480 "
        "class 0x4F1 class 0x7E000001 class 0x7E000004 class 0x431 class 0x40D class 0x411 class 0x47F class 0x4B1 "
        "class 0x400044D }\n"
        "field 1 ContextTimeStamp type 1 wire 0\n"
        "field 2 ContextProcessId type 1 wire 0\n"
        "field 3 ContextReserved type 1 wire 0\n"
        "field 15 FilePath type 0x2006 wire 2\n"
        "field 44 RawProcessId type 1 wire 0\n"
        "field 46 Sha256Digest type 0x400F wire 2\n"
        "field 110 FileSize type 1 wire 0\n"
        "field 114 ChangeTime type 1 wire 0\n"
        "field 159 FileIdentity type 0x400F wire 2\n"
        "field 292 RealGroupId type 3 wire 0\n"
        "field 295 RealUserId type 3 wire 0\n"
        "field 640 DeviceId type 3 wire 0\n"
        "field 714 RundownProcessCount type 3 wire 0\n"
        "field 2157 Inode type 1 wire 0\n"
        "field 2487 ElfFileSubType type 12 wire 0\n"
        "field 3933 FileCategory type 3 wire 0\n"
        "field 4098 MountCounter type 3 wire 0\n"
        "field 4135 MountNamespace type 1 wire 0\n"
        "field 4674 FsMagic type 1 wire 0\n"
        "field 5185 ElfFileSubTypeHigh type 12 wire 0\n"
        "field 6688 ChangeTimeNs type 1 wire 0\n"
        "field 6788 ElfFileSecondSubType type 11 wire 0\n"
        "common ContextTimeStamp optional tag 1001\n"
        "common ContextProcessId optional tag 1002\n"
        "common ContextReserved optional tag 1003\n"
        "event 0x30800E1A BpfProgramsLoaded { }\n"
        "event 0x30800BFD ProcessRundownCompleted { RundownProcessCount }\n"
        "event 0x30800C10 ProcessRundownIncomplete { }\n";
    const std::string common = "FilePath FileIdentity FileSize RealUserId RealGroupId MountNamespace FsMagic "
                               "MountCounter DeviceId Inode ChangeTime ChangeTimeNs RawProcessId FileCategory optional";
    source += "event 0x35000472 Other { " + common + " }\n";
    source += "event 0x35800278 Script { " + common + " Sha256Digest }\n";
    source +=
        "event 0x35000422 Elf { " + common + " Sha256Digest ElfFileSubType ElfFileSecondSubType ElfFileSubTypeHigh }\n";
    source += Filter("F") + Receiver("R") + "source 0x480\n";
    for (const char *name : {"Other", "Script", "Elf"}) {
        source += std::string("route ") + name + " { node F { yes { now R } } }\n";
    }
    return source;
}

struct Written {
    ULONG Id = 0;
    std::string Path;
    std::map<USHORT, ULONG64> Numbers;
    std::map<USHORT, std::vector<UCHAR>> Buffers;
};

// What R receives of the written-file events.
class Recorder {
public:
    // After the harness is created: its creation resets the test bus state.
    void Install()
    {
        BusTestState::Get().OnEvent("R", [this](const std::string &, const EVENT_DISPATCH_INFO *, IEvent *event,
                                                ULONG64) {
            const ULONG id = event->GetEventId();
            if (id != kEventOther && id != kEventScript && id != kEventElf) {
                return;
            }
            Written seen;
            seen.Id = id;
            if (const auto *text = static_cast<const UNICODE_STRING *>(event->GetFieldData(15)); text != nullptr) {
                for (USHORT i = 0; i < text->Length / sizeof(WCHAR); ++i) {
                    seen.Path.push_back(static_cast<char>(text->Buffer[i]));
                }
            }
            const std::pair<USHORT, size_t> numbers[] = {{110, 8}, {640, 4}, {2157, 8}, {295, 4}, {44, 8}, {3933, 4}};
            for (const auto &[field, width] : numbers) {
                if (const void *value = event->GetFieldData(field); value != nullptr) {
                    ULONG64 out = 0;
                    memcpy(&out, value, width);
                    seen.Numbers[field] = out;
                }
            }
            for (USHORT field : {USHORT{46}, USHORT{159}}) {
                if (const auto *buffer = static_cast<const SIZED_BUFFER *>(event->GetFieldData(field));
                    buffer != nullptr) {
                    seen.Buffers[field].assign(buffer->Data, buffer->Data + buffer->Size);
                }
            }
            std::lock_guard lock(m_Lock);
            m_Events.push_back(std::move(seen));
        });
    }
    ~Recorder() { BusTestState::Get().OnEvent("R", {}); }
    bool Find(const std::string &path, Written *out) const
    {
        std::lock_guard lock(m_Lock);
        for (const Written &seen : m_Events) {
            if (seen.Path == path) {
                *out = seen;
                return true;
            }
        }
        return false;
    }

private:
    mutable std::mutex m_Lock;
    std::vector<Written> m_Events;
};

std::vector<UCHAR> PatternBlob(const std::string &patterns)
{
    qv::dfa::PatternDfa dfa;
    std::string error;
    std::vector<UCHAR> blob;
    if (!qv::dfa::BuildPatternDfa(patterns, &dfa, &error) ||
        !qv::dfa::EncodeDfaBlob(dfa, qv::dfa::ByteClasses::Merged, &blob, &error)) {
        ADD_FAILURE() << "patterns: " << error;
    }
    return blob;
}

// Writes content to path in a child (the programs leave the sensor's own
// process out), sets its size when truncateTo is given (what marks an
// empty file as written), and closes it; true when the child did all of it.
bool WriteInChild(const std::string &path, const std::string &content, long long truncateTo = -1)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            _exit(1);
        }
        if (!content.empty() && write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
            _exit(2);
        }
        if (truncateTo >= 0 && ftruncate(fd, static_cast<off_t>(truncateTo)) != 0) {
            _exit(3);
        }
        _exit(close(fd) == 0 ? 0 : 4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Writes a script to path through a shell's redirection, which no close(2)
// ends: the shell's dup2 restoring its output, or its exit, lets go of the
// file. True when the shell did it.
bool WriteByShellRedirection(const std::string &path)
{
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", "printf '#!/bin/sh\\necho redirected\\n' > \"$0\"", path.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string Sha256Sum(const std::string &path)
{
    std::string out;
    FILE *pipe = popen(("sha256sum '" + path + "'").c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[128] = {};
    if (fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        out.assign(buffer, strnlen(buffer, 64));
    }
    pclose(pipe);
    return out;
}

std::string Hex(const std::vector<UCHAR> &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (UCHAR b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

TEST(FileSystemEventsKernelTest, ClosedFilesBecomeTypedEventsWithTheirDigest)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "loading and attaching eBPF programs needs root";
    }
    TempRoot root;
    TempRoot fips;
    const std::string fipsPath = (fips.Path() / "fips_enabled").string();
    std::ofstream(fipsPath, std::ios::binary | std::ios::trunc) << "0\n";
    QvSetFipsSwitchPath(fipsPath.c_str());
    ASSERT_EQ(LoadTlsLibrary(), STATUS_SUCCESS);
    IHashServices *previousHashing = QvInstallHashServices(GetFileHashServices());
    Recorder seen;
    SensorKernelHarness kernel;
    std::string why;
    ASSERT_EQ(kernel.Create(BusSource(), ClassTable(), &why), STATUS_SUCCESS) << why;
    seen.Install();
    ASSERT_EQ(kernel.Start(&why), STATUS_SUCCESS) << why;
    BpfSensor *sensor = kernel.Sensor();
    ASSERT_NE(sensor, nullptr);
    for (ULONG id : {0u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u}) {
        ASSERT_EQ(sensor->Loader()->UpdateFeatureState(id, "written files", 1), STATUS_SUCCESS);
    }
    const std::vector<UCHAR> all = PatternBlob("/**");
    for (const DefaultDfaFilter *filter = GetDefaultDfaFilterA(); filter != GetDefaultDfaFilterB(); ++filter) {
        if (strncmp(filter->Name, "fs_", 3) == 0 && strstr(filter->Name, "_path_filter") != nullptr) {
            ASSERT_EQ(sensor->Maps()->UploadDfa(filter->Name, all.data(), static_cast<LONG>(all.size()),
                                                filter->StateCapacity),
                      STATUS_SUCCESS)
                << filter->Name;
        }
    }
    TraceCapture trace(TRACE_LEVEL_WARNING);
    FileEventHashing *events = nullptr;
    ASSERT_EQ(CreateFileSystemEvents(kernel.Context(), nullptr, &events), STATUS_SUCCESS) << trace.Text();
    FileEventHashing *previous = SetFileEventHashing(events);

    const std::string dir = fs::canonical(root.Path()).string();
    const std::string script = dir + "/run.sh";
    const std::string empty = dir + "/empty";
    const std::string large = dir + "/large-elf";
    const std::string tar = dir + "/archive.tar";
    const std::string sentinel = dir + "/sentinel.sh";
    const std::string redirected = dir + "/redirected.sh";
    std::ifstream elf("/bin/true", std::ios::binary);
    const std::string elfHead((std::istreambuf_iterator<char>(elf)), std::istreambuf_iterator<char>());
    std::string tarBytes(1024, '\0');
    tarBytes.replace(0, 4, "file");
    tarBytes.replace(257, 5, "ustar");

    ASSERT_TRUE(WriteInChild(script, "#!/bin/sh\necho written\n"));
    ASSERT_TRUE(WriteInChild(empty, "", 0));
    ASSERT_TRUE(WriteInChild(large, elfHead, 40ll << 20));
    ASSERT_TRUE(WriteInChild(tar, tarBytes));
    ASSERT_TRUE(WriteInChild(sentinel, "#!/bin/sh\n"));
    ASSERT_TRUE(WriteByShellRedirection(redirected));

    // Records of one child reach one ring, but the children may run on
    // different processors: all five events are waited for.
    Written event;
    ASSERT_TRUE(WaitUntil(
        [&] {
            return seen.Find(script, &event) && seen.Find(empty, &event) && seen.Find(large, &event) &&
                   seen.Find(sentinel, &event) && seen.Find(redirected, &event);
        },
        std::chrono::seconds(60)));

    ASSERT_TRUE(seen.Find(script, &event));
    struct stat st {};
    ASSERT_EQ(stat(script.c_str(), &st), 0);
    EXPECT_EQ(event.Id, kEventScript);
    EXPECT_EQ(Hex(event.Buffers[46]), Sha256Sum(script));
    EXPECT_EQ(event.Numbers[110], static_cast<ULONG64>(st.st_size));
    EXPECT_EQ(event.Numbers[640], static_cast<ULONG64>(st.st_dev)) << "stat's device encoding";
    EXPECT_EQ(event.Numbers[2157], static_cast<ULONG64>(st.st_ino));
    EXPECT_EQ(event.Numbers[295], 0u);
    EXPECT_EQ(event.Numbers[3933], 5u);
    ASSERT_EQ(event.Buffers[159].size(), 24u);

    // Typed and hashed as a file closed by close(2) is.
    ASSERT_TRUE(seen.Find(redirected, &event)) << "no event for the file written through a redirection";
    EXPECT_EQ(event.Id, kEventScript);
    EXPECT_EQ(Hex(event.Buffers[46]), Sha256Sum(redirected));
    ASSERT_EQ(stat(redirected.c_str(), &st), 0);
    EXPECT_EQ(event.Numbers[110], static_cast<ULONG64>(st.st_size));
    EXPECT_EQ(event.Numbers[2157], static_cast<ULONG64>(st.st_ino));

    ASSERT_TRUE(seen.Find(empty, &event)) << "no event for the empty file";
    EXPECT_EQ(event.Id, kEventOther);
    EXPECT_EQ(event.Buffers.count(46), 0u);
    EXPECT_EQ(event.Numbers.count(3933), 0u) << "category 0 is left out";

    ASSERT_TRUE(seen.Find(large, &event)) << "no event for the large ELF file";
    EXPECT_EQ(event.Id, kEventElf);
    EXPECT_EQ(event.Buffers[46], std::vector<UCHAR>(32, 0));
    EXPECT_NE(trace.Text().find("File size 41943040 exceeds max file hashing limit"), std::string::npos)
        << trace.Text();

    // The tar file's event is not needed here: nothing, and nothing logged
    // about it.
    EXPECT_FALSE(seen.Find(tar, &event));
    EXPECT_EQ(trace.Text().find(tar), std::string::npos);

    SetFileEventHashing(previous);
    kernel.Stop();
    delete events;
    QvInstallHashServices(previousHashing);
    UnloadTlsLibrary();
    QvSetFipsSwitchPath(nullptr);
}

} // namespace
