// The sensor update's installer run through the programs' host: the real task
// runner executes the downloaded file by descriptor only when its SHA-256 is
// the record's, retries while the file is busy, and counts only exactly
// "Success!\n" as success.

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/component_manager.h"
#include "core/core_classes.h"
#include "core/event.h"
#include "core/event_components.h"
#include "core/populate_event.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/recording_bus.h"
#include "files/hash_context.h"
#include "runtime/base/hash_services.h"
#include "runtime/base/pool.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"
#include "sensor/state/tls_library.h"
#include "sensor/update_host.h"

// This program's class table: core's own rows.
std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return CoreClassRows; }
NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}

namespace fs = std::filesystem;

namespace {

using qv::testing::CompiledConfiguration;
using qv::testing::ProgramContext;
using qv::testing::RecordingBus;

constexpr const char *kSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x4000426 class 0x472 }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver update 0x4000426
    field 4    Status            type 3      wire 0
    field 15   ConfigurationName type 0x2006 wire 2
    field 47   RequestorId       type 3      wire 0
    event 0x310000B8 SensorUpdateManifestDownloadComplete { Status ConfigurationName RequestorId optional }
    event 0x310004DF InstallerDownloadComplete { Status ConfigurationName RequestorId optional }
    route InstallerDownloadComplete { node never { no { now update } } }
)";

std::vector<UCHAR> g_Digest;
std::vector<ULONG> g_Downloads;
int g_Restarts = 0;
int g_BusyFd = -1;
std::vector<ULONG> g_Sleeps;

NTSTATUS ReadManifest(PCUNICODE_STRING, void *context, NTSTATUS (*record)(void *, const UpdateManifestRecord &, ULONG),
                      void **manifest)
{
    *manifest = nullptr;
    return record(context, {1247, u"", u"", g_Digest}, 0);
}
NTSTATUS RequestDownload(IEventBus *, void *, ULONG, ULONG id)
{
    g_Downloads.push_back(id);
    return STATUS_SUCCESS;
}
void FreeManifest(void *) {}
NTSTATUS Restart()
{
    ++g_Restarts;
    return STATUS_SUCCESS;
}
// The first pause ends the other writer, so the next run can execute.
void Sleep(ULONG seconds)
{
    g_Sleeps.push_back(seconds);
    if (g_BusyFd >= 0) {
        close(g_BusyFd);
        g_BusyFd = -1;
    }
}

