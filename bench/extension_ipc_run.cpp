// One mode of bench/extension_ipc_compare.sh, for --seconds, one event in
// flight at a time:
//   extension  a 200-byte event: SendEvent -> send queue -> sender thread ->
//              codec and data channel -> the fake extension's echo ->
//              receiver thread -> validation -> receive queue -> ReceiveEvent
//   bare       the same datagram bytes ping-ponged between two threads over a
//              SOCK_SEQPACKET pair
// Prints "rate <round trips per second>" and "p99 <microseconds>".

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/event_codec.h"
#include "response/extensions/extension_manager.h"
#include "response/extensions/tests/extension_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

void Report(std::vector<double> &latencies, double seconds)
{
    std::sort(latencies.begin(), latencies.end());
    const double p99 = latencies.empty() ? 0 : latencies[latencies.size() * 99 / 100];
    printf("rate %.0f\np99 %.1f\n", static_cast<double>(latencies.size()) / seconds, p99);
}

// The payload's size on the wire for a 200-byte event.
constexpr size_t kEventBytes = 200;

int Bare(double seconds)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        return 1;
    }
    std::thread echo([fd = pair[1]] {
        unsigned char buffer[EXTENSION_IPC_BUFFER_SIZE];
        for (;;) {
            const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
            if (got <= 0 || send(fd, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) < 0) {
                return;
            }
        }
    });
    std::vector<unsigned char> datagram(EXTENSION_IPC_HEADER_SIZE + kEventBytes, 0x42);
    std::vector<unsigned char> back(EXTENSION_IPC_BUFFER_SIZE);
    std::vector<double> latencies;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        const auto start = Clock::now();
        if (send(pair[0], datagram.data(), datagram.size(), MSG_NOSIGNAL) < 0 ||
            recv(pair[0], back.data(), back.size(), 0) <= 0) {
            break;
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    shutdown(pair[0], SHUT_RDWR);
    echo.join();
    close(pair[0]);
    close(pair[1]);
    Report(latencies, seconds);
    return 0;
}

class Harness : public qv::testing::ExtensionBusTest {
public:
    void TestBody() override {}
    int Run(const char *fake, double seconds)
    {
        SetUp();
        if (::testing::Test::HasFatalFailure()) {
            return 1;
        }
        auto *manager = new (QvNonPaged, QV_TAG_OBJECT) SarnelExtensionManager(Context());
        if (!NT_SUCCESS(manager->Initialize())) {
            return 1;
        }
        SetExtensionCapSysAdminForTest(0);
        std::string program = fake;
        char *argv[] = {program.data(), nullptr};
        char *envp[] = {nullptr};
        ExtensionTaskConfig config{};
        config.PolicyComponentId = 10001;
        config.RestartWindowSeconds = 600;
        config.CheckNamespaceCapability = true;
        config.CgroupOptional = true;
        auto *types = static_cast<LONG *>(ExAllocatePoolWithTag(0, sizeof(LONG), QV_TAG_EXTENSION_TASK));
        types[0] = static_cast<LONG>(qv::testing::kTestEventId & 0xFFFF);
        config.AllowedEventTypes = {1, 1, types};
        auto *spec =
            static_cast<TaskParameters *>(ExAllocatePoolWithTag(0, sizeof(TaskParameters), QV_TAG_EXTENSION_TASK));
        *spec = TaskParameters{};
        spec->Argv = argv;
        spec->Envp = envp;
        spec->MountNamespaceFd = -1;
        for (int &option : spec->DescriptorOptions) {
            option = EXTENSION_FD_DEV_NULL;
        }
        SarnelExtensionTaskHandle handle;
        InitializeExtensionTaskHandle(&handle);
        if (!NT_SUCCESS(manager->CreateExtensionTask(&handle, &config, &spec)) ||
            !NT_SUCCESS(manager->StartExtensionTask(&handle))) {
            fprintf(stderr, "the fake extension did not start\n");
            return 1;
        }
        const struct timespec wait = {10, 0};
        IEvent *event = nullptr;
        if (manager->ReceiveEvent(&handle, &wait, &event) != STATUS_SUCCESS) {
            return 1;
        }
        event->Release(); // the running status
        // A blob that makes the encoded event 200 bytes.
        IEvent *probe = MakeTestEvent(1, 1);
        UCHAR buffer[1024];
        ULONG length = 0;
        (void)SerializeEvent(&m_Bus, probe, buffer, sizeof(buffer), EVENT_FORMAT_EXTENSION_TASK, &length);
        probe->Release();
        IEvent *payload = MakeTestEvent(1, static_cast<ULONG>(kEventBytes - (length - 1)));
        std::vector<double> latencies;
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < end) {
            const auto start = Clock::now();
            if (manager->SendEvent(&handle, payload) != STATUS_SUCCESS ||
                manager->ReceiveEvent(&handle, &wait, &event) != STATUS_SUCCESS) {
                fprintf(stderr, "the round trip failed\n");
                return 1;
            }
            event->Release();
            latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        payload->Release();
        (void)manager->StopExtensionTask(&handle);
        (void)manager->CloseExtensionTask(&handle);
        manager->Release();
        TearDown();
        Report(latencies, seconds);
        return 0;
    }
};

} // namespace

int main(int argc, char **argv)
{
    std::string mode = "bare";
    double seconds = 3;
    const char *fake = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--mode=", 0) == 0) {
            mode = arg.substr(7);
        } else if (arg.rfind("--seconds=", 0) == 0) {
            seconds = atof(arg.c_str() + 10);
        } else if (arg.rfind("--fake=", 0) == 0) {
            fake = argv[i] + 7;
        }
    }
    if (mode == "bare") {
        return Bare(seconds);
    }
    if (mode == "extension" && fake != nullptr) {
        Harness harness;
        return harness.Run(fake, seconds);
    }
    fprintf(stderr, "usage: %s --mode=bare|extension [--seconds=S] [--fake=PATH]\n", argv[0]);
    return 2;
}
