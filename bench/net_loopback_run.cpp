// One run of the network benchmark (net_loopback_compare.sh alternates
// them): loopback TCP throughput and connect rate with the sensor's network
// programs off or on.
//   net_loopback_run --sensor=off|on|surface [--seconds=S]
//
// Sensor on: the real sarnel_bpf object with one ring drained by a poll
// thread, the two syscall dispatchers attached and every network feature
// byte on (sockets, all applications, netlink, filters). The load:
//   - throughput: one client streams 64 KiB writes to a server that reads
//     them, for S seconds (every call passes the read/write hooks; plain
//     bytes match no application, so the cost is the socket check and the
//     classification);
//   - HTTP: the same with each write an HTTP request (every one captured);
//   - connect rate: connect, accept and close on 127.0.0.1 for S seconds
//     (NET_CONNECT and NET_ACCEPT each).
// Sensor surface: as on, with the attack-surface extraction on as well and
// each load's server port monitored without a maximum worth the name, so
// every read of the HTTP load that begins with a request is extracted and
// every other read passes the monitored-port check.
// Prints "key value" lines; exit status 77 when not root, 1 on a failure.

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bpf/gpl/testing/sarnel_object.h"

namespace {

using Clock = std::chrono::steady_clock;

class Sensor {
public:
    bool Start()
    {
        qv::bpf_records::SarnelObjectOptions options;
        options.ringSize = kRingSize;
        options.handler = Count;
        options.context = this;
        std::string error;
        return m_Object.Load(options, error) && m_Object.StartNetwork(error);
    }

    // The attack-surface extraction on, for port alone.
    bool MonitorPort(uint16_t port)
    {
        m_Object.Features().surface_enabled = 1;
        surface_context_t context{};
        context.max_requests_processed = 1000000000u;
        context.extraction_flags = SURFACE_EXTRACT_HTTP_REQUEST_START_LINE | SURFACE_EXTRACT_HTTP_HOST_HEADER |
                                   SURFACE_EXTRACT_HTTP_FORWARDED_HEADER;
        context.monitored_ports[0] = port;
        const uint32_t key = 0;
        return bpf_map_update_elem(bpf_map__fd(m_Object.Record().maps.surface_context_map), &key, &context, 0) == 0;
    }

    uint64_t Records(uint32_t kind) const { return m_Counts[kind].load(); }
    uint64_t Lost(uint32_t kind) const
    {
        const telemetry &counters = m_Object.Record().bss->g_telemetry;
        return counters.drops[kind] + counters.ratelimited[kind];
    }

private:
    static constexpr ULONG kRingSize = 16u << 20;

    static int Count(ULONG, void *context, const void *record, ULONG64 size)
    {
        auto *self = static_cast<Sensor *>(context);
        sarnel_msg_header_t header{};
        if (size >= sizeof(header)) {
            memcpy(&header, record, sizeof(header));
            if (header.kind < SARNEL_MSG_MAX) {
                self->m_Counts[header.kind].fetch_add(1, std::memory_order_relaxed);
            }
        }
        return 0;
    }

    std::atomic<uint64_t> m_Counts[SARNEL_MSG_MAX] = {};
    // After the counts, so its poller stops before they go.
    qv::bpf_records::SarnelObject m_Object;
};

sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int Listener(uint16_t *port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(0);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 || listen(fd, 512) != 0) {
        return -1;
    }
    socklen_t len = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &len);
    *port = ntohs(address.sin_port);
    return fd;
}