std::vector<UCHAR> Sha256(const std::string &text)
{
    std::vector<UCHAR> digest(32);
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

struct Text {
    explicit Text(const std::string &text) : Chars(text.begin(), text.end())
    {
        Value.Buffer = Chars.data();
        Value.Length = static_cast<USHORT>(Chars.size() * 2);
        Value.MaximumLength = Value.Length;
    }
    std::u16string Chars;
    UNICODE_STRING Value{};
};

class UpdateHostTest : public ::testing::Test {
protected:
    // The start-up binds the crypto library once per process; the digest
    // check needs it.
    static void SetUpTestSuite() { ASSERT_EQ(LoadTlsLibrary(), STATUS_SUCCESS); }

    void SetUp() override
    {
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Host = *GetSensorUpdateProgramHost();
        m_Host.ReadManifest = ReadManifest;
        m_Host.RequestDownload = RequestDownload;
        m_Host.FreeManifest = FreeManifest;
        m_Host.RestartForCloudUpdate = Restart;
        m_Host.Sleep = Sleep;
        m_Previous = InstallSensorUpdateHost(&m_Host);
        g_Downloads.clear();
        g_Sleeps.clear();
        g_Restarts = 0;
        m_Actor = new (QvNonPaged, QV_TAG_OBJECT) SensorUpdateActor(m_Program.Context());
        ASSERT_EQ(m_Actor->Initialize(), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        if (HasFailure()) {
            std::cerr << m_Trace.Text();
        }
        m_Actor->Release();
        InstallSensorUpdateHost(m_Previous);
        if (g_BusyFd >= 0) {
            close(g_BusyFd);
            g_BusyFd = -1;
        }
    }

    void Send(ULONG eventId, const std::string &name, const ULONG *id)
    {
        IPopulateEvent *populate = nullptr;
        ASSERT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        ASSERT_EQ(populate->InitializeEvent(eventId, &m_Bus), STATUS_SUCCESS);
        const Text text(name);
        const ULONG status = 0;
        EXPECT_EQ(populate->SetFieldData(FIELD_STATUS, &status), STATUS_SUCCESS);
        EXPECT_EQ(populate->SetFieldData(FIELD_CONFIGURATION_NAME, &text.Value), STATUS_SUCCESS);
        if (id != nullptr) {
            EXPECT_EQ(populate->SetFieldData(FIELD_REQUESTOR_ID, id), STATUS_SUCCESS);
        }
        IEvent *event = nullptr;
        ASSERT_EQ(populate->CompleteEvent(&event, COMPLETE_EVENT_ALLOW_MISSING), STATUS_SUCCESS);
        populate->Release();
        EVENT_DISPATCH_INFO info{};
        info.Bus = &m_Bus;
        m_Actor->HandleEvent(&info, event, 0);
        event->Release();
    }

    // Writes the installer, delivers the manifest and the file, and answers
    // whether the installer ran.
    bool Install(const std::string &script, const std::vector<UCHAR> &digest, bool busy = false)
    {
        const fs::path marker = m_Root.Path() / "ran";
        fs::remove(marker);
        const std::string content = "#!/bin/sh\necho run >> " + marker.string() + "\n" + script;
        const fs::path installer = m_Root.Path() / "opt" / "sarnel-update-42";
        std::ofstream(installer) << content;
        g_Digest = digest.empty() ? Sha256(content) : digest;
        if (busy) {
            g_BusyFd = open(installer.c_str(), O_WRONLY | O_CLOEXEC);
        }
        g_Downloads.clear();
        Send(0x310000B8, "update.manifest", nullptr);
        EXPECT_EQ(g_Downloads.size(), 1u);
        if (g_Downloads.empty()) {
            return false;
        }
        Send(0x310004DF, "sarnel-update-42", &g_Downloads[0]);
        EXPECT_FALSE(fs::exists(installer)) << "the installer is removed in every case";
        return fs::exists(marker);
    }

    qv::testing::TempRoot m_Root;
    qv::testing::TraceCapture m_Trace;
    // The programs' file hashing, which the task runner's digest check uses.
    qv::testing::InstalledService<IHashServices> m_Hash{QvInstallHashServices, GetFileHashServices()};
    CompiledConfiguration m_Config{kSource};
    ProgramContext m_Program{{CLID_PopulateEvent}};
    RecordingBus m_Bus{m_Config.Ok() ? &m_Config.Sub()->Manifest : nullptr};
    SensorUpdateHost m_Host{};
    const SensorUpdateHost *m_Previous = nullptr;
    SensorUpdateActor *m_Actor = nullptr;
};

TEST_F(UpdateHostTest, CheckedInstallerRunsAndOnlyExactSuccessCounts)
{
    EXPECT_TRUE(Install("printf 'Success!\\n'\n", {}));
    EXPECT_EQ(g_Restarts, 1);
    EXPECT_TRUE(Install("printf 'Success!'\n", {}));
    EXPECT_EQ(g_Restarts, 1) << "without the line feed it failed";
    EXPECT_TRUE(Install("printf 'Success!\\n'; exit 3\n", {}));
    EXPECT_EQ(g_Restarts, 1) << "a failing exit code";
}

TEST_F(UpdateHostTest, AFileWhoseDigestDiffersIsNeverRun)
{
    EXPECT_FALSE(Install("printf 'Success!\\n'\n", std::vector<UCHAR>(32, 0x11)));
    EXPECT_EQ(g_Restarts, 0);
}

TEST_F(UpdateHostTest, ABusyInstallerIsRetried)
{
    EXPECT_TRUE(Install("printf 'Success!\\n'\n", {}, true));
    EXPECT_EQ(g_Sleeps, std::vector<ULONG>{1});
    EXPECT_EQ(g_Restarts, 1);
}

} // namespace
