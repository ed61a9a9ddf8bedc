// A stand-in of our own for the log collector's updater, for tests only.
// It reads what to do from "tallyrun-collector-fake.conf" in the directory
// its -install-dir-prefix names, one item a line:
//     record PATH    its arguments, one a line, then "done" when it ends
//     stderr TEXT    written to standard error ("%ARGS%": its arguments,
//                    "%SECRETS%": the token and header-auth values it read)
//     secrets        records "token VALUE" and "header-auth VALUE", read from
//                    the files -token-file and -header-auth-file name
//     cmdline        records its /proc/self/cmdline, NULs as spaces
//     units          "installs" the collector: the updater's and the
//                    collector's unit files and programs, the drop-in and
//                    the data directory, below the prefixes' root
//     sleep S        sleeps S seconds
//     forbidden      makes a system call the installer may not (unshare)
//     int80          makes a 32-bit system call through int 0x80
//     probe          records its effective capabilities, no-new-privileges
//                    and seccomp lines and whether /root takes a new file
//     exit N         its exit code (0)
// Plain system calls only: it runs under the installer's seccomp list.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string Argument(int argc, char **argv, const char *name)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (strcmp(argv[i], name) == 0) {
            return argv[i + 1];
        }
    }
    return "";
}

std::string ReadAll(const std::string &path)
{
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof(buffer))) > 0;) {
        text.append(buffer, size_t(got));
    }
    close(fd);
    return text;
}

void WriteAll(int fd, const std::string &text)
{
    for (size_t done = 0; done < text.size();) {
        const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote <= 0) {
            return;
        }
        done += size_t(wrote);
    }
}

void WriteFile(const std::string &path, const std::string &text, mode_t mode)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd >= 0) {
        WriteAll(fd, text);
        close(fd);
    }
}

void MakeDirectories(const std::string &path)
{
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        mkdir(path.substr(0, at).c_str(), 0755);
    }
    mkdir(path.c_str(), 0755);
}

void Append(const std::string &record, const std::string &line)
{
    if (record.empty()) {
        return;
    }
    const int fd = open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        WriteAll(fd, line + "\n");
        close(fd);
    }
}

void InstallUnits(const std::string &installPrefix, const std::string &dataPrefix)
{
    // The root the prefixes share: "<root>/usr/local/" gives "<root>".
    const std::string root = installPrefix.substr(0, installPrefix.size() - strlen("usr/local/") - 1);
    const std::string units = root + "/usr/lib/systemd/system";
    const std::string programs = installPrefix + "tallyrun-collector";
    MakeDirectories(units);
    MakeDirectories(programs);
    MakeDirectories(dataPrefix + "tallyrun-collector");
    MakeDirectories(root + "/etc/systemd/system/tallyrun-collector.service.d");
    WriteFile(root + "/etc/systemd/system/tallyrun-collector.service.d/00-enable-capabilities.conf",
              "[Service]\nAmbientCapabilities=CAP_DAC_READ_SEARCH\n", 0644);
    for (const char *name : {"tallyrun-collector-update", "tallyrun-collector"}) {
        const std::string program = programs + "/" + name;
        if (strcmp(name, "tallyrun-collector") == 0) {
            WriteFile(program, "fake collector program\n", 0755);
        }
        WriteFile(units + "/" + name + ".service", "[Service]\nExecStart=" + program + " --run\n", 0644);
    }
}

} // namespace

int main(int argc, char **argv)
{
    const std::string installPrefix = Argument(argc, argv, "-install-dir-prefix");
    const std::string dataPrefix = Argument(argc, argv, "-data-dir-prefix");
    const std::string control = ReadAll(installPrefix + "tallyrun-collector-fake.conf");
    std::string record;
    int code = 0;
    size_t start = 0;
    while (start < control.size()) {
        size_t end = control.find('\n', start);
        if (end == std::string::npos) {
            end = control.size();
        }
        const std::string line = control.substr(start, end - start);
        start = end + 1;
        const size_t space = line.find(' ');
        const std::string word = line.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        if (word == "record") {
            record = rest;
            for (int i = 0; i < argc; ++i) {
                Append(record, argv[i]);
            }
        } else if (word == "stderr") {
            std::string text = rest;
            const size_t at = text.find("%ARGS%");
            if (at != std::string::npos) {
                std::string all;
                for (int i = 1; i < argc; ++i) {
                    all += std::string(i > 1 ? " " : "") + argv[i];
                }
                text.replace(at, 6, all);
            }
            const size_t secrets = text.find("%SECRETS%");
            if (secrets != std::string::npos) {
                text.replace(secrets, 9,
                             "token " + ReadAll(Argument(argc, argv, "-token-file")) + " header-auth " +
                                 ReadAll(Argument(argc, argv, "-header-auth-file")));
            }
            WriteAll(2, text);
        } else if (word == "secrets") {
            Append(record, "token " + ReadAll(Argument(argc, argv, "-token-file")));
            Append(record, "header-auth " + ReadAll(Argument(argc, argv, "-header-auth-file")));
        } else if (word == "cmdline") {
            std::string line = ReadAll("/proc/self/cmdline");
            std::replace(line.begin(), line.end(), '\0', ' ');
            Append(record, line);
        } else if (word == "units") {
            InstallUnits(installPrefix, dataPrefix);
        } else if (word == "sleep") {
            sleep(unsigned(atoi(rest.c_str())));
        } else if (word == "forbidden") {
            syscall(SYS_unshare, 0);
        } else if (word == "int80") {
            long result = 20; // getpid in the 32-bit table
            asm volatile("int $0x80" : "+a"(result) : : "memory");
        } else if (word == "probe") {
            const std::string status = ReadAll("/proc/self/status");
            for (const char *key : {"CapEff:", "NoNewPrivs:", "Seccomp:"}) {
                const size_t at = status.find(key);
                if (at != std::string::npos) {
                    const size_t end = status.find('\n', at);
                    std::string line = status.substr(at, end - at);
                    line.erase(std::remove(line.begin(), line.end(), '\t'), line.end());
                    Append(record, line);
                }
            }
            const int probe = open("/root/.qv-collector-probe", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            Append(record, probe >= 0 ? "root writable" : "root read-only");
            if (probe >= 0) {
                close(probe);
                unlink("/root/.qv-collector-probe");
            }
        } else if (word == "exit") {
            code = atoi(rest.c_str());
        }
    }
    Append(record, "done");
    return code;
}