// Bytes per second through one connection, each write `chunk` bytes; the
// server's port goes to listening first.
double Throughput(double seconds, const std::string &chunk, const std::function<bool(uint16_t)> &listening)
{
    uint16_t port = 0;
    const int listener = Listener(&port);
    if (listener >= 0 && !listening(port)) {
        return -1;
    }
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(port);
    if (listener < 0 || connect(client, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        return -1;
    }
    const int server = accept(listener, nullptr, nullptr);
    std::atomic<bool> done{false};
    std::atomic<uint64_t> received{0};
    std::thread reader([&] {
        std::vector<char> buffer(64 * 1024);
        for (;;) {
            const ssize_t n = read(server, buffer.data(), buffer.size());
            if (n <= 0) {
                break;
            }
            received.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
        }
    });
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < until) {
        if (write(client, chunk.data(), chunk.size()) <= 0) {
            break;
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    shutdown(client, SHUT_WR);
    reader.join();
    done = true;
    close(client);
    close(server);
    close(listener);
    return static_cast<double>(received.load()) / elapsed;
}

// Connections per second: connect, accept, close.
double ConnectRate(double seconds, uint64_t *count, const std::function<bool(uint16_t)> &listening)
{
    uint16_t port = 0;
    const int listener = Listener(&port);
    if (listener < 0 || !listening(port)) {
        return -1;
    }
    const sockaddr_in address = Loopback(port);
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration<double>(seconds);
    uint64_t n = 0;
    while (Clock::now() < until) {
        const int client = socket(AF_INET, SOCK_STREAM, 0);
        // Closing the client first would leave its port in TIME_WAIT; a
        // zero linger resets it instead, so the run does not exhaust ports.
        linger reset{1, 0};
        setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        if (connect(client, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
            close(client);
            return -1;
        }
        const int server = accept(listener, nullptr, nullptr);
        close(client);
        close(server);
        ++n;
    }
    *count = n;
    close(listener);
    return static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char **argv)
{
    std::string mode = "off";
    double seconds = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--sensor=", 0) == 0) {
            mode = arg.substr(9);
        } else if (arg.rfind("--seconds=", 0) == 0) {
            seconds = std::stod(arg.substr(10));
        } else {
            fprintf(stderr, "usage: %s --sensor=off|on|surface [--seconds=S]\n", argv[0]);
            return 1;
        }
    }
    if (geteuid() != 0) {
        fprintf(stderr, "loading eBPF programs needs root\n");
        return 77;
    }
    Sensor sensor;
    if (mode != "off" && !sensor.Start()) {
        fprintf(stderr, "the sensor's network programs could not be loaded\n");
        return 1;
    }
    const auto listening = [&](uint16_t port) { return mode != "surface" || sensor.MonitorPort(port); };
    const std::string plain(64 * 1024, 'x');
    std::string http = "POST /upload HTTP/1.1\r\nHost: localhost\r\n\r\n";
    http.resize(4096, 'x');
    const double third = seconds / 3;
    const double bytes = Throughput(third, plain, listening);
    const double httpBytes = Throughput(third, http, listening);
    uint64_t connects = 0;
    const double rate = ConnectRate(third, &connects, listening);
    if (bytes < 0 || httpBytes < 0 || rate < 0) {
        fprintf(stderr, "the loopback load failed: %s\n", strerror(errno));
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    printf("throughput_mbps %.1f\n", bytes * 8 / 1e6);
    printf("http_mbps %.1f\n", httpBytes * 8 / 1e6);
    printf("connect_rate %.0f\n", rate);
    printf("connects %llu\n", static_cast<unsigned long long>(connects));
    printf("connect_records %llu\n", static_cast<unsigned long long>(sensor.Records(SARNEL_MSG_NET_CONNECT)));
    printf("accept_records %llu\n", static_cast<unsigned long long>(sensor.Records(SARNEL_MSG_NET_ACCEPT)));
    printf("data_records %llu\n", static_cast<unsigned long long>(sensor.Records(SARNEL_MSG_NET_DATA)));
    printf("surface_records %llu\n",
           static_cast<unsigned long long>(sensor.Records(SARNEL_MSG_SURFACE_EXTRACTION)));
    printf("lost_records %llu\n",
           static_cast<unsigned long long>(mode != "off" ? sensor.Lost(SARNEL_MSG_NET_CONNECT) +
                                                               sensor.Lost(SARNEL_MSG_NET_ACCEPT) +
                                                               sensor.Lost(SARNEL_MSG_NET_DATA) +
                                                               sensor.Lost(SARNEL_MSG_SURFACE_EXTRACTION)
                                                         : 0));
    return 0;
}
