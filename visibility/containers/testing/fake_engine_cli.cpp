// A stand-in engine tool for the command runner's tests: what it does is
// chosen by its first argument.
//   print N [stay]  N bytes of 'x' on standard output, then exit (or wait)
//   silent          print nothing and wait
//   empty           exit 0 without output
//   stderr N        N bytes on standard error, then "ok" on standard output
//   forbidden       a system call no engine list allows (chroot)
//   thread          print "ok" from a second thread
//   argv            each argument on its own line, then uid and gid
// Under any other name (a copy called podman, ctr or crictl) it plays that
// tool: "<program>.replies" beside it maps the joined arguments, a tab and a
// file whose text is printed; every run appends its arguments, uid, gid and
// environment to "<program>.log". Unknown arguments exit 1 with a message;
// a reply file holding just "!forbidden" makes the call no list allows.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

void WriteAll(int fd, const std::string &text)
{
    size_t at = 0;
    while (at < text.size()) {
        const ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n <= 0) {
            _exit(3);
        }
        at += static_cast<size_t>(n);
    }
}

[[noreturn]] void Wait()
{
    for (;;) {
        pause();
    }
}

} // namespace

int PlayTool(int argc, char **argv)
{
    const std::string self = argv[0];
    std::string joined;
    for (int i = 1; i < argc; ++i) {
        joined += (i > 1 ? " " : "") + std::string(argv[i]);
    }
    {
        std::ofstream log(self + ".log", std::ios::app);
        log << joined << "|uid=" << getuid() << "|gid=" << getgid() << "|env=";
        for (char **e = environ; *e != nullptr; ++e) {
            log << *e << ";";
        }
        log << "\n";
    }
    std::ifstream replies(self + ".replies");
    std::string line;
    while (std::getline(replies, line)) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos && line.compare(0, tab, joined) == 0 && tab == joined.size()) {
            std::ifstream reply(line.substr(tab + 1));
            std::stringstream text;
            text << reply.rdbuf();
            if (text.str() == "!forbidden") {
                syscall(SYS_chroot, "/");
            }
            WriteAll(1, text.str());
            return 0;
        }
    }
    WriteAll(2, "no such object: " + joined);
    return 1;
}

int main(int argc, char **argv)
{
    const char *slash = strrchr(argv[0], '/');
    if (std::string(slash != nullptr ? slash + 1 : argv[0]) != "qv_fake_engine_cli") {
        return PlayTool(argc, argv);
    }
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "print" && argc > 2) {
        WriteAll(1, std::string(strtoul(argv[2], nullptr, 10), 'x'));
        if (argc > 3 && std::string(argv[3]) == "stay") {
            Wait();
        }
        return 0;
    }
    if (mode == "silent") {
        Wait();
    }
    if (mode == "empty") {
        return 0;
    }
    if (mode == "stderr" && argc > 2) {
        WriteAll(2, std::string(strtoul(argv[2], nullptr, 10), 'e') + "END");
        WriteAll(1, "ok");
        return 0;
    }
    if (mode == "forbidden") {
        syscall(SYS_chroot, "/");
        WriteAll(1, "survived");
        return 0;
    }
    if (mode == "thread") {
        std::thread worker([] { WriteAll(1, "ok"); });
        worker.join();
        return 0;
    }
    if (mode == "argv") {
        std::string out;
        for (int i = 2; i < argc; ++i) {
            out += argv[i];
            out += '\n';
        }
        out += "uid=" + std::to_string(getuid()) + " gid=" + std::to_string(getgid()) + "\n";
        WriteAll(1, out);
        return 0;
    }
    WriteAll(2, "unknown mode");
    return 2;
}
