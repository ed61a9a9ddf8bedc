// SystemInfo over fixture trees: the CPU and memory windows, the counters,
// the release file and the other operating-system strings.

#include <sys/utsname.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "runtime/base/services.h"
#include "runtime/host/host_facts.h"
#include "runtime/testing/fake_telemetry.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"
#include "runtime/text/strings.h"
#include "visibility/host/system_info.h"

namespace {

namespace fs = std::filesystem;

std::string Narrow(const UNICODE_STRING &s)
{
    std::string out;
    for (USHORT i = 0; i < s.Length / 2; ++i) {
        out.push_back(static_cast<char>(s.Buffer[i]));
    }
    return out;
}

void WriteText(const fs::path &path, const std::string &text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class SystemInfoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_RootText = m_Root.Path().string();
        m_Info = new (QvNonPaged, QV_TAG_OBJECT) SystemInfo(nullptr, m_RootText.c_str());
        ASSERT_NE(m_Info, nullptr);
    }
    void TearDown() override
    {
        m_Info->Release();
        // Samples, buffers and strings handed out all went back.
        for (ULONG tag :
             std::initializer_list<ULONG>{QV_TAG_SYSTEM_INFO, QV_TAG_STRING, QV_TAG_WIDENED, QV_TAG_OBJECT}) {
            EXPECT_EQ(m_Pool.Objects(tag), 0) << "tag " << tag;
        }
    }

    void WriteStat(ULONG64 user, ULONG64 system, ULONG64 idle)
    {
        WriteText(m_Root.Path() / "proc/stat", "cpu  " + std::to_string(user) + " 0 " + std::to_string(system) + " " +
                                                   std::to_string(idle) + " 0 0 0 0 0 0\ncpu0 1 2 3 4 5 6 7 8\n");
    }

    qv::testing::PoolCounters m_Pool;
    qv::testing::TempRoot m_Root;
    std::string m_RootText;
    SystemInfo *m_Info = nullptr;
};

TEST(SystemInfoCpuTest, BusyPercentBetweenTwoSamples)
{
    struct Case {
        const char *Name;
        CPU_TIMES_SAMPLE Previous, Current;
        NTSTATUS Status;
        ULONG Percent;
    };
    const Case cases[] = {
        {"identical counters", {10, 10, 10}, {10, 10, 10}, STATUS_UNSUCCESSFUL, 0},
        {"all idle", {0, 0, 0}, {100, 0, 0}, STATUS_SUCCESS, 0},
        {"no idle", {0, 0, 0}, {0, 40, 60}, STATUS_SUCCESS, 100},
        {"idle went backwards", {50, 0, 0}, {40, 10, 10}, STATUS_INTEGER_OVERFLOW, 0},
        {"user went backwards", {0, 0, 50}, {10, 10, 40}, STATUS_INTEGER_OVERFLOW, 0},
        {"kernel went backwards", {0, 50, 0}, {10, 40, 10}, STATUS_INTEGER_OVERFLOW, 0},
        {"half rounds away from zero", {0, 0, 0}, {1, 0, 7}, STATUS_SUCCESS, 87}, // idle 12.5 % -> 13
        {"a quarter busy", {100, 100, 100}, {175, 110, 115}, STATUS_SUCCESS, 25},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        ULONG percent = 0;
        EXPECT_EQ(ComputeCpuUsage(c.Previous, c.Current, &percent), c.Status);
        if (NT_SUCCESS(c.Status)) {
            EXPECT_EQ(percent, c.Percent);
        }
    }
}

