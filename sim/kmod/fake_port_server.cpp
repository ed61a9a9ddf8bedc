#include "sim/kmod/fake_port_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace qv::sim {

bool FakePortServer::Listen(const std::string &path, FakePortScript script)
{
    m_Script = std::move(script);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        m_Error = "socket path too long: " + path;
        return false;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    (void)unlink(path.c_str());
    m_Listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (m_Listener < 0 || bind(m_Listener, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0 ||
        listen(m_Listener, 8) != 0 || pipe2(m_Wake, O_CLOEXEC) != 0) {
        m_Error = std::string("listen failed: ") + strerror(errno);
        Stop();
        return false;
    }
    m_Path = path;
    m_Thread = std::thread(&FakePortServer::Loop, this);
    return true;
}

void FakePortServer::Stop()
{
    if (m_Thread.joinable()) {
        (void)!write(m_Wake[1], "x", 1);
        m_Thread.join();
    }
    std::lock_guard<std::mutex> hold(m_Lock);
    for (int fd : m_Connections) {
        close(fd);
    }
    m_Connections.clear();
    m_Registered.clear();
    for (int *fd : {&m_Listener, &m_Wake[0], &m_Wake[1]}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    if (!m_Path.empty()) {
        (void)unlink(m_Path.c_str());
        m_Path.clear();
    }
}

void FakePortServer::Loop()
{
    for (;;) {
        std::vector<pollfd> watched = {{m_Wake[0], POLLIN, 0}, {m_Listener, POLLIN, 0}};
        {
            std::lock_guard<std::mutex> hold(m_Lock);
            for (int fd : m_Connections) {
                watched.push_back({fd, POLLIN, 0});
            }
        }
        if (poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (watched[0].revents != 0) {
            return;
        }
        if ((watched[1].revents & POLLIN) != 0) {
            const int connection = accept4(m_Listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) {
                const int size = 8 << 20;
                (void)setsockopt(connection, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size));
                std::lock_guard<std::mutex> hold(m_Lock);
                m_Connections.push_back(connection);
            }
        }
        for (size_t i = 2; i < watched.size(); ++i) {
            if (watched[i].revents != 0) {
                Serve(watched[i].fd);
            }
        }
    }
}

// One request of a connection, or its end.
void FakePortServer::Serve(int connection)
{
    Bytes message(70 * 1024);
    const ssize_t got = recv(connection, message.data(), message.size(), MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    if (got <= 0) {
        std::lock_guard<std::mutex> hold(m_Lock);
        std::erase(m_Connections, connection);
        std::erase_if(m_Registered, [&](const auto &entry) { return entry.second == connection; });
        close(connection);
        return;
    }
    message.resize(static_cast<size_t>(got));
    FakePortRequest request;
    const std::optional<Bytes> answer = AnswerPortRequest(message, m_Script, &request);
    if (answer) {
        (void)send(connection, answer->data(), answer->size(), MSG_NOSIGNAL);
    }
    if (request.RegisteredFamily != 0) {
        {
            std::lock_guard<std::mutex> hold(m_Lock);
            m_Registered[request.RegisteredFamily] = connection;
            m_Pids[request.RegisteredFamily] = request.Pid;
        }
        m_Changed.notify_all();
    }
}

bool FakePortServer::WaitForRegistration(USHORT family, int timeoutMs)
{
    std::unique_lock<std::mutex> hold(m_Lock);
    return m_Changed.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_Registered.count(family) != 0; });
}

ULONG FakePortServer::RegisteredPid(USHORT family)
{
    std::lock_guard<std::mutex> hold(m_Lock);
    const auto found = m_Pids.find(family);
    return found != m_Pids.end() ? found->second : 0;
}

bool FakePortServer::Send(USHORT family, const Bytes &message)
{
    std::lock_guard<std::mutex> hold(m_Lock);
    const auto found = m_Registered.find(family);
    return found != m_Registered.end() &&
           send(found->second, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
}

bool FakePortServer::DeliverFrame(USHORT family, const Bytes &frame, ULONG64 id)
{
    const Bytes data = EventMessageData(frame);
    return Send(family, BuildKernelMessage(family, id, static_cast<ULONG>(data.size()), &data));
}

} // namespace qv::sim
