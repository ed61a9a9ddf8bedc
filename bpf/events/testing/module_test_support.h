#pragma once
// The module-family decoders' tests: a bus with ConfigZero's process block
// and its module, eBPF-program, SSH, PHP and inbound-HTTP block, each of
// those events routed to the recording receiver R, the fields R saw, and
// the kernel tests' triggers: children that act and then wait, and a
// loopback HTTP exchange.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bpf/events/testing/config_zero_fields.h"
#include "bpf/events/testing/exec_test_support.h"

namespace qv::testing {

inline const std::vector<const char *> &ModuleFamilyEvents()
{
    static const std::vector<const char *> names = {
        "LocalKernelModeLoadImage", "SyntheticLoadImage", "KernelImageRundownComplete",
        "BPFCommandIssued",         "SSHClientAuthenticated", "PhpScriptExecuted",
        "PhpStringEvaluated",       "PhpBase64Decoded",   "InboundHttpRequestSeen"};
    return names;
}

// ConfigZero's module-family block up to its routes.
inline std::string ModuleConfigBlock()
{
    std::ifstream in(std::string(QV_CONFIG_SOURCE_DIR) + "/configzero.qvconf");
    std::ostringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    const size_t begin = all.find("# ---- Module, eBPF-program, SSH, PHP and inbound-HTTP events");
    const size_t end = begin == std::string::npos ? begin : all.find("\nroute ", begin);
    return end == std::string::npos ? std::string() : all.substr(begin, end + 1 - begin);
}

inline std::string ModuleBusSource()
{
    std::string source = ExecBusSource();
    // The configuration name (field 15) is the PHP script path's field.
    source += "field 15 ConfigurationName type 0x2006 wire 2\n";
    const std::string block = ModuleConfigBlock();
    source += ConfigZeroFieldsMissingFrom(source + block);
    source += block;
    for (const char *event : ModuleFamilyEvents()) {
        source += std::string("route ") + event + " { node F { yes { now R } } }\n";
    }
    return source;
}

using ModuleSeenEvent = ReceivedEvent;

// The module family's texts and buffers.
inline FieldForm ModuleFieldForm(IEventBus *, USHORT field)
{
    static const std::set<USHORT> texts = {13,   15,   78,   1610, 3506, 3510, 3860, 3861, 3862, 3863, 4176,
                                           4311, 4553, 4555, 4557, 6873, 6909, 7019, 7020, 7068, 7207};
    static const std::set<USHORT> buffers = {46, 173, 174, 600, 1754, 2448, 6563, 7071};
    return texts.count(field) != 0     ? FieldForm::Text
           : buffers.count(field) != 0 ? FieldForm::Buffer
                                       : FieldForm::Number;
}

class ModuleEventLog : public ReceivedEventLog {
public:
    ModuleEventLog() : ReceivedEventLog(ModuleFieldForm, true) {}
};

// A record of a fixed part (header kind set) and TLVs; tlv_size written at
// the given record offset.
class ModuleRecord {
public:
    template <typename Fixed>
    explicit ModuleRecord(const Fixed &fixed, size_t tlvSizeOffset) : m_TlvSizeOffset(tlvSizeOffset)
    {
        m_Bytes.resize(sizeof(fixed));
        memcpy(m_Bytes.data(), &fixed, sizeof(fixed));
        m_Fixed = sizeof(fixed);
    }
    ModuleRecord &Tlv(USHORT type, const void *value, size_t length)
    {
        const USHORT header[2] = {type, static_cast<USHORT>(length)};
        const auto *bytes = reinterpret_cast<const UCHAR *>(header);
        m_Bytes.insert(m_Bytes.end(), bytes, bytes + sizeof(header));
        const auto *data = static_cast<const UCHAR *>(value);
        m_Bytes.insert(m_Bytes.end(), data, data + length);
        return *this;
    }
    ModuleRecord &Text(USHORT type, const std::string &text) { return Tlv(type, text.c_str(), text.size() + 1); }
    ModuleRecord &Raw(const void *value, size_t length)
    {
        const auto *data = static_cast<const UCHAR *>(value);
        m_Bytes.insert(m_Bytes.end(), data, data + length);
        return *this;
    }
    std::vector<UCHAR> Build() const
    {
        std::vector<UCHAR> out = m_Bytes;
        if (m_TlvSizeOffset != 0) {
            const __u32 size = static_cast<__u32>(out.size() - m_Fixed);
            memcpy(out.data() + m_TlvSizeOffset, &size, 4);
        }
        return out;
    }

private:
    std::vector<UCHAR> m_Bytes;
    size_t m_Fixed = 0;
    size_t m_TlvSizeOffset;
};

// ---- Kernel triggers ---------------------------------------------------------------

// A listening TCP socket on 127.0.0.1: on *port when it is not 0, else on a
// port the kernel chooses, written back.
inline int LoopbackListener(uint16_t *port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(*port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(address);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), len) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &len) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

// Sends request to the listener's port and receives it on the accepted end
// in one read; the bytes read.
inline long ServeOneRequest(int listener, uint16_t port, const std::string &request)
{
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (client < 0 || connect(client, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
        write(client, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        return -1;
    }
    const int server = accept(listener, nullptr, nullptr);
    if (server < 0) {
        return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the whole request in one read
    std::string received(request.size(), '\0');
    const long got = read(server, received.data(), received.size());
    close(server);
    close(client);
    return got;
}

// A child that ran a trigger: its result and errno; it waits for the
// parent's word (Finish) before it exits, so that what the sensor reads of
// it is still there.
struct TriggerChild {
    pid_t Pid = -1;
    long Result = 0;
    int Errno = 0;
    int Release = -1;
    ~TriggerChild() { Finish(); }
    void Finish()
    {
        if (Pid > 0) {
            if (Release >= 0) {
                close(Release);
            }
            waitpid(Pid, nullptr, 0);
            Pid = -1;
        }
    }
};

// Runs the trigger in a child (the sensor's own thread group is never
// reported) and waits for its result.
inline void RunTrigger(const std::function<long()> &trigger, TriggerChild *child)
{
    int report[2];
    int release[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(release), 0);
    child->Pid = fork();
    if (child->Pid == 0) {
        close(report[0]);
        close(release[1]);
        long result[2] = {trigger(), errno};
        if (write(report[1], result, sizeof(result)) != sizeof(result)) {
            _exit(1);
        }
        char byte;
        (void)read(release[0], &byte, 1);
        _exit(0);
    }
    close(report[1]);
    close(release[0]);
    long result[2] = {};
    ASSERT_EQ(read(report[0], result, sizeof(result)), static_cast<ssize_t>(sizeof(result)));
    close(report[0]);
    child->Result = result[0];
    child->Errno = static_cast<int>(result[1]);
    child->Release = release[1];
}

} // namespace qv::testing
