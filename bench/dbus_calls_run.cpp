// One run of the D-Bus call comparison (dbus_calls_compare.sh drives it):
//   ours PARAMS N      open a connection through our client, N GetId calls
//   libdbus ADDRESS N  the same through libdbus (send_with_reply_and_block)
//   enumerate PARAMS   one full enumeration of the stand-in's units by the
//                      systemd actor
//   storm PARAMS FIFO N  the actor monitoring; N UnitNew asked of the
//                      stand-in through its control FIFO; the time from that
//                      request to each unit's event, and the throttled count
// Each prints one line: mode, open time, calls per second, p50 and p99 of a
// call in microseconds (enumerate: units and seconds).

#include <dbus/dbus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/testing/manifest_bus.h"
#include "dbus/dbus_connection.h"
#include "dbus/systemd/systemd_service_actor.h"
#include "runtime/text/strings.h"

namespace {

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void Report(const char *mode, double openUs, std::vector<double> &calls, double totalSeconds)
{
    std::sort(calls.begin(), calls.end());
    double p50 = calls.empty() ? 0 : calls[calls.size() / 2];
    double p99 = calls.empty() ? 0 : calls[std::min(calls.size() - 1, calls.size() * 99 / 100)];
    printf("%s open_us=%.0f rate=%.0f p50_us=%.1f p99_us=%.1f\n", mode, openUs, calls.size() / totalSeconds, p50, p99);
}

int Ours(const char *parameters, int count)
{
    auto start = Clock::now();
    DbusConnectionResult opened = DbusConnection::Open("unix", parameters, kDbusOpenTimeoutMs);
    double openUs = Micros(Clock::now() - start);
    if (opened.m_Status != STATUS_SUCCESS) {
        fprintf(stderr, "open failed: %08x\n", opened.m_Status);
        return 1;
    }
    std::vector<double> calls;
    calls.reserve(count);
    auto begin = Clock::now();
    for (int i = 0; i < count; ++i) {
        auto t = Clock::now();
        DbusMessageResult reply = opened.m_Connection.CallMethod0(kDbusBusAddress, "GetId");
        if (reply.m_Status != STATUS_SUCCESS || reply.m_Message.GetType() != DbusMessageMethodReturn) {
            fprintf(stderr, "call failed: %08x\n", reply.m_Status);
            return 1;
        }
        calls.push_back(Micros(Clock::now() - t));
    }
    Report("ours", openUs, calls, std::chrono::duration<double>(Clock::now() - begin).count());
    return 0;
}

int Libdbus(const char *address, int count)
{
    DBusError error;
    dbus_error_init(&error);
    auto start = Clock::now();
    DBusConnection *connection = dbus_connection_open_private(address, &error);
    if (connection == nullptr || !dbus_bus_register(connection, &error)) {
        fprintf(stderr, "libdbus open failed: %s\n", error.message != nullptr ? error.message : "?");
        return 1;
    }
    double openUs = Micros(Clock::now() - start);
    std::vector<double> calls;
    calls.reserve(count);
    auto begin = Clock::now();
    for (int i = 0; i < count; ++i) {
        auto t = Clock::now();
        DBusMessage *call = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                         "org.freedesktop.DBus", "GetId");
        DBusMessage *reply = dbus_connection_send_with_reply_and_block(connection, call, 5000, &error);
        dbus_message_unref(call);
        if (reply == nullptr) {
            fprintf(stderr, "libdbus call failed: %s\n", error.message);
            return 1;
        }
        dbus_message_unref(reply);
        calls.push_back(Micros(Clock::now() - t));
    }
    Report("libdbus", openUs, calls, std::chrono::duration<double>(Clock::now() - begin).count());
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
    return 0;
}

