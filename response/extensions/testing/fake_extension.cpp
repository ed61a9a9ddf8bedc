// A fake extension program for the tests: speaks the control channel's
// hand-shake on descriptor 5, sends heartbeats and watchdog messages at the
// intervals and clock steps given on its command line, echoes every data
// datagram back, and misbehaves on request.
//
//   --hb-every MS       real milliseconds between heartbeats (0: none)
//   --hb-step MS        how far its clock advances per heartbeat (default 5000)
//   --wd-every MS       real milliseconds between watchdog messages (0: none)
//   --wd-step MS        clock advance per watchdog message
//   --ack-level N       answer LogLevelAck with N instead of the level sent
//   --heartbeat-first   send Heartbeat before SocketAck
//   --silent            never answer the hand-shake
//   --send TYPE:HEX     after the hand-shake send a data datagram of that event id
//   --close-control     close the control socket after the hand-shake and keep running
//   --crash             die of SIGSEGV after the hand-shake
//   --exit N            exit with status N after the hand-shake
//   --probe IP:PORT     after the hand-shake try a TCP connect and write
//                       "IP:PORT ok" or "IP:PORT errno" to standard error
//   --print-env         after the hand-shake write "env NAME=VALUE" to
//                       standard error for each entry of its environment
//   --probe-service     probe $KUBERNETES_SERVICE_HOST at
//                       $KUBERNETES_SERVICE_PORT (6443 when unset), then the
//                       loopback's 127.0.0.2 at that port
//
// Built with QV_FAKE_EXTENSION_DEFAULTS (blank-separated options), a run
// without arguments takes those: a program that is started with none.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "response/extensions/extension_datagrams.h"

namespace {

constexpr int kControlFd = 5;

struct Options {
    long HeartbeatEvery = 0;
    uint64_t HeartbeatStep = 5000;
    long WatchdogEvery = 0;
    uint64_t WatchdogStep = 0;
    long AckLevel = -1;
    bool HeartbeatFirst = false;
    bool Silent = false;
    bool CloseControl = false;
    bool Crash = false;
    int ExitCode = -1;
    std::vector<std::pair<uint32_t, std::vector<unsigned char>>> Sends;
    std::vector<std::string> Probes;
    bool PrintEnvironment = false;
    bool ProbeService = false;
};

void Probe(const std::string &target)
{
    const size_t colon = target.rfind(':');
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(atoi(target.c_str() + colon + 1)));
    inet_pton(AF_INET, target.substr(0, colon).c_str(), &address.sin_addr);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int result = connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address));
    dprintf(2, "%s %s\n", target.c_str(), result == 0 ? "ok" : strerror(errno));
    close(fd);
}

uint64_t NowMs()
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}



std::vector<unsigned char> FromHex(const char *text)
{
    std::vector<unsigned char> bytes;
    for (size_t i = 0; text[i] != 0 && text[i + 1] != 0; i += 2) {
        char pair[3] = {text[i], text[i + 1], 0};
        bytes.push_back(static_cast<unsigned char>(strtoul(pair, nullptr, 16)));
    }
    return bytes;
}

Options Parse(int argc, char **argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : "0";
        if (arg == "--hb-every") {
            options.HeartbeatEvery = atol(value), ++i;
        } else if (arg == "--hb-step") {
            options.HeartbeatStep = strtoull(value, nullptr, 10), ++i;
        } else if (arg == "--wd-every") {
            options.WatchdogEvery = atol(value), ++i;
        } else if (arg == "--wd-step") {
            options.WatchdogStep = strtoull(value, nullptr, 10), ++i;
        } else if (arg == "--ack-level") {
            options.AckLevel = atol(value), ++i;
        } else if (arg == "--heartbeat-first") {
            options.HeartbeatFirst = true;
        } else if (arg == "--silent") {
            options.Silent = true;
        } else if (arg == "--close-control") {
            options.CloseControl = true;
        } else if (arg == "--crash") {
            options.Crash = true;
        } else if (arg == "--exit") {
            options.ExitCode = atoi(value), ++i;
        } else if (arg == "--print-env") {
            options.PrintEnvironment = true;
        } else if (arg == "--probe-service") {
            options.ProbeService = true;
        } else if (arg == "--probe") {
            options.Probes.emplace_back(value), ++i;
        } else if (arg == "--send") {
            const char *colon = strchr(value, ':');
            const uint32_t type = static_cast<uint32_t>(strtoul(value, nullptr, 0));
            options.Sends.emplace_back(type, colon != nullptr ? FromHex(colon + 1) : std::vector<unsigned char>{});
            ++i;
        }
    }
    return options;
}

