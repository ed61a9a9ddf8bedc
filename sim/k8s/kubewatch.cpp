// sarnel-kubewatch: a Kubernetes watcher of our own, run by the sensor's
// resource watcher actor as an extension task. It lists the pods of its node
// ($POD_NODE_NAME) at the API server ($KUBERNETES_SERVICE_HOST and _PORT,
// plain HTTP: the stand-in API server of sim/k8s), then watches them from the
// list's resourceVersion, and sends each change as a pod event on the data
// channel; every $RESOURCE_LIST_INTERVAL it lists again (a heartbeat per pod
// still there). A watch that ends is resumed from the last version seen; a
// version the server no longer has (410) starts a new list. The control
// channel (descriptor 5) gets the hand-shake and a watchdog message every
// 20 s, the task's watchdog interval. Diagnostics go to standard error.
//
// Static: the task's sandbox holds only the program.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "response/extensions/extension_datagrams.h"
#include "sim/k8s/watch_stream.h"

namespace {

constexpr int kControlFd = 5;
constexpr uint64_t kWatchdogEveryMs = 20000;
constexpr uint64_t kRetryMaxMs = 30000;
constexpr const char *kTokenPath = "/var/run/secrets/kubernetes.io/serviceaccount/token";

uint64_t NowMs(clockid_t clock = CLOCK_MONOTONIC)
{
    struct timespec now {};
    clock_gettime(clock, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}



// The hand-shake: the data socket, then the log level, then a heartbeat;
// the data socket's descriptor, or -1.
int Handshake()
{
    ExtensionIpcHeader header{};
    unsigned char payload[256];
    int dataFd = -1;
    if (ReceiveExtensionDatagram(kControlFd, &header, payload, sizeof(payload), &dataFd) <= 0 ||
        header.ChannelTag != EXTENSION_CONTROL_TAG || header.MessageType != DataSocket || dataFd < 0) {
        return -1;
    }
    const int32_t ack = 0;
    SendExtensionDatagram(kControlFd, EXTENSION_CONTROL_TAG, SocketAck, &ack, sizeof(ack));
    const ssize_t got = ReceiveExtensionDatagram(kControlFd, &header, payload, sizeof(payload), nullptr);
    if (got < static_cast<ssize_t>(sizeof(header) + sizeof(uint32_t)) || header.MessageType != LogLevel) {
        close(dataFd);
        return -1;
    }
    uint32_t level;
    memcpy(&level, payload, sizeof(level));
    SendExtensionDatagram(kControlFd, EXTENSION_CONTROL_TAG, LogLevelAck, &level, sizeof(level));
    // The hand-shake ends with a heartbeat, whether or not the task asks
    // for more of them.
    const uint64_t stamp = NowMs(CLOCK_MONOTONIC_RAW) * 1000000ull;
    SendExtensionDatagram(kControlFd, EXTENSION_CONTROL_TAG, Heartbeat, &stamp, sizeof(stamp));
    return dataFd;
}

class Watcher {
public:
    Watcher(int dataFd, std::string host, std::string port, std::string node, uint64_t listIntervalMs)
        : m_DataFd(dataFd), m_Host(std::move(host)), m_Port(std::move(port)), m_Node(std::move(node)),
          m_ListIntervalMs(listIntervalMs)
    {
        std::ifstream token(kTokenPath);
        std::stringstream text;
        text << token.rdbuf();
        m_Token = text.str();
        while (!m_Token.empty() && (m_Token.back() == '\n' || m_Token.back() == '\r')) {
            m_Token.pop_back();
        }
    }

    // Runs until the sensor closes the channels: its exit status.
    int Run()
    {
        SendWatchdog();
        uint64_t retryMs = 1000;
        for (;;) {
            // Every list after the first tells the pods still there.
            const int result = m_Version.empty() || NowMs() >= m_NextList ? List(m_Listed) : Watch();
            if (result < 0) {
                return 0; // the sensor is gone
            }
            if (result == 0) {
                if (!Wait(retryMs)) {
                    return 0;
                }
                retryMs = retryMs * 2 > kRetryMaxMs ? kRetryMaxMs : retryMs * 2;
                continue;
            }
            retryMs = 1000;
        }
    }

private:
    // The control channel's watchdog message, on the raw monotonic clock
    // as the sensor counts the task's deadlines.
    void SendWatchdog()
    {
        const uint64_t stamp = NowMs(CLOCK_MONOTONIC_RAW) * 1000000ull;
        SendExtensionDatagram(kControlFd, EXTENSION_CONTROL_TAG, Watchdog, &stamp, sizeof(stamp));
        m_NextWatchdog = NowMs() + kWatchdogEveryMs;
    }

    // Keeps the watchdog going and watches the sensor's end of the data
    // channel while waiting up to timeoutMs for fd (-1: none) to become
    // readable: 1 readable, 0 time-out, -1 the sensor closed.
    int Poll(int fd, uint64_t timeoutMs)
    {
        const uint64_t until = NowMs() + timeoutMs;
        for (;;) {
            uint64_t now = NowMs();
            if (now >= m_NextWatchdog) {
                SendWatchdog();
            }
            if (now >= until) {
                return 0;
            }
            const uint64_t next = m_NextWatchdog < until ? m_NextWatchdog : until;
            struct pollfd fds[3] = {{fd, POLLIN, 0}, {m_DataFd, POLLIN, 0}, {kControlFd, POLLIN, 0}};
            const int ready = poll(fds, 3, static_cast<int>(next - now));
            if (ready < 0 && errno != EINTR) {
                return -1;
            }
            if ((fds[1].revents & (POLLHUP | POLLERR)) != 0 || (fds[2].revents & (POLLHUP | POLLERR)) != 0) {
                return -1;
            }
            if ((fds[1].revents & POLLIN) != 0) {
                char discard[EXTENSION_IPC_BUFFER_SIZE];
                if (recv(m_DataFd, discard, sizeof(discard), 0) <= 0) {
                    return -1;
                }
            }
            if ((fds[2].revents & POLLIN) != 0) {
                // A later log level: nothing to answer.
                ExtensionIpcHeader header{};
                unsigned char payload[256];
                if (ReceiveExtensionDatagram(kControlFd, &header, payload, sizeof(payload), nullptr) <= 0) {
                    return -1;
                }
            }
            if (fd >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                return 1;
            }
        }
    }

    bool Wait(uint64_t ms) { return Poll(-1, ms) == 0; }

    bool Send(uint32_t eventId, const kubewatch::Pod &pod)
    {
        const std::string payload = kubewatch::EncodePodEvent(eventId, pod);
        if (!SendExtensionDatagram(m_DataFd, EXTENSION_DATA_TAG, eventId, payload.data(), payload.size())) {
            dprintf(2, "kubewatch: send of event %x failed: %s\n", eventId, strerror(errno));
            return false;
        }
        return true;
    }

    // The service's address as the actor gave it: numeric, so that no name
    // service is needed inside the sandbox.
    int Connect()
    {
        struct sockaddr_storage address {};
        socklen_t length = 0;
        const unsigned long port = strtoul(m_Port.c_str(), nullptr, 10);
        auto *v4 = reinterpret_cast<struct sockaddr_in *>(&address);
        auto *v6 = reinterpret_cast<struct sockaddr_in6 *>(&address);
        if (port != 0 && port < 65536 && inet_pton(AF_INET, m_Host.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(static_cast<uint16_t>(port));
            length = sizeof(*v4);
        } else if (port != 0 && port < 65536 && inet_pton(AF_INET6, m_Host.c_str(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(static_cast<uint16_t>(port));
            length = sizeof(*v6);
        } else {
            dprintf(2, "kubewatch: %s:%s is no numeric address\n", m_Host.c_str(), m_Port.c_str());
            return -1;
        }
        const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            dprintf(2, "kubewatch: socket: %s\n", strerror(errno));
            return -1;
        }
        const struct timeval limit = {5, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
        if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), length) != 0) {
            dprintf(2, "kubewatch: connect to %s:%s: %s\n", m_Host.c_str(), m_Port.c_str(), strerror(errno));
            close(fd);
            return -1;
        }
        return fd;
    }

    std::string PodsPath(bool watch) const
    {
        std::string path = "/api/v1/pods";
        char separator = '?';
        if (!m_Node.empty()) {
            path += "?fieldSelector=" + kubewatch::QueryEscape("spec.nodeName=" + m_Node);
            separator = '&';
        }
        if (watch) {
            path += separator;
            path += "watch=1&allowWatchBookmarks=true&resourceVersion=" + kubewatch::QueryEscape(m_Version);
        }
        return path;
    }

    // Sends the request and feeds what comes back to take (its body
    // bytes) until the response ends; with a deadline (0: none) the
    // connection is given up then. 1 the response ended, 0 a failure,
    // -1 the sensor closed.
    template <typename Take>
    int Request(const std::string &path, uint64_t deadline, kubewatch::HttpResponse *response, Take take)
    {
        const int fd = Connect();
        if (fd < 0) {
            return 0;
        }
        std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + m_Host + ":" + m_Port +
                              "\r\nAccept: application/json\r\nUser-Agent: sarnel-kubewatch\r\n";
        if (!m_Token.empty()) {
            request += "Authorization: Bearer " + m_Token + "\r\n";
        }
        request += "Connection: close\r\n\r\n";
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            close(fd);
            return 0;
        }
        int result = 1;
        std::string body;
        char buffer[16384];
        while (response->GetState() == kubewatch::HttpResponse::State::Headers ||
               response->GetState() == kubewatch::HttpResponse::State::Body) {
            const uint64_t now = NowMs();
            if (deadline != 0 && now >= deadline) {
                break;
            }
            const int ready = Poll(fd, deadline != 0 ? deadline - now : 3600000);
            if (ready < 0) {
                result = -1;
                break;
            }
            if (ready == 0) {
                continue;
            }
            const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
            if (got <= 0) {
                response->Close();
            } else {
                response->Feed(std::string_view(buffer, static_cast<size_t>(got)), &body);
            }
            if (!body.empty()) {
                // Only a success's body is read; any other is let go as it comes.
                if (response->Status() == 200 && !take(body)) {
                    result = 0;
                    break;
                }
                body.clear();
            }
        }
        close(fd);
        if (result == 1 && response->GetState() == kubewatch::HttpResponse::State::Failed) {
            dprintf(2, "kubewatch: a malformed response to %s\n", path.c_str());
            result = 0;
        }
        return result;
    }

    int List(bool heartbeat)
    {
        kubewatch::HttpResponse response;
        std::string body;
        const int result = Request(PodsPath(false), 0, &response, [&](const std::string &piece) {
            body += piece;
            return body.size() <= kubewatch::kMaxBodyBytes;
        });
        if (result <= 0) {
            return result;
        }
        std::vector<kubewatch::Pod> pods;
        std::string version;
        if (response.Status() != 200 || !kubewatch::ParsePodList(body, &pods, &version)) {
            dprintf(2, "kubewatch: the pod list failed (HTTP %d)\n", response.Status());
            return 0;
        }
        for (const auto &[eventId, pod] : m_Table.Relist(pods, heartbeat)) {
            if (!Send(eventId, pod)) {
                return -1;
            }
        }
        dprintf(2, "kubewatch: listed %zu pods at version %s\n", pods.size(), version.c_str());
        m_Version = version.empty() ? "0" : version;
        m_Listed = true;
        m_NextList = NowMs() + m_ListIntervalMs;
        return 1;
    }

    int Watch()
    {
        kubewatch::HttpResponse response;
        kubewatch::LineSplitter lines;
        bool gone = false;
        bool sent = true;
        const int result = Request(PodsPath(true), m_NextList, &response, [&](const std::string &piece) {
            if (!lines.Feed(piece)) {
                return false;
            }
            std::string line;
            while (lines.Next(&line)) {
                kubewatch::WatchEvent event;
                if (!kubewatch::ParseWatchEvent(line, &event)) {
                    dprintf(2, "kubewatch: a watch event that does not parse\n");
                    continue;
                }
                if (event.Type == "ERROR") {
                    gone = event.Code == 410;
                    return false;
                }
                if (!event.ResourceVersion.empty()) {
                    m_Version = event.ResourceVersion;
                }
                for (const auto &[eventId, pod] : m_Table.Apply(event)) {
                    sent = sent && Send(eventId, pod);
                }
                if (!sent) {
                    return false;
                }
            }
            return true;
        });
        if (!sent) {
            return -1;
        }
        if (gone || response.Status() == 410) {
            m_Version.clear(); // list again
            return 1;
        }
        if (result == 1 && response.Status() != 200) {
            dprintf(2, "kubewatch: the watch failed (HTTP %d)\n", response.Status());
            return 0;
        }
        return result;
    }

    int m_DataFd;
    std::string m_Host;
    std::string m_Port;
    std::string m_Node;
    std::string m_Token;
    uint64_t m_ListIntervalMs;
    uint64_t m_NextWatchdog = 0;
    uint64_t m_NextList = 0;
    std::string m_Version;
    bool m_Listed = false;
    kubewatch::PodTable m_Table;
};

std::string Environment(const char *name, const char *fallback)
{
    const char *value = getenv(name);
    return value != nullptr && *value != 0 ? value : fallback;
}

} // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    const int dataFd = Handshake();
    if (dataFd < 0) {
        dprintf(2, "kubewatch: no hand-shake on the control channel\n");
        return 2;
    }
    uint64_t interval = kubewatch::ParseInterval(Environment("RESOURCE_LIST_INTERVAL", "15m"));
    if (interval == 0) {
        interval = 15 * 60;
    }
    const std::string host = Environment("KUBERNETES_SERVICE_HOST", "");
    if (host.empty()) {
        dprintf(2, "kubewatch: KUBERNETES_SERVICE_HOST is not set\n");
    }
    Watcher watcher(dataFd, host, Environment("KUBERNETES_SERVICE_PORT", "443"), Environment("POD_NODE_NAME", ""),
                    interval * 1000);
    return watcher.Run();
}
