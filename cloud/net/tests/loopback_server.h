#pragma once
// A TCP or Unix-domain listener on loopback for the socket tests: each
// accepted connection is handed to the test's handler on the server thread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/types.h"

namespace qv::testing {

class LoopbackServer {
public:
    using Handler = std::function<void(int fd)>;

    // family AF_INET or AF_INET6; port 0 picks one. backlog 0 with no
    // handler leaves connections pending in the queue.
    explicit LoopbackServer(int family, Handler handler, USHORT port = 0, int backlog = 16)
        : m_Handler(std::move(handler))
    {
        m_Listen = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(m_Listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_storage address{};
        socklen_t size;
        if (family == AF_INET) {
            auto *in = reinterpret_cast<sockaddr_in *>(&address);
            in->sin_family = AF_INET;
            in->sin_port = htons(port);
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            size = sizeof(sockaddr_in);
        } else {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&address);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(port);
            in6->sin6_addr = in6addr_loopback;
            setsockopt(m_Listen, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
            size = sizeof(sockaddr_in6);
        }
        if (bind(m_Listen, reinterpret_cast<sockaddr *>(&address), size) != 0 || listen(m_Listen, backlog) != 0) {
            close(m_Listen);
            m_Listen = -1;
            return;
        }
        getsockname(m_Listen, reinterpret_cast<sockaddr *>(&address), &size);
        m_Port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in *>(&address)->sin_port
                                         : reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port);
        Start();
    }

    // A Unix-domain listener at the path.
    LoopbackServer(const std::string &path, Handler handler) : m_Handler(std::move(handler))
    {
        m_Listen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof(address.sun_path) - 1);
        unlink(path.c_str());
        if (bind(m_Listen, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 || listen(m_Listen, 4) != 0) {
            close(m_Listen);
            m_Listen = -1;
            return;
        }
        m_Path = path;
        Start();
    }

    ~LoopbackServer()
    {
        m_Stop = true;
        if (m_Thread.joinable()) {
            m_Thread.join();
        }
        if (m_Listen >= 0) {
            close(m_Listen);
        }
        if (!m_Path.empty()) {
            unlink(m_Path.c_str());
        }
    }
    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;

    bool Ok() const { return m_Listen >= 0; }
    USHORT Port() const { return m_Port; }
    int Accepted() const { return m_Accepted.load(); }

private:
    void Start()
    {
        if (!m_Handler) {
            return;
        }
        m_Thread = std::thread([this] {
            while (!m_Stop) {
                pollfd entry{m_Listen, POLLIN, 0};
                if (poll(&entry, 1, 20) <= 0) {
                    continue;
                }
                const int fd = accept4(m_Listen, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) {
                    continue;
                }
                ++m_Accepted;
                m_Handler(fd);
            }
        });
    }

    Handler m_Handler;
    int m_Listen = -1;
    USHORT m_Port = 0;
    std::string m_Path;
    std::atomic<bool> m_Stop{false};
    std::atomic<int> m_Accepted{0};
    std::thread m_Thread;
};

} // namespace qv::testing