TEST(SystemInfoCpuTest, ProcStatFirstLine)
{
    const ULONG64 max = ~0ull;
    const std::string big = std::to_string(max);
    struct Case {
        const char *Name;
        std::string Line;
        NTSTATUS Status;
        CPU_TIMES_SAMPLE Sample;
    };
    const Case cases[] = {
        {"eight values", "cpu  1 2 3 4 5 6 7 8 9 10", STATUS_SUCCESS, {4 + 5, 3 + 6 + 7 + 8, 1 + 2}},
        {"seven values", "cpu  1 2 3 4 5 6 7", STATUS_INTERNAL_ERROR, {}},
        {"not the cpu line", "intr 1 2 3 4 5 6 7 8", STATUS_INTERNAL_ERROR, {}},
        {"user + nice overflows", "cpu " + big + " 1 0 0 0 0 0 0", STATUS_INTEGER_OVERFLOW, {}},
        {"idle + iowait overflows", "cpu 0 0 0 " + big + " 1 0 0 0", STATUS_INTEGER_OVERFLOW, {}},
        {"system + irq overflows", "cpu 0 0 " + big + " 0 0 1 0 0", STATUS_INTEGER_OVERFLOW, {}},
        {"+ softirq overflows", "cpu 0 0 " + big + " 0 0 0 1 0", STATUS_INTEGER_OVERFLOW, {}},
        {"+ steal overflows", "cpu 0 0 " + big + " 0 0 0 0 1", STATUS_INTEGER_OVERFLOW, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        CPU_TIMES_SAMPLE sample{};
        EXPECT_EQ(ParseProcStatCpuLine(c.Line.c_str(), &sample), c.Status);
        if (NT_SUCCESS(c.Status)) {
            EXPECT_EQ(sample.Idle, c.Sample.Idle);
            EXPECT_EQ(sample.Kernel, c.Sample.Kernel);
            EXPECT_EQ(sample.User, c.Sample.User);
        }
    }
    // The overflow checks run in their order: user first.
    qv::testing::TraceCapture trace(TRACE_LEVEL_ERROR);
    CPU_TIMES_SAMPLE sample{};
    const std::string both = "cpu " + big + " 1 " + big + " 0 0 1 0 0";
    EXPECT_EQ(ParseProcStatCpuLine(both.c_str(), &sample), STATUS_INTEGER_OVERFLOW);
    EXPECT_TRUE(trace.Contains("Overflow in userTime + niceTime calculation"));
    EXPECT_FALSE(trace.Contains("systemTime"));
}

TEST_F(SystemInfoTest, CpuWindowsSkipBadPairsAndKeepTheLastSample)
{
    ULONG average = 9, maximum = 9;
    EXPECT_EQ(m_Info->GetAverageAndMaxCPUUsage(&average, &maximum), STATUS_INTERNAL_ERROR);
    WriteStat(0, 0, 0);
    ASSERT_EQ(m_Info->SampleCPUUsage(), STATUS_SUCCESS);
    EXPECT_EQ(m_Info->GetAverageAndMaxCPUUsage(&average, &maximum), STATUS_INTERNAL_ERROR);

    WriteStat(50, 50, 100); // 50 % busy
    ASSERT_EQ(m_Info->SampleCPUUsage(), STATUS_SUCCESS);
    WriteStat(40, 60, 200); // user went backwards: this pair is skipped
    ASSERT_EQ(m_Info->SampleCPUUsage(), STATUS_SUCCESS);
    WriteStat(60, 60, 200); // 100 % busy against the previous sample
    ASSERT_EQ(m_Info->SampleCPUUsage(), STATUS_SUCCESS);
    ASSERT_EQ(m_Info->GetAverageAndMaxCPUUsage(&average, &maximum), STATUS_SUCCESS);
    EXPECT_EQ(maximum, 100u);
    EXPECT_EQ(average, 37u); // idle 200 of 320 ticks rounds to 63 %

    // The next window starts at the last sample of this one.
    WriteStat(60, 60, 300);
    ASSERT_EQ(m_Info->SampleCPUUsage(), STATUS_SUCCESS);
    ASSERT_EQ(m_Info->GetAverageAndMaxCPUUsage(&average, &maximum), STATUS_SUCCESS);
    EXPECT_EQ(average, 0u);
    EXPECT_EQ(maximum, 0u);

    // Identical counters: no average, and the window still closes.
    ASSERT_EQ(m_Info->SampleCPUUsage(), STATUS_SUCCESS);
    EXPECT_EQ(m_Info->GetAverageAndMaxCPUUsage(&average, &maximum), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(m_Info->GetAverageAndMaxCPUUsage(&average, &maximum), STATUS_INTERNAL_ERROR);

    fs::remove(m_Root.Path() / "proc/stat");
    EXPECT_EQ(m_Info->SampleCPUUsage(), STATUS_INTERNAL_ERROR);
}

TEST_F(SystemInfoTest, MemoryWindows)
{
    struct Case {
        std::initializer_list<ULONG> Samples;
        ULONG Average, Maximum;
    };
    const Case cases[] = {{{100, 101, 103}, 102, 103}, {{7}, 7, 7}, {{0, 0}, 0, 0}, {{1, 2}, 2, 2}};
    for (const Case &c : cases) {
        ULONG average = 0, maximum = 0;
        ULONG last = 0;
        for (ULONG s : c.Samples) {
            ASSERT_EQ(m_Info->AppendMemorySampleForTest(s), STATUS_SUCCESS);
            last = s;
        }
        ASSERT_EQ(m_Info->GetAverageAndMaxMemoryUsage(&average, &maximum), STATUS_SUCCESS);
        EXPECT_EQ(average, c.Average);
        EXPECT_EQ(maximum, c.Maximum);
        // Only the last sample is left for the next window.
        ASSERT_EQ(m_Info->GetAverageAndMaxMemoryUsage(&average, &maximum), STATUS_SUCCESS);
        EXPECT_EQ(average, last);
        EXPECT_EQ(maximum, last);
        ULONG drop = 0;
        EXPECT_EQ(ComputeMemoryUsage(nullptr, 0, &average, &drop), STATUS_INTERNAL_ERROR);
        m_Info->Release();
        m_Info = new (QvNonPaged, QV_TAG_OBJECT) SystemInfo(nullptr, m_RootText.c_str());
    }
    ULONG average = 0, maximum = 0;
    EXPECT_EQ(m_Info->GetAverageAndMaxMemoryUsage(&average, &maximum), STATUS_INTERNAL_ERROR);
    ASSERT_EQ(m_Info->SampleMemoryUsage(), STATUS_SUCCESS);
    ASSERT_EQ(m_Info->GetAverageAndMaxMemoryUsage(&average, &maximum), STATUS_SUCCESS);
    EXPECT_GT(maximum, 0u);
    ULONG first = 1, second = 1;
    EXPECT_EQ(m_Info->GetUsageReserved(&first, &second), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(first + second, 0u);
}

TEST_F(SystemInfoTest, CountersArePublishedAndUpdated)
{
    qv::testing::FakeTelemetry telemetry;
    qv::testing::InstalledService<ITelemetryServices> installed(QvInstallTelemetryServices, &telemetry);
    ASSERT_EQ(m_Info->Initialize(), STATUS_SUCCESS);
    m_Info->UpdateUsageCounters(100, 103, 25, 80);
    void *view = nullptr;
    ASSERT_EQ(m_Info->QueryInterface(41000, &view), STATUS_SUCCESS);
    auto *controller = static_cast<ITelemetryController *>(static_cast<ITelemetryComponent *>(view));
    auto arrays = qv::testing::FakeTelemetry::PublishedArrays(controller);
    ASSERT_EQ(arrays.size(), 1u);
    ASSERT_EQ(arrays[0]->GetCounterCount(), 4u);
    const char16_t *names[] = {u"Average RAM Usage", u"Max RAM Usage", u"Average CPU Usage", u"Max CPU Usage"};
    const LONG64 values[] = {100, 103, 25, 80};
    for (ULONG i = 0; i < 4; ++i) {
        ReferencedValue key{};
        LONG64 value = -1;
        ASSERT_EQ(arrays[0]->GetCounter(i, &value, &key), STATUS_SUCCESS);
        EXPECT_EQ(value, values[i]);
        UNICODE_STRING expected;
        RtlInitUnicodeString(&expected, names[i]);
        ASSERT_NE(ReferencedValueGetString(&key), nullptr);
        EXPECT_TRUE(
            RtlEqualUnicodeString(ReferencedUnicodeString::GetString(ReferencedValueGetString(&key)), &expected, FALSE))
            << i;
        ReferencedValueClear(&key);
    }
    for (ITelemetryCounterArray *array : arrays) {
        array->Release();
    }
    controller->Release();
    void *other = nullptr;
    EXPECT_EQ(m_Info->QueryInterface(4711, &other), STATUS_NOINTERFACE);
    m_Info->Release();
    m_Info = new (QvNonPaged, QV_TAG_OBJECT) SystemInfo(nullptr, m_RootText.c_str());
}

TEST_F(SystemInfoTest, ReleaseFileIsTheFirstThatOpensCutTo4096Bytes)
{
    qv::testing::TraceCapture trace(TRACE_LEVEL_VERBOSE);
    UNICODE_STRING name{};
    SYSTEM_INFO_BUFFER contents{};
    m_Info->GetOsReleaseFile(&name, &contents);
    EXPECT_EQ(name.Length, 0);
    EXPECT_EQ(contents.Data, nullptr);
    EXPECT_EQ(trace.Text(), "");

    WriteText(m_Root.Path() / "etc/os-release", "ID=debian\n");
    WriteText(m_Root.Path() / "etc/lsb-release", "DISTRIB_ID=x\n");
    m_Info->GetOsReleaseFile(&name, &contents);
    EXPECT_EQ(Narrow(name), "/etc/os-release");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(contents.Data), contents.Size), "ID=debian\n");
    RtlFreeUnicodeString(&name);
    FreeSystemInfoBuffer(&contents);

    const std::string large(5000, 'r');
    WriteText(m_Root.Path() / "etc/centos-release", large);
    m_Info->GetOsReleaseFile(&name, &contents);
    EXPECT_EQ(Narrow(name), "/etc/centos-release");
    EXPECT_EQ(contents.Size, 4096u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(contents.Data), contents.Size), large.substr(0, 4096));
    RtlFreeUnicodeString(&name);
    FreeSystemInfoBuffer(&contents);
}

