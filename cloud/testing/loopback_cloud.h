#pragma once
// A small TLS peer on loopback that speaks the cloud link's frames, for the
// Comms tests: it serves the build's PKI chain (leaf1 + ca1), answers each
// ConnectV3 the way the test scripted, records every frame it reads, and
// acknowledges events unless told not to (at once, or after a set delay).
// One connection at a time, on its own thread; the test sends frames of its
// own through it.
//
//     LoopbackCloud cloud;
//     if (!cloud.Missing().empty()) GTEST_SKIP() << cloud.Missing();
//     cloud.Port();  cloud.WaitFor([&] { return cloud.Connections() == 1; }, 5s);

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h> // tcp_info with tcpi_bytes_received
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cloud/testing/stand_in_cloud.h"

namespace qv::testing {

class LoopbackCloud {
public:
    using Bytes = std::vector<unsigned char>;
    using Clock = std::chrono::steady_clock;

    // What the peer answers to a ConnectV3.
    struct Answer {
        enum Kind { Established, Redirect, Raw, Close, Silent } What = Established;
        unsigned char AgentState = 1;    // Established: 1 unchanged, 2 changed
        unsigned char AgentId[16] = {};  // Established with state 2
        unsigned short Version = 2;      // Redirect
        unsigned short CloudId = 0;      // Redirect
        unsigned char Reason = 0;        // Redirect version 2
        unsigned char Token[16] = {};    // Redirect
        Bytes RawBytes;                  // Raw: sent as they are
    };

    struct Frame {
        unsigned short Word;
        unsigned long long TransactionId;
        unsigned int EventId; // events only
        Bytes Payload;        // events only: the serialised event
        int Connection;       // 1-based
        Clock::time_point Time;
    };