// The service's address from the environment, then another address at the
// same port.
void ProbeService()
{
    const char *host = getenv("KUBERNETES_SERVICE_HOST");
    const char *port = getenv("KUBERNETES_SERVICE_PORT");
    const std::string number = port != nullptr ? port : "6443";
    Probe(std::string(host != nullptr ? host : "127.0.0.1") + ":" + number);
    Probe("127.0.0.2:" + number);
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<char *> defaults;
#ifdef QV_FAKE_EXTENSION_DEFAULTS
    static char kDefaults[] = QV_FAKE_EXTENSION_DEFAULTS;
    if (argc == 1) {
        defaults.push_back(argv[0]);
        for (char *save = nullptr, *word = strtok_r(kDefaults, " ", &save); word != nullptr;
             word = strtok_r(nullptr, " ", &save)) {
            defaults.push_back(word);
        }
        argc = static_cast<int>(defaults.size());
        argv = defaults.data();
    }
#endif
    const Options options = Parse(argc, argv);
    if (options.Silent) {
        for (;;) {
            pause();
        }
    }
    uint64_t clock = 1000000000ull; // the fake's own clock, in ms steps
    ExtensionIpcHeader header{};
    unsigned char payload[EXTENSION_IPC_MAX_PAYLOAD];
    if (options.HeartbeatFirst) {
        const uint64_t stamp = clock * 1000000ull;
        SendExtensionDatagram(kControlFd, EXTENSION_CONTROL_TAG, Heartbeat, &stamp, sizeof(stamp));
    }
    int dataFd = -1;
    if (ReceiveExtensionDatagram(kControlFd, &header, payload, sizeof(payload), &dataFd) <= 0 ||
        header.MessageType != DataSocket) {
        return 2;
    }
    const int32_t ack = dataFd >= 0 ? 0 : EBADF;
    SendExtensionDatagram(kControlFd, EXTENSION_CONTROL_TAG, SocketAck, &ack, sizeof(ack));
    if (ReceiveExtensionDatagram(kControlFd, &header, payload, sizeof(payload), nullptr) <= 0 ||
        header.MessageType != LogLevel) {
        return 3;
    }
    uint32_t level;
    memcpy(&level, payload, sizeof(level));
    const uint32_t applied = options.AckLevel >= 0 ? static_cast<uint32_t>(options.AckLevel) : level;
    SendExtensionDatagram(kControlFd, EXTENSION_CONTROL_TAG, LogLevelAck, &applied, sizeof(applied));
    uint64_t stamp = clock * 1000000ull;
    SendExtensionDatagram(kControlFd, EXTENSION_CONTROL_TAG, Heartbeat, &stamp, sizeof(stamp));
    uint64_t watchdogClock = clock;

    if (options.Crash) {
        signal(SIGSEGV, SIG_DFL);
        raise(SIGSEGV);
    }
    if (options.ExitCode >= 0) {
        return options.ExitCode;
    }
    if (options.PrintEnvironment) {
        for (char **entry = environ; *entry != nullptr; ++entry) {
            dprintf(2, "env %s\n", *entry);
        }
    }
    for (const std::string &target : options.Probes) {
        Probe(target);
    }
    if (options.ProbeService) {
        ProbeService();
    }
    for (const auto &[type, bytes] : options.Sends) {
        SendExtensionDatagram(dataFd, EXTENSION_DATA_TAG, type, bytes.data(), bytes.size());
    }
    bool control = true;
    if (options.CloseControl) {
        close(kControlFd);
        control = false;
    }
    uint64_t nextHeartbeat = options.HeartbeatEvery > 0 ? NowMs() + options.HeartbeatEvery : UINT64_MAX;
    uint64_t nextWatchdog = options.WatchdogEvery > 0 ? NowMs() + options.WatchdogEvery : UINT64_MAX;
    if (options.WatchdogEvery > 0 && control) {
        const uint64_t first = watchdogClock * 1000000ull;
        SendExtensionDatagram(kControlFd, EXTENSION_CONTROL_TAG, Watchdog, &first, sizeof(first));
    }
    for (;;) {
        const uint64_t now = NowMs();
        if (control && now >= nextHeartbeat) {
            clock += options.HeartbeatStep;
            stamp = clock * 1000000ull;
            SendExtensionDatagram(kControlFd, EXTENSION_CONTROL_TAG, Heartbeat, &stamp, sizeof(stamp));
            nextHeartbeat += options.HeartbeatEvery;
        }
        if (control && now >= nextWatchdog) {
            watchdogClock += options.WatchdogStep;
            const uint64_t value = watchdogClock * 1000000ull;
            SendExtensionDatagram(kControlFd, EXTENSION_CONTROL_TAG, Watchdog, &value, sizeof(value));
            nextWatchdog += options.WatchdogEvery;
        }
        const uint64_t next = nextHeartbeat < nextWatchdog ? nextHeartbeat : nextWatchdog;
        const int wait = next == UINT64_MAX ? -1 : static_cast<int>(next > NowMs() ? next - NowMs() : 0);
        struct pollfd fds[2] = {{dataFd, POLLIN, 0}, {control ? kControlFd : -1, POLLIN, 0}};
        const int ready = poll(fds, 2, wait);
        if (ready < 0 && errno != EINTR) {
            return 4;
        }
        if ((fds[0].revents & (POLLHUP | POLLERR)) != 0 && (fds[0].revents & POLLIN) == 0) {
            return 0;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            const ssize_t got = recv(dataFd, payload, sizeof(payload), 0);
            if (got <= 0) {
                return 0;
            }
            // Echo: the same datagram, header and all.
            send(dataFd, payload, static_cast<size_t>(got), MSG_NOSIGNAL);
        }
        if ((fds[1].revents & POLLIN) != 0) {
            // Further LogLevel messages are applied and not answered.
            if (ReceiveExtensionDatagram(kControlFd, &header, payload, sizeof(payload), nullptr) <= 0) {
                control = false;
            }
        } else if ((fds[1].revents & (POLLHUP | POLLERR)) != 0) {
            control = false;
        }
    }
}