TEST_F(SystemInfoTest, BootArgsVersionAndBaseImage)
{
    WriteText(m_Root.Path() / "proc/cmdline", "console=ttyS0 root=/dev/vda rw\n");
    QvSetHostFactsRoot(m_RootText.c_str());
    UNICODE_STRING text{};
    EXPECT_EQ(m_Info->GetBootArgs(&text), STATUS_SUCCESS);
    EXPECT_EQ(Narrow(text), "console=ttyS0 root=/dev/vda rw");
    RtlFreeUnicodeString(&text);
    QvSetHostFactsRoot(nullptr);

    struct utsname name {};
    strcpy(name.sysname, "Linux");
    strcpy(name.nodename, "node1");
    strcpy(name.release, "6.18.0");
    strcpy(name.version, "#1 SMP");
    strcpy(name.machine, "x86_64");
    ASSERT_EQ(m_Info->GetVersionString(&name, &text), STATUS_SUCCESS);
    EXPECT_EQ(Narrow(text), "Linux node1 6.18.0 #1 SMP x86_64");
    RtlFreeUnicodeString(&text);

    // Outside the host namespaces there is no base image to read.
    m_Info->GetBaseImage(&text);
    EXPECT_EQ(text.Buffer, nullptr);
}

TEST(SystemInfoBaseImageTest, TagLine)
{
    struct Case {
        const char *Name;
        std::string Text;
        NTSTATUS Status;
        const char *Image;
    };
    const Case cases[] = {
        {"first tag line", "NAME=x\nUBI_TAG=8.9-1107\nUBI_TAG=other\n", STATUS_SUCCESS, "8.9-1107"},
        {"last line without newline", "A=1\nUBI_TAG=9.3", STATUS_SUCCESS, "9.3"},
        {"empty tag", "UBI_TAG=\n", STATUS_SUCCESS, ""},
        {"not at the line start", "X UBI_TAG=1\n", STATUS_UNSUCCESSFUL, nullptr},
        {"no tag line", "NAME=ubi\nVERSION=8\n", STATUS_UNSUCCESSFUL, nullptr},
        {"empty file", "", STATUS_UNSUCCESSFUL, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        UNICODE_STRING image{};
        EXPECT_EQ(ParseBaseImage(c.Text.data(), c.Text.size(), &image), c.Status);
        if (c.Image != nullptr) {
            EXPECT_EQ(Narrow(image), c.Image);
        }
        RtlFreeUnicodeString(&image);
    }
}

TEST(SystemInfoFactoryTest, OneInstancePerProcess)
{
    qv::testing::FakeTelemetry telemetry;
    qv::testing::InstalledService<ITelemetryServices> installed(QvInstallTelemetryServices, &telemetry);
    IObject *first = nullptr;
    IObject *second = nullptr;
    ASSERT_EQ(CreateSystemInfoInstance(nullptr, &first), STATUS_SUCCESS);
    ASSERT_EQ(CreateSystemInfoInstance(nullptr, &second), STATUS_SUCCESS);
    EXPECT_EQ(first, second);
    ISystemInfo *info = nullptr;
    ASSERT_EQ(first->QueryInterface(IID_ISystemInfo, reinterpret_cast<void **>(&info)), STATUS_SUCCESS);
    info->Release();
    second->Release();
    first->Release();
}

} // namespace