    LoopbackCloud()
    {
        // A write to a connection the link has just closed must fail, not
        // end the test: the sensor's own process blocks the signal too.
        signal(SIGPIPE, SIG_IGN);
        m_Missing = StandInCloud::Missing();
        if (!m_Missing.empty()) {
            return;
        }
        m_Context = SSL_CTX_new(TLS_server_method());
        const std::string pki = StandInCloud::PkiDir();
        if (m_Context == nullptr ||
            SSL_CTX_use_certificate_file(m_Context, (pki + "/leaf1.crt").c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(m_Context, (pki + "/leaf1.key").c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_add_extra_chain_cert(m_Context, LoadCertificate(pki + "/ca1.crt")) != 1) {
            m_Missing = "the PKI's leaf1 or ca1 cannot be loaded from " + pki;
            return;
        }
        if (!Listen()) {
            m_Missing = "no loopback port to listen on";
            return;
        }
        m_Thread = std::thread([this] { Run(); });
    }
    ~LoopbackCloud()
    {
        m_Stop = true;
        if (m_Thread.joinable()) {
            m_Thread.join();
        }
        for (int fd : m_Listen) {
            close(fd);
        }
        if (m_Context != nullptr) {
            SSL_CTX_free(m_Context);
        }
    }
    LoopbackCloud(const LoopbackCloud &) = delete;
    LoopbackCloud &operator=(const LoopbackCloud &) = delete;

    const std::string &Missing() const { return m_Missing; }
    unsigned short Port() const { return m_Port; }

    // Answers to the next connections, in order; the last one repeats.
    void SetAnswers(std::vector<Answer> answers)
    {
        std::lock_guard lock(m_Mutex);
        m_Answers = std::move(answers);
    }
    void SetAcknowledge(bool on) { m_AcknowledgeFrom = on ? 1 : 0x7FFFFFFF; }
    // Events are acknowledged from that connection on (1-based).
    void SetAcknowledgeFrom(int connection) { m_AcknowledgeFrom = connection; }
    // Each acknowledgement leaves this long after its event was read.
    void SetAckDelay(std::chrono::milliseconds delay) { m_AckDelayMs = delay.count(); }
    // Off: frames are only counted, not kept (long runs).
    void SetRecordFrames(bool on) { m_RecordFrames = on; }
    // Event frames read so far, over all connections, kept or not.
    unsigned long long EventFramesRead() const { return m_EventFramesRead.load(); }
    // TCP payload bytes received so far (TLS records included), over all
    // connections, as of the last frame read.
    unsigned long long WireBytesRead() const { return m_WireBytesRead.load(); }

    // Frames written to the current connection by the peer's thread.
    void Send(const Bytes &bytes)
    {
        std::lock_guard lock(m_Mutex);
        m_Outgoing.push_back(bytes);
    }
    static Bytes EventFrame(unsigned long long transactionId, unsigned int eventId, const Bytes &payload)
    {
        Bytes frame(20 + payload.size());
        frame[0] = 0x8F;
        frame[1] = 0x03;
        frame[3] = 0x01;
        Put32(frame.data() + 4, static_cast<unsigned int>(frame.size()));
        Put32(frame.data() + 8, static_cast<unsigned int>(transactionId >> 32));
        Put32(frame.data() + 12, static_cast<unsigned int>(transactionId));
        Put32(frame.data() + 16, eventId);
        memcpy(frame.data() + 20, payload.data(), payload.size());
        return frame;
    }
    static Bytes AckFrame(unsigned long long transactionId)
    {
        Bytes frame = {0x8F, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0};
        Put32(frame.data() + 8, static_cast<unsigned int>(transactionId >> 32));
        Put32(frame.data() + 12, static_cast<unsigned int>(transactionId));
        return frame;
    }

    int Connections()
    {
        std::lock_guard lock(m_Mutex);
        return static_cast<int>(m_Connects.size());
    }
    int Disconnects()
    {
        std::lock_guard lock(m_Mutex);
        return m_Disconnects;
    }
    // The ConnectV3 of each connection (111 bytes).
    std::vector<Bytes> Connects()
    {
        std::lock_guard lock(m_Mutex);
        return m_Connects;
    }
    std::vector<Frame> Frames()
    {
        std::lock_guard lock(m_Mutex);
        return m_Frames;
    }
    std::vector<Frame> EventsOf(unsigned int eventId)
    {
        std::vector<Frame> out;
        for (const Frame &frame : Frames()) {
            if (frame.Word == 0x8F03 && frame.EventId == eventId) {
                out.push_back(frame);
            }
        }
        return out;
    }
    std::vector<Frame> Acks()
    {
        std::vector<Frame> out;
        for (const Frame &frame : Frames()) {
            if (frame.Word == 0x8F04) {
                out.push_back(frame);
            }
        }
        return out;
    }

    bool WaitFor(const std::function<bool()> &condition, std::chrono::milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            if (condition()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return condition();
    }

private:
    static void Put32(unsigned char *at, unsigned int value)
    {
        at[0] = static_cast<unsigned char>(value >> 24);
        at[1] = static_cast<unsigned char>(value >> 16);
        at[2] = static_cast<unsigned char>(value >> 8);
        at[3] = static_cast<unsigned char>(value);
    }
    static unsigned int Get32(const unsigned char *at)
    {
        return static_cast<unsigned int>(at[0]) << 24 | static_cast<unsigned int>(at[1]) << 16 |
               static_cast<unsigned int>(at[2]) << 8 | at[3];
    }
    static X509 *LoadCertificate(const std::string &path)
    {
        FILE *file = fopen(path.c_str(), "r");
        if (file == nullptr) {
            return nullptr;
        }
        X509 *certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
        fclose(file);
        return certificate;
    }

    // 127.0.0.1 and ::1 on one port, so "localhost" reaches it either way.
    bool Listen()
    {
        for (int attempt = 0; attempt < 20; ++attempt) {
            int v4 = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in in{};
            in.sin_family = AF_INET;
            in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t size = sizeof(in);
            if (bind(v4, reinterpret_cast<sockaddr *>(&in), size) != 0 || listen(v4, 8) != 0) {
                close(v4);
                return false;
            }
            getsockname(v4, reinterpret_cast<sockaddr *>(&in), &size);
            int v6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int one = 1;
            setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
            sockaddr_in6 in6{};
            in6.sin6_family = AF_INET6;
            in6.sin6_addr = in6addr_loopback;
            in6.sin6_port = in.sin_port;
            if (bind(v6, reinterpret_cast<sockaddr *>(&in6), sizeof(in6)) == 0 && listen(v6, 8) == 0) {
                m_Listen = {v4, v6};
                m_Port = ntohs(in.sin_port);
                return true;
            }
            close(v6);
            // No IPv6 loopback here: IPv4 alone.
            if (errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT) {
                m_Listen = {v4};
                m_Port = ntohs(in.sin_port);
                return true;
            }
            close(v4);
        }
        return false;
    }

    Answer NextAnswer()
    {
        std::lock_guard lock(m_Mutex);
        if (m_Answers.empty()) {
            return Answer{};
        }
        Answer answer = m_Answers.front();
        if (m_Answers.size() > 1) {
            m_Answers.erase(m_Answers.begin());
        }
        return answer;
    }

    void Run()
    {
        while (!m_Stop) {
            std::vector<pollfd> entries;
            for (int fd : m_Listen) {
                entries.push_back({fd, POLLIN, 0});
            }
            if (poll(entries.data(), entries.size(), 20) <= 0) {
                continue;
            }
            for (const pollfd &entry : entries) {
                if (entry.revents & POLLIN) {
                    const int fd = accept4(entry.fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (fd >= 0) {
                        Serve(fd);
                        close(fd);
                    }
                }
            }
        }
    }

    // Reads exactly count bytes into out; false on stop, close or error.
    bool Read(SSL *ssl, int fd, unsigned char *out, size_t count, bool flushOutgoing)
    {
        size_t done = 0;
        while (done < count) {
            if (m_Stop) {
                return false;
            }
            if (flushOutgoing && !Flush(ssl, fd)) {
                return false;
            }
            const int n = SSL_read(ssl, out + done, static_cast<int>(count - done));
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            const int error = SSL_get_error(ssl, n);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                return false;
            }
            pollfd entry{fd, POLLIN, 0};
            const timespec wait = flushOutgoing ? WaitBeforeNextAck() : timespec{0, 10000000};
            ppoll(&entry, 1, &wait, nullptr);
        }
        return true;
    }

    // The time until the next delayed acknowledgement is due, at most 10 ms.
    // Not rounded up to whole milliseconds: an acknowledgement up to 1 ms
    // late would lengthen a 10 ms round trip by a tenth, and the rate of a
    // loaded link with it.
    timespec WaitBeforeNextAck()
    {
        constexpr long long kMostNs = 10000000;
        std::lock_guard lock(m_Mutex);
        long long ns = kMostNs;
        if (!m_Delayed.empty()) {
            ns = std::chrono::duration_cast<std::chrono::nanoseconds>(m_Delayed.front().first - Clock::now()).count();
            ns = ns < 0 ? 0 : (ns < kMostNs ? ns : kMostNs);
        }
        return timespec{0, static_cast<long>(ns)};
    }

    bool Write(SSL *ssl, int fd, const Bytes &bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const int n = SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            const int error = SSL_get_error(ssl, n);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                return false;
            }
            pollfd entry{fd, POLLOUT, 0};
            poll(&entry, 1, 10);
        }
        return true;
    }

    bool Flush(SSL *ssl, int fd)
    {
        std::deque<Bytes> outgoing;
        {
            std::lock_guard lock(m_Mutex);
            const auto now = Clock::now();
            while (!m_Delayed.empty() && m_Delayed.front().first <= now) {
                m_Outgoing.push_back(std::move(m_Delayed.front().second));
                m_Delayed.pop_front();
            }
            outgoing.swap(m_Outgoing);
        }
        // What is due goes out in one write, as from a cloud that answers
        // each read with one send: a TLS record per acknowledgement would
        // make the peer, not the link, the bound of a loaded run.
        Bytes batch;
        for (const Bytes &bytes : outgoing) {
            if (bytes.empty()) {
                // An empty frame closes the connection, after what came before it.
                if (!batch.empty()) {
                    Write(ssl, fd, batch);
                }
                return false;
            }
            batch.insert(batch.end(), bytes.begin(), bytes.end());
        }
        return batch.empty() || Write(ssl, fd, batch);
    }

    void Serve(int fd)
    {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        SSL *ssl = SSL_new(m_Context);
        SSL_set_fd(ssl, fd);
        const auto started = Clock::now();
        for (;;) {
            const int result = SSL_accept(ssl);
            if (result == 1) {
                break;
            }
            const int error = SSL_get_error(ssl, result);
            if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) || m_Stop ||
                Clock::now() - started > std::chrono::seconds(10)) {
                ERR_clear_error();
                SSL_free(ssl);
                return;
            }
            pollfd entry{fd, POLLIN, 0};
            poll(&entry, 1, 10);
        }
        Bytes connect(111);
        if (!Read(ssl, fd, connect.data(), connect.size(), false)) {
            Finish(ssl);
            return;
        }
        int connection;
        {
            std::lock_guard lock(m_Mutex);
            m_Connects.push_back(connect);
            connection = static_cast<int>(m_Connects.size());
            m_Outgoing.clear();
            m_Delayed.clear();
            m_WireBytesBefore = m_WireBytesRead.load();
        }
        const Answer answer = NextAnswer();
        Bytes reply;
        switch (answer.What) {
        case Answer::Established:
            reply = {0x8F, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 25, answer.AgentState};
            reply.insert(reply.end(), answer.AgentId, answer.AgentId + 16);
            break;
        case Answer::Redirect:
            reply = {0x8F, 0x08, 0x00, static_cast<unsigned char>(answer.Version), 0x00, 0x00, 0x00,
                     static_cast<unsigned char>(answer.Version == 1 ? 26 : 32)};
            reply.insert(reply.end(), answer.Token, answer.Token + 16);
            reply.push_back(static_cast<unsigned char>(answer.CloudId >> 8));
            reply.push_back(static_cast<unsigned char>(answer.CloudId));
            if (answer.Version == 2) {
                reply.push_back(answer.Reason);
                reply.insert(reply.end(), 5, 0);
            }
            break;
        case Answer::Raw:
            reply = answer.RawBytes;
            break;
        case Answer::Close:
            Finish(ssl);
            return;
        case Answer::Silent:
            break;
        }
        if (!reply.empty() && !Write(ssl, fd, reply)) {
            Finish(ssl);
            return;
        }
        if (answer.What == Answer::Redirect) {
            // The sensor drops the connection after a redirect.
            unsigned char byte;
            Read(ssl, fd, &byte, 1, false);
            Finish(ssl);
            return;
        }
        for (;;) {
            unsigned char header[8];
            if (!Read(ssl, fd, header, sizeof(header), true)) {
                break;
            }
            const unsigned int total = Get32(header + 4);
            if (total < 16 || total > 65535) {
                break;
            }
            Bytes rest(total - 8);
            if (!Read(ssl, fd, rest.data(), rest.size(), true)) {
                break;
            }
            Frame frame{};
            frame.Word = static_cast<unsigned short>(header[0] << 8 | header[1]);
            frame.TransactionId = static_cast<unsigned long long>(Get32(rest.data())) << 32 | Get32(rest.data() + 4);
            frame.Connection = connection;
            frame.Time = Clock::now();
            if (frame.Word == 0x8F03 && rest.size() >= 12) {
                frame.EventId = Get32(rest.data() + 8);
                frame.Payload.assign(rest.begin() + 12, rest.end());
            }
            // The TCP count once the decrypted bytes are used up, not per
            // frame: a system call per frame would slow the peer of a loaded
            // run. It is current whenever the peer waits for more.
            tcp_info info{};
            socklen_t infoSize = sizeof(info);
            if (SSL_pending(ssl) == 0 && getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoSize) == 0) {
                m_WireBytesRead = m_WireBytesBefore + info.tcpi_bytes_received;
            }
            if (frame.Word == 0x8F03) {
                ++m_EventFramesRead;
            }
            if (m_RecordFrames) {
                std::lock_guard lock(m_Mutex);
                m_Frames.push_back(frame);
            }
            if (frame.Word == 0x8F03 && connection >= m_AcknowledgeFrom) {
                const long long delay = m_AckDelayMs.load();
                if (delay == 0) {
                    Send(AckFrame(frame.TransactionId));
                } else {
                    std::lock_guard lock(m_Mutex);
                    m_Delayed.emplace_back(frame.Time + std::chrono::milliseconds(delay),
                                           AckFrame(frame.TransactionId));
                }
            }
        }
        Finish(ssl);
    }

    void Finish(SSL *ssl)
    {
        SSL_free(ssl);
        ERR_clear_error();
        std::lock_guard lock(m_Mutex);
        ++m_Disconnects;
    }

    std::string m_Missing;
    SSL_CTX *m_Context = nullptr;
    std::vector<int> m_Listen;
    unsigned short m_Port = 0;
    std::atomic<bool> m_Stop{false};
    std::atomic<int> m_AcknowledgeFrom{1};
    std::atomic<long long> m_AckDelayMs{0};
    std::atomic<bool> m_RecordFrames{true};
    std::atomic<unsigned long long> m_EventFramesRead{0};
    std::atomic<unsigned long long> m_WireBytesRead{0};
    unsigned long long m_WireBytesBefore = 0; // the peer thread's own
    std::deque<std::pair<Clock::time_point, Bytes>> m_Delayed;
    std::mutex m_Mutex;
    std::vector<Answer> m_Answers;
    std::deque<Bytes> m_Outgoing;
    std::vector<Bytes> m_Connects;
    std::vector<Frame> m_Frames;
    int m_Disconnects = 0;
    std::thread m_Thread;
};

} // namespace qv::testing
