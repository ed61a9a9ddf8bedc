#pragma once
// A fake container engine on a Unix socket for tests and benchmarks: it
// answers each request whose path starts with a registered prefix with a
// recorded reply (whole, or in pieces), keeps silent, or answers 404, and it
// records the request lines it saw.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qv::testing {

class FakeEngine {
public:
    struct Reply {
        std::string Prefix; // "GET /containers/" and the like
        std::string Text;   // the whole HTTP response; empty: keep silent
        size_t Piece = 0;   // write in pieces of this size (0: at once)
    };

    explicit FakeEngine(std::string path) : m_Path(std::move(path))
    {
        m_Listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, m_Path.c_str(), sizeof(address.sun_path) - 1);
        unlink(m_Path.c_str());
        if (m_Listener < 0 || bind(m_Listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
            listen(m_Listener, 64) != 0 || pipe2(m_Stop, O_CLOEXEC) != 0) {
            return;
        }
        m_Ok = true;
        m_Thread = std::thread([this] { Serve(); });
    }

    ~FakeEngine()
    {
        if (m_Ok) {
            (void)!write(m_Stop[1], "x", 1);
            m_Thread.join();
            close(m_Stop[0]);
            close(m_Stop[1]);
        }
        if (m_Listener >= 0) {
            close(m_Listener);
        }
        unlink(m_Path.c_str());
    }

    bool Ok() const { return m_Ok; }

    void Add(Reply reply)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Replies.push_back(std::move(reply));
    }

    std::vector<std::string> Requests()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Requests;
    }

    static std::string Ok200(const std::string &body)
    {
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    }

    static std::string Status(int code, const std::string &body)
    {
        return "HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    }

private:
    void Serve()
    {
        for (;;) {
            pollfd fds[2] = {{m_Listener, POLLIN, 0}, {m_Stop[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                continue;
            }
            if (fds[1].revents != 0) {
                return;
            }
            const int peer = accept4(m_Listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer >= 0) {
                Answer(peer);
                close(peer);
            }
        }
    }

    void Answer(int peer)
    {
        std::string request;
        char chunk[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd fds[2] = {{peer, POLLIN, 0}, {m_Stop[0], POLLIN, 0}};
            if (poll(fds, 2, -1) <= 0 || fds[1].revents != 0) {
                return;
            }
            const ssize_t n = read(peer, chunk, sizeof(chunk));
            if (n <= 0) {
                return;
            }
            request.append(chunk, static_cast<size_t>(n));
        }
        Reply reply;
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            m_Requests.push_back(request);
            bool found = false;
            for (const Reply &r : m_Replies) {
                if (request.compare(0, r.Prefix.size(), r.Prefix) == 0) {
                    reply = r;
                    found = true;
                    break;
                }
            }
            if (!found) {
                reply.Text = Status(404, "{\"message\":\"No such container\"}");
            }
        }
        if (reply.Text.empty()) {
            // Silence: hold the connection until the client gives up.
            pollfd fds[2] = {{peer, POLLIN, 0}, {m_Stop[0], POLLIN, 0}};
            while (poll(fds, 2, -1) > 0 && fds[1].revents == 0) {
                if (read(peer, chunk, sizeof(chunk)) <= 0) {
                    return;
                }
            }
            return;
        }
        const size_t piece = reply.Piece == 0 ? reply.Text.size() : reply.Piece;
        for (size_t at = 0; at < reply.Text.size(); at += piece) {
            const size_t n = std::min(piece, reply.Text.size() - at);
            if (send(peer, reply.Text.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) {
                return;
            }
        }
        shutdown(peer, SHUT_WR);
        // Wait for the client to close so the reply is not cut off.
        pollfd fds[2] = {{peer, POLLIN, 0}, {m_Stop[0], POLLIN, 0}};
        while (poll(fds, 2, 2000) > 0 && fds[1].revents == 0) {
            if (read(peer, chunk, sizeof(chunk)) <= 0) {
                return;
            }
        }
    }

    std::string m_Path;
    int m_Listener = -1;
    int m_Stop[2] = {-1, -1};
    bool m_Ok = false;
    std::thread m_Thread;
    std::mutex m_Lock;
    std::vector<Reply> m_Replies;
    std::vector<std::string> m_Requests;
};

} // namespace qv::testing
