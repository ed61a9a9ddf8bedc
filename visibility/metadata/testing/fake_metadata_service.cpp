// The stand-in metadata service: accept, read one request, answer, close.

#include "visibility/metadata/testing/fake_metadata_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::testing {

namespace {

const char *Reason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    default:
        return "Status";
    }
}

void WriteAll(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (written <= 0) {
            if (written < 0 && errno == EINTR) {
                continue;
            }
            return;
        }
        done += static_cast<size_t>(written);
    }
}

} // namespace

bool FakeMetadataService::Start(const char *address, unsigned short port)
{
    m_Listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(m_Listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    if (m_Listener < 0 || inet_pton(AF_INET, address, &where.sin_addr) != 1 ||
        bind(m_Listener, reinterpret_cast<sockaddr *>(&where), sizeof(where)) != 0 || listen(m_Listener, 16) != 0) {
        m_Error = std::string("cannot listen on ") + address + ": " + strerror(errno);
        if (m_Listener >= 0) {
            close(m_Listener);
            m_Listener = -1;
        }
        return false;
    }
    m_Wake = eventfd(0, EFD_CLOEXEC);
    m_Thread = std::thread([this] { Serve(); });
    return true;
}

void FakeMetadataService::Stop()
{
    if (m_Thread.joinable()) {
        const uint64_t one = 1;
        (void)!write(m_Wake, &one, sizeof(one));
        m_Thread.join();
    }
    if (m_Listener >= 0) {
        close(m_Listener);
        m_Listener = -1;
    }
    if (m_Wake >= 0) {
        close(m_Wake);
        m_Wake = -1;
    }
}

void FakeMetadataService::Add(const Answer &answer)
{
    std::lock_guard lock(m_Lock);
    m_Answers.push_back(answer);
}

void FakeMetadataService::Clear()
{
    std::lock_guard lock(m_Lock);
    m_Answers.clear();
    m_Log.clear();
    m_RequestLines.clear();
}

std::vector<std::string> FakeMetadataService::Log() const
{
    std::lock_guard lock(m_Lock);
    return m_Log;
}

std::vector<std::string> FakeMetadataService::RequestLines() const
{
    std::lock_guard lock(m_Lock);
    return m_RequestLines;
}

size_t FakeMetadataService::Requests() const
{
    std::lock_guard lock(m_Lock);
    return m_RequestLines.size();
}

void FakeMetadataService::Serve()
{
    for (;;) {
        pollfd fds[2] = {{m_Listener, POLLIN, 0}, {m_Wake, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
        const int connection = accept4(m_Listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) {
            Answer1(connection);
            close(connection);
        }
    }
}

void FakeMetadataService::Answer1(int connection)
{
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        pollfd fds[2] = {{connection, POLLIN, 0}, {m_Wake, POLLIN, 0}};
        if (poll(fds, 2, 5000) <= 0 || fds[1].revents != 0) {
            return;
        }
        const ssize_t got = recv(connection, buffer, sizeof(buffer), 0);
        if (got <= 0) {
            return;
        }
        request.append(buffer, static_cast<size_t>(got));
    }
    const size_t headEnd = request.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
        return;
    }
    std::vector<std::string> lines;
    for (size_t at = 0; at < headEnd;) {
        size_t end = request.find("\r\n", at);
        if (end == std::string::npos || end > headEnd) {
            end = headEnd;
        }
        lines.push_back(request.substr(at, end - at));
        at = end + 2;
    }
    std::string method;
    std::string path;
    if (!lines.empty()) {
        const size_t first = lines[0].find(' ');
        const size_t second = first == std::string::npos ? first : lines[0].find(' ', first + 1);
        if (second != std::string::npos) {
            method = lines[0].substr(0, first);
            path = lines[0].substr(first + 1, second - first - 1);
        }
    }
    bool hasToken = false;
    for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].rfind("X-aws-ec2-metadata-token: ", 0) == 0) {
            hasToken = true;
        }
    }
    Answer answer{method, path, 404, "not found", 0, false};
    {
        std::lock_guard lock(m_Lock);
        m_Log.insert(m_Log.end(), lines.begin(), lines.end());
        m_Log.emplace_back();
        m_RequestLines.push_back(lines.empty() ? std::string() : lines[0]);
        for (const Answer &known : m_Answers) {
            if (known.Method == method && known.Path == path) {
                answer = known;
                break;
            }
        }
    }
    if (answer.TokenRequired && !hasToken) {
        answer.Status = 401;
        answer.Body = "token required";
    }
    if (answer.DelayMs > 0) {
        pollfd wake{m_Wake, POLLIN, 0};
        if (poll(&wake, 1, answer.DelayMs) > 0) {
            return;
        }
    }
    std::string response = "HTTP/1.1 " + std::to_string(answer.Status) + " " + Reason(answer.Status) + "\r\n";
    response += "Content-Length: " + std::to_string(answer.Body.size()) + "\r\nConnection: close\r\n\r\n";
    response += answer.Body;
    WriteAll(connection, response);
}

} // namespace qv::testing
