// Python scripts: the interpreter package is requested once, checked by its
// digest from the same descriptor it is unpacked from, unpacked into a work
// directory per run that goes with the run, and refused with the location of
// each failing step.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/work_queue_components.h"
#include "response/remote/ktx_arguments.h"
#include "response/remote/ktx_events.h"
#include "response/remote/ktx_python_handler.h"
#include "response/remote/remote_response_actor.h"
#include "response/remote/tests/remote_test_support.h"
#include "response/tasks/task.h"
#include "runtime/base/pool.h"
#include "runtime/testing/fake_hash_services.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/temp_root.h"
#include "sim/content/tar_writer.h"

namespace {

using namespace qv::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kInterpreterScript[] = "#!/bin/sh\necho \"py:$*\"\n";

class PythonScriptTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Bus.SetContext(m_Program.Context());
        ActiveTestBus() = &m_Bus;
        SetActiveEventBusRoutine(ActiveTestBusRoutine);
        // A package left from before is removed at start-up.
        fs::create_directories(KtxPythonHandler::PackageDirectory());
        std::ofstream(KtxPythonHandler::PackagePath()) << "old";
        m_Actor = new (QvNonPaged, QV_TAG_OBJECT) RemoteResponseActor(m_Program.Context());
        ASSERT_NE(m_Actor, nullptr);
        ASSERT_EQ(m_Actor->Initialize(), STATUS_SUCCESS);
        ASSERT_FALSE(fs::exists(KtxPythonHandler::PackageDirectory()));
    }
    void TearDown() override
    {
        if (m_Actor != nullptr) {
            static_cast<IObject *>(static_cast<IEventReceiver *>(m_Actor))->Release();
        }
        // Tasks, their strings and the package digest all went with the actor.
        EXPECT_EQ(m_Counters.Objects(QV_TAG_KTX_STRING), 0);
        EXPECT_EQ(m_Counters.Objects(QV_TAG_KTX_PYTHON), 0);
        SetActiveEventBusRoutine(nullptr);
        ActiveTestBus() = nullptr;
        m_Bus.Clear();
    }

    void Deliver(IEvent *event)
    {
        ASSERT_NE(event, nullptr);
        EVENT_DISPATCH_INFO info{};
        info.Bus = &m_Bus;
        m_Actor->HandleEvent(&info, event, 0);
        event->Release();
    }
    // A code-10 request; waits for its last response.
    Response RunPython(const std::string &script = "\"$1\"Python/bin/qvpython hello \"$2\"")
    {
        m_Bus.Clear();
        RequestFields wanted;
        wanted.Code = 10;
        wanted.Script = script;
        wanted.Arguments[FIELD_MAIL_ARGUMENTS] = "x";
        Deliver(BuildRequest(m_Program, &m_Bus, wanted));
        EXPECT_TRUE(m_Bus.WaitForLast());
        const std::vector<Response> responses = m_Bus.Responses();
        if (responses.empty()) {
            return {};
        }
        Response last = responses.back();
        last.Stdout = JoinedStdout(responses);
        return last;
    }
    // Places the package the package manager would place.
    void PlacePackage(unsigned interpreterMode = 0755)
    {
        fs::create_directories(KtxPythonHandler::PackageDirectory());
        ASSERT_TRUE(qv::sim::WriteTarArchiveFile(
            KtxPythonHandler::PackagePath(), {{"Python/", true, 0755, ""},
                                              {"Python/bin/", true, 0755, ""},
                                              {"Python/bin/qvpython", false, interpreterMode, kInterpreterScript}}));
    }
    std::vector<UCHAR> PackageDigest()
    {
        const int fd = open(KtxPythonHandler::PackagePath().c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        PSIZED_BUFFER digest = nullptr;
        EXPECT_EQ(ReadFileDigest(fd, &digest), STATUS_SUCCESS);
        close(fd);
        std::vector<UCHAR> bytes(digest->Data, digest->Data + digest->Size);
        ExFreePoolWithTag(digest, QV_TAG_INLINE_SIZED);
        return bytes;
    }
    void SendPackageStatus(ULONG status, const std::vector<UCHAR> *hash, const char *package = "KTX_PYTHON")
    {
        IPopulateEvent *populate = nullptr;
        ASSERT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        populate->InitializeEvent(EVENT_PACKAGE_STATUS, &m_Bus);
        const std::u16string id = Wide(package);
        UNICODE_STRING idText{static_cast<USHORT>(id.size() * 2), static_cast<USHORT>(id.size() * 2),
                              const_cast<WCHAR *>(id.data())};
        populate->SetFieldData(FIELD_PACKAGE_IDENTIFIER, &idText);
        populate->SetFieldData(FIELD_STATUS, &status);
        std::vector<UCHAR> copy = hash != nullptr ? *hash : std::vector<UCHAR>();
        SIZED_BUFFER hashBuffer{static_cast<ULONG>(copy.size()), copy.data()};
        if (hash != nullptr) {
            populate->SetFieldData(FIELD_PACKAGE_VERSION_HASH, &hashBuffer);
        }
        IEvent *event = nullptr;
        populate->CompleteEvent(&event, COMPLETE_EVENT_ALLOW_MISSING);
        populate->Release();
        Deliver(event);
    }
    void SendInternalAction(UCHAR action)
    {
        IPopulateEvent *populate = nullptr;
        ASSERT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        populate->InitializeEvent(EVENT_REMOTE_RESPONSE_PYTHON_INTERNAL_ACTION, &m_Bus);
        populate->SetFieldData(FIELD_REMOTE_RESPONSE_PYTHON_ACTION, &action);
        IEvent *event = nullptr;
        populate->CompleteEvent(&event, COMPLETE_EVENT_ALLOW_MISSING);
        populate->Release();
        Deliver(event);
    }
    // Entries of the package directory other than the package.
    std::vector<std::string> WorkDirectories()
    {
        std::vector<std::string> found;
        std::error_code ec;
        for (const auto &entry : fs::directory_iterator(KtxPythonHandler::PackageDirectory(), ec)) {
            if (entry.path().filename() != "qvpython.tar") {
                found.push_back(entry.path().string());
            }
        }
        return found;
    }
    // The work directory goes with its task, just after the last answer.
    bool WaitNoWorkDirectories()
    {
        const auto limit = std::chrono::steady_clock::now() + 5s;
        while (!WorkDirectories().empty() && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(5ms);
        }
        return WorkDirectories().empty();
    }

    PoolCounters m_Counters;
    TempRoot m_Root;
    FakeHashServices m_Hash;
    InstalledService<IHashServices> m_InstalledHash{QvInstallHashServices, &m_Hash};
    CompiledConfiguration m_Config{kRemoteResponseSource};
    ProgramContext m_Program{{CLID_PopulateEvent, CLID_WorkQueuePassive}};
    ThreadedBus m_Bus{&m_Config.Sub()->Manifest};
    RemoteResponseActor *m_Actor = nullptr;
};