class CountingThrower final : public qv::testing::TestObject<IThrowEvent> {
public:
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    NTSTATUS ThrowEvent(LONG, IEventBus *, IEvent *event) override
    {
        if (event != nullptr) {
            event->Release();
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS PopulateAndThrowEvent(LONG, ULONG, const THROW_EVENT_FIELD_LIST *) override
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Times.push_back(Clock::now());
        m_Count.fetch_add(1);
        return STATUS_SUCCESS;
    }
    std::atomic<ULONG> m_Count{0};
    std::mutex m_Lock;
    std::vector<Clock::time_point> m_Times;
};

int Enumerate(const char *parameters)
{
    WorkQueue queue(FALSE, 2);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"dbusbench");
    if (queue.Initialize(&name) != STATUS_SUCCESS) {
        return 1;
    }
    CountingThrower thrower;
    auto *actor = new (QvNonPaged, QV_TAG_OBJECT) SystemdServiceActor(nullptr);
    SystemdServiceActor::TestSetup setup{&thrower, &queue, "/", parameters, kSystemdActorTimings, nullptr, nullptr};
    if (actor->InitializeForTest(setup) != STATUS_SUCCESS) {
        return 1;
    }
    actor->EnableVisibility(true, false);
    auto start = Clock::now();
    actor->ProcessSystemdState();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    printf("enumerate units=%lu events=%u seconds=%.3f\n", static_cast<unsigned long>(actor->UnitCount()),
           thrower.m_Count.load(), seconds);
    actor->Release();
    return 0;
}

int Storm(const char *parameters, const char *fifo, int count)
{
    WorkQueue queue(FALSE, 10);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"dbusbench");
    if (queue.Initialize(&name) != STATUS_SUCCESS) {
        return 1;
    }
    CountingThrower thrower;
    auto *actor = new (QvNonPaged, QV_TAG_OBJECT) SystemdServiceActor(nullptr);
    SystemdServiceActor::TestSetup setup{&thrower, &queue, "/", parameters, kSystemdActorTimings, nullptr, nullptr};
    if (actor->InitializeForTest(setup) != STATUS_SUCCESS) {
        return 1;
    }
    actor->EnableVisibility(true, true);
    auto limit = Clock::now() + std::chrono::seconds(60);
    while (!(actor->IsMonitorRunning() && actor->EnumerationCount() >= 1) && Clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ULONG baseline = thrower.m_Count.load();
    FILE *control = fopen(fifo, "w");
    if (control == nullptr) {
        return 1;
    }
    auto start = Clock::now();
    fprintf(control, "{\"op\": \"storm\", \"count\": %d, \"prefix\": \"bench\"}\n", count);
    fclose(control);
    limit = Clock::now() + std::chrono::seconds(120);
    while (thrower.m_Count.load() < baseline + static_cast<ULONG>(count) && Clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<double> latencies;
    {
        std::lock_guard<std::mutex> guard(thrower.m_Lock);
        for (size_t i = baseline; i < thrower.m_Times.size(); ++i) {
            latencies.push_back(Micros(thrower.m_Times[i] - start));
        }
    }
    std::sort(latencies.begin(), latencies.end());
    double p50 = latencies.empty() ? 0 : latencies[latencies.size() / 2];
    double p99 = latencies.empty() ? 0 : latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    printf("storm signals=%d events=%zu throttled=%u p50_ms=%.1f p99_ms=%.1f last_ms=%.1f\n", count, latencies.size(),
           actor->ThrottledCount(), p50 / 1000, p99 / 1000, latencies.empty() ? 0 : latencies.back() / 1000);
    actor->DisableVisibility(true, true);
    actor->Release();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 4 && strcmp(argv[1], "ours") == 0) {
        return Ours(argv[2], atoi(argv[3]));
    }
    if (argc >= 4 && strcmp(argv[1], "libdbus") == 0) {
        return Libdbus(argv[2], atoi(argv[3]));
    }
    if (argc >= 3 && strcmp(argv[1], "enumerate") == 0) {
        return Enumerate(argv[2]);
    }
    if (argc >= 5 && strcmp(argv[1], "storm") == 0) {
        return Storm(argv[2], argv[3], atoi(argv[4]));
    }
    fprintf(stderr, "usage: %s ours PARAMS N | libdbus ADDRESS N | enumerate PARAMS | storm PARAMS FIFO N\n", argv[0]);
    return 2;
}
