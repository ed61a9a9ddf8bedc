#pragma once
// A small HTTP/1.1 server that stands in for a cloud's instance metadata
// service: it answers each request by its method and path from a recorded
// table (status, body, delay, whether the token header must be present) and
// logs every request line and header. One connection at a time; each answer
// closes its connection. Unknown paths get 404.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing {

class FakeMetadataService {
public:
    struct Answer {
        std::string Method;
        std::string Path;
        int Status = 200;
        std::string Body;
        int DelayMs = 0;
        bool TokenRequired = false;
    };

    FakeMetadataService() = default;
    ~FakeMetadataService() { Stop(); }
    FakeMetadataService(const FakeMetadataService &) = delete;
    FakeMetadataService &operator=(const FakeMetadataService &) = delete;

    // Listens on the IPv4 address and port; false with Error() otherwise.
    bool Start(const char *address, unsigned short port);
    void Stop();
    const std::string &Error() const { return m_Error; }

    void Add(const Answer &answer);
    void Clear();
    // Every request line and header line, in order, one string each; a
    // request's lines end with an empty string.
    std::vector<std::string> Log() const;
    // The request lines alone.
    std::vector<std::string> RequestLines() const;
    size_t Requests() const;

private:
    void Serve();
    void Answer1(int connection);

    int m_Listener = -1;
    int m_Wake = -1;
    std::thread m_Thread;
    std::string m_Error;
    mutable std::mutex m_Lock;
    std::vector<Answer> m_Answers;
    std::vector<std::string> m_Log;
    std::vector<std::string> m_RequestLines;
};

} // namespace qv::testing