constexpr char kUnavailable[] =
    "The execution of the Python script command failed due to unavailability of python package.";

TEST_F(PythonScriptTest, TheFirstCommandRequestsThePackageOnce)
{
    Response r = RunPython();
    EXPECT_EQ(r.Message.value_or(""), kUnavailable);
    EXPECT_EQ(r.ErrorCode.value_or(0), KTX_ERROR_GENERAL);
    EXPECT_EQ(r.LastSequence, 1u);
    EXPECT_EQ(m_Bus.Count(EVENT_PACKAGE_REQUIRED), 1u);
    EXPECT_TRUE(fs::is_directory(KtxPythonHandler::PackageDirectory()));
    r = RunPython();
    EXPECT_EQ(r.Message.value_or(""), kUnavailable);
    EXPECT_EQ(m_Bus.Count(EVENT_PACKAGE_REQUIRED), 0u) << "a second request within 30 minutes";
}

TEST_F(PythonScriptTest, AScriptRunsTheUnpackedInterpreterAndItsDirectoryGoesWithIt)
{
    RunPython();
    PlacePackage();
    const std::vector<UCHAR> digest = PackageDigest();
    SendPackageStatus(0, &digest);
    ASSERT_TRUE(m_Actor->PythonHandlerForTest()->IsPackageAvailableForTest());
    const Response r = RunPython();
    EXPECT_FALSE(r.ErrorCode.has_value()) << r.Message.value_or("");
    EXPECT_EQ(r.Stdout.value_or(""), "py:hello x\n");
    EXPECT_TRUE(WaitNoWorkDirectories());
    EXPECT_TRUE(fs::exists(KtxPythonHandler::PackagePath()));
}

