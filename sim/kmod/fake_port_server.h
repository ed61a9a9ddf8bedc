#pragma once
// The fake port peer for another process: the modules' end of the kernel
// ports behind a listening AF_UNIX SOCK_SEQPACKET socket. The test form of
// sarnel-sensor connects one socket per port to it (SARNEL_TEST_KMOD_PEER);
// the server answers each connection's family look-up and registration as
// FakePortPeer does and then sends the messages a test asks for on the
// connection that registered the family.

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/kmod/fake_port_peer.h"

namespace qv::sim {

class FakePortServer {
public:
    FakePortServer() = default;
    ~FakePortServer() { Stop(); }
    FakePortServer(const FakePortServer &) = delete;
    FakePortServer &operator=(const FakePortServer &) = delete;

    // Listens on the path (removed first); false with the reason in Error.
    bool Listen(const std::string &path, FakePortScript script = {});
    void Stop();
    const std::string &Error() const { return m_Error; }

    // Waits until a connection registered the family (false after the time).
    bool WaitForRegistration(USHORT family, int timeoutMs);
    // The process id the family was registered for, 0 before.
    ULONG RegisteredPid(USHORT family);
    // Sends a message on the family's connection.
    bool Send(USHORT family, const Bytes &message);
    // A type-3 message around the frame, with attributes 3, 4 and 5.
    bool DeliverFrame(USHORT family, const Bytes &frame, ULONG64 id = 1);

private:
    void Loop();
    void Serve(int connection);

    FakePortScript m_Script;
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    int m_Listener = -1;
    int m_Wake[2] = {-1, -1};
    std::vector<int> m_Connections;
    std::map<USHORT, int> m_Registered;
    std::map<USHORT, ULONG> m_Pids;
    std::thread m_Thread;
    std::string m_Path;
    std::string m_Error;
};

} // namespace qv::sim
