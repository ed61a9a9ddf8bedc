// sarnel-flow, the flow helper: started by the sensor's extension task
// manager with the control channel on descriptor 5. It answers the channel's
// hand-shake, takes the data channel, sends heartbeats and watchdog messages,
// folds the flow events it is sent into one record per connection and sends
// each record back as a FlowTransmissionEntry when its connection closes or
// has been idle for a minute, and sends its counters as FlowMetrics once a
// minute. It runs under the sensor's seccomp filter:
// only the calls of that list (poll, recvmsg, sendmsg, clock_gettime, the
// allocator's) are made here.

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "response/extensions/extension_datagrams.h"
#include "tools/flow/flow_records.h"

namespace {

constexpr int kControlFd = 5;
// The supervision's spacings: heartbeats every 5 s (within 1 s), watchdog
// messages at the task's watchdog interval, 90 s (within 60 s; closer than
// 30 s is too early and stops the helper).
constexpr uint64_t kHeartbeatMs = 5000;
constexpr uint64_t kWatchdogMs = 90000;
constexpr uint64_t kExpireMs = 10000;
constexpr uint64_t kMetricsMs = 60000;
// A connection with nothing for a minute is reported (FILETIME units).
constexpr uint64_t kIdleLimit = 60ull * 10000000ull;
constexpr uint64_t kFiletimeEpoch = 116444736000000000ull;

uint64_t MonotonicNs()
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

uint64_t NowFiletime()
{
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 10000000ull + static_cast<uint64_t>(now.tv_nsec) / 100 + kFiletimeEpoch;
}

// One datagram: its header, its payload length (-1: the channel ended or
// failed) and, for the data-socket message, the descriptor it carried.
ssize_t Receive(int fd, ExtensionIpcHeader *header, uint8_t *payload, size_t size, int *passed)
{
    const ssize_t got = ReceiveExtensionDatagram(fd, header, payload, size, passed);
    if (got <= 0) {
        return -1;
    }
    if (static_cast<size_t>(got) < sizeof(*header) || header->Version != EXTENSION_IPC_VERSION ||
        header->HeaderLength != EXTENSION_IPC_HEADER_SIZE ||
        header->PayloadLength != static_cast<size_t>(got) - sizeof(*header)) {
        return 0; // not one of ours: nothing to act on
    }
    return static_cast<ssize_t>(header->PayloadLength);
}

void SendControl(uint32_t type, uint64_t stamp)
{
    SendExtensionDatagram(kControlFd, EXTENSION_CONTROL_TAG, type, &stamp, 8);
}

void SendEntries(int dataFd, std::vector<std::vector<uint8_t>> *entries)
{
    for (const std::vector<uint8_t> &entry : *entries) {
        SendExtensionDatagram(dataFd, EXTENSION_DATA_TAG, flowhelper::kFlowTransmissionEntry, entry.data(),
                              entry.size());
    }
    entries->clear();
}

void SendMetrics(int dataFd, flowhelper::FlowAggregator *flows)
{
    std::vector<flowhelper::Metric> lists[flowhelper::MetricsListCount];
    flows->TakeMetrics(lists);
    const std::vector<uint8_t> message = flowhelper::EncodeMetrics(lists);
    SendExtensionDatagram(dataFd, EXTENSION_DATA_TAG, flowhelper::kFlowMetrics, message.data(), message.size());
}

} // namespace

int main()
{
    static uint8_t payload[EXTENSION_IPC_BUFFER_SIZE];
    ExtensionIpcHeader header{};
    // The hand-shake: the data channel's end, then the log level.
    int dataFd = -1;
    if (Receive(kControlFd, &header, payload, sizeof(payload), &dataFd) < 0 || header.MessageType != DataSocket) {
        return 2;
    }
    const int32_t ack = dataFd >= 0 ? 0 : EBADF;
    SendExtensionDatagram(kControlFd, EXTENSION_CONTROL_TAG, SocketAck, &ack, sizeof(ack));
    if (dataFd < 0) {
        return 2;
    }
    ssize_t got = Receive(kControlFd, &header, payload, sizeof(payload), nullptr);
    if (got < 4 || header.MessageType != LogLevel) {
        return 3;
    }
    SendExtensionDatagram(kControlFd, EXTENSION_CONTROL_TAG, LogLevelAck, payload, 4);
    SendControl(Heartbeat, MonotonicNs());
    SendControl(Watchdog, MonotonicNs());

    flowhelper::FlowAggregator flows;
    std::vector<std::vector<uint8_t>> entries;
    bool control = true;
    uint64_t nextHeartbeat = MonotonicNs() / 1000000 + kHeartbeatMs;
    uint64_t nextWatchdog = MonotonicNs() / 1000000 + kWatchdogMs;
    uint64_t nextExpire = MonotonicNs() / 1000000 + kExpireMs;
    uint64_t nextMetrics = MonotonicNs() / 1000000 + kMetricsMs;
    for (;;) {
        const uint64_t now = MonotonicNs() / 1000000;
        if (control && now >= nextHeartbeat) {
            SendControl(Heartbeat, MonotonicNs());
            nextHeartbeat = now + kHeartbeatMs;
        }
        if (control && now >= nextWatchdog) {
            SendControl(Watchdog, MonotonicNs());
            nextWatchdog = now + kWatchdogMs;
        }
        if (now >= nextExpire) {
            flows.Expire(NowFiletime(), kIdleLimit, &entries);
            SendEntries(dataFd, &entries);
            nextExpire = now + kExpireMs;
        }
        if (now >= nextMetrics) {
            SendMetrics(dataFd, &flows);
            nextMetrics = now + kMetricsMs;
        }
        uint64_t next = nextHeartbeat < nextWatchdog ? nextHeartbeat : nextWatchdog;
        next = next < nextExpire ? next : nextExpire;
        next = next < nextMetrics ? next : nextMetrics;
        const uint64_t later = MonotonicNs() / 1000000;
        struct pollfd fds[2] = {{dataFd, POLLIN, 0}, {control ? kControlFd : -1, POLLIN, 0}};
        const int ready = poll(fds, 2, next > later ? static_cast<int>(next - later) : 0);
        if (ready < 0 && errno != EINTR) {
            return 4;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            got = Receive(dataFd, &header, payload, sizeof(payload), nullptr);
            if (got < 0) {
                return 0; // the sensor closed the data channel
            }
            if (got > 0 && header.ChannelTag == EXTENSION_DATA_TAG) {
                flows.OnEvent(header.MessageType, payload, static_cast<size_t>(got), &entries);
                SendEntries(dataFd, &entries);
            }
        } else if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
            return 0;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            // A later log level is taken without an answer.
            if (Receive(kControlFd, &header, payload, sizeof(payload), nullptr) < 0) {
                control = false;
            }
        } else if ((fds[1].revents & (POLLHUP | POLLERR)) != 0) {
            control = false;
        }
    }
}