TEST_F(PythonScriptTest, APackageThatFailsItsChecksIsNeverRunAndIsRequestedAgain)
{
    const struct {
        const char *Name;
        unsigned Mode;
        bool WrongDigest;
        std::string Start;
    } cases[] = {
        {"digest differs", 0755, true, "The execution of the Python script command failed due to validation"},
        {"no owner execute", 0055, false, "An error has occurred: L0000015e"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        PlacePackage(c.Mode);
        std::vector<UCHAR> digest = PackageDigest();
        if (c.WrongDigest) {
            digest[0] ^= 1;
        }
        SendPackageStatus(0, &digest);
        ASSERT_TRUE(m_Actor->PythonHandlerForTest()->IsPackageAvailableForTest());
        const Response r = RunPython();
        EXPECT_EQ(r.Message.value_or("").substr(0, c.Start.size()), c.Start);
        EXPECT_FALSE(r.Stdout.value_or("").find("py:") != std::string::npos) << "the interpreter ran";
        EXPECT_EQ(m_Bus.Count(EVENT_PACKAGE_REQUIRED), 1u);
        EXPECT_TRUE(WaitNoWorkDirectories());
    }
}

TEST_F(PythonScriptTest, PackageStatusesThatNameNoUsablePackage)
{
    PlacePackage();
    std::vector<UCHAR> digest = PackageDigest();
    std::vector<UCHAR> shorter(digest.begin(), digest.end() - 1);
    std::vector<UCHAR> longer = digest;
    longer.push_back(0);
    const struct {
        const char *Name;
        ULONG Status;
        const std::vector<UCHAR> *Hash;
    } cases[] = {
        {"31-byte digest", 0, &shorter},
        {"33-byte digest", 0, &longer},
        {"no digest", 0, nullptr},
        {"failed", 0xC0000001, &digest},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        PlacePackage();
        m_Bus.Clear();
        SendPackageStatus(c.Status, c.Hash);
        EXPECT_FALSE(m_Actor->PythonHandlerForTest()->IsPackageAvailableForTest());
        EXPECT_FALSE(fs::exists(KtxPythonHandler::PackagePath())) << "the package stays";
        EXPECT_EQ(m_Bus.Bytes(EVENT_REMOTE_RESPONSE_PYTHON_INTERNAL_ACTION, FIELD_REMOTE_RESPONSE_PYTHON_ACTION),
                  std::vector<UCHAR>{KTX_PYTHON_PACKAGE_DELETED});
        EXPECT_EQ(RunPython().Message.value_or(""), kUnavailable);
    }
    // Another package's status is not ours.
    SendPackageStatus(0, &digest, "OTHER");
    EXPECT_FALSE(m_Actor->PythonHandlerForTest()->IsPackageAvailableForTest());
}

TEST_F(PythonScriptTest, ActionsDisableAndEnableThePackage)
{
    PlacePackage();
    const std::vector<UCHAR> digest = PackageDigest();
    SendPackageStatus(0, &digest);
    m_Bus.Clear();
    SendInternalAction(KTX_PYTHON_DISABLE);
    EXPECT_FALSE(fs::exists(KtxPythonHandler::PackagePath()));
    EXPECT_EQ(RunPython().Message.value_or(""), kUnavailable);
    EXPECT_EQ(m_Bus.Count(EVENT_PACKAGE_REQUIRED), 0u) << "requested while disabled";
    m_Bus.Clear();
    SendInternalAction(KTX_PYTHON_ENABLE);
    EXPECT_EQ(m_Bus.Count(EVENT_PACKAGE_REQUIRED), 1u);
}

TEST_F(PythonScriptTest, AnExistingWorkDirectoryFailsTheRunAndIsLeftAlone)
{
    PlacePackage();
    const std::vector<UCHAR> digest = PackageDigest();
    SendPackageStatus(0, &digest);
    const std::string existing = KtxPythonHandler::PackageDirectory() + "{existing}/";
    fs::create_directories(existing);
    std::ofstream(existing + "kept") << "x";
    ULONG location = 0;
    const WCHAR *message = nullptr;
    bool created = true;
    EXPECT_NE(m_Actor->PythonHandlerForTest()->PreparePackage(existing.c_str(), &location, &message, &created),
              STATUS_SUCCESS);
    EXPECT_EQ(location, static_cast<ULONG>(KTX_LOCATION_EXTRACT));
    EXPECT_FALSE(created);
    EXPECT_TRUE(fs::exists(existing + "kept"));
    EXPECT_TRUE(m_Actor->PythonHandlerForTest()->IsPackageAvailableForTest()) << "the package was not at fault";
}

TEST_F(PythonScriptTest, ANamespacedSensorRefusesPythonScripts)
{
    m_Actor->PythonHandlerForTest()->SetPythonEnabledForTest(false);
    const Response r = RunPython();
    EXPECT_EQ(r.Message.value_or(""), "Python execution not supported on deamonset sensor.");
    EXPECT_EQ(m_Bus.Count(EVENT_PACKAGE_REQUIRED), 0u);
}

} // namespace
