// A stand-in for the network scanner program, for tests only: it reads
// commands on descriptor 3 and answers on descriptor 4 as the scanner does.
//
// What it answers comes from "fake-scanner-script" in its work folder, one
// line per answer: "COMMAND ACTION [TEXT]", taken in order for that command
// (a command without a line left is answered +OK). Actions:
//     ok                 +OK COMMAND
//     err TEXT           -ERR COMMAND: TEXT
//     other NAME         +OK NAME (an answer out of sync)
//     silent             no answer (the next command is read as usual)
//     slow MS            the answer after MS milliseconds
//     sigsys             a ptrace call, which the test's filter kills
// scripts-init with a signature checks the certificate against
// "root-ca-INDEX.pem" in the work folder and the signature over
// "scripts.zip" there, and keeps the names of that zip archive's entries.
// scripts-select takes paths "scripts/NAME": each one the archive holds is
// selected from it, any other as one of the scanner's default scripts; a
// path outside "scripts/" is refused. The result names the selected
// scripts ("<script id=... source="archive|default"/>"). run-scan makes plain TCP connects to the targets of
// its argument line (ports from -p, else 22 and 80) and writes an XML result
// and its log; a target outside the documentation ranges (192.0.2.0/24,
// 198.51.100.0/24, 203.0.113.0/24) is refused, so it never reaches a real
// network. When the work folder holds "nmap-services" (the scanner
// package's service table, lines "NAME PORT/tcp"), each port is named
// after it; one there that it may not read is logged "nmap-services
// unreadable: ERROR".

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string g_WorkDir = ".";
std::string g_LogPath;
// The entries of the archive that scripts-init accepted, and the scripts
// scripts-select chose (path and whether the archive holds it).
std::vector<std::string> g_ArchiveNames;
std::vector<std::pair<std::string, bool>> g_Selected;

struct Action {
    std::string Kind;
    std::string Text;
};
std::map<std::string, std::vector<Action>> g_Script;

void LoadScript()
{
    std::ifstream in(g_WorkDir + "/fake-scanner-script");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string command, kind, text;
        words >> command >> kind;
        std::getline(words, text);
        if (!text.empty() && text[0] == ' ') {
            text.erase(0, 1);
        }
        if (!command.empty()) {
            g_Script[command].push_back({kind, text});
        }
    }
}

Action Next(const std::string &command)
{
    auto found = g_Script.find(command);
    if (found == g_Script.end() || found->second.empty()) {
        return {"ok", ""};
    }
    Action action = found->second.front();
    found->second.erase(found->second.begin());
    return action;
}

void Log(const std::string &text)
{
    if (!g_LogPath.empty()) {
        std::ofstream(g_LogPath, std::ios::app) << text << "\n";
    }
}

// ---- Reading one command -----------------------------------------------------------------

class Reader {
public:
    explicit Reader(int fd) : m_Fd(fd) {}

    bool Line(std::string *line)
    {
        line->clear();
        for (;;) {
            const size_t end = m_Buffer.find("\r\n");
            if (end != std::string::npos) {
                *line = m_Buffer.substr(0, end);
                m_Buffer.erase(0, end + 2);
                return true;
            }
            if (!Fill()) {
                return false;
            }
        }
    }

    bool Bytes(size_t count, std::string *bytes)
    {
        while (m_Buffer.size() < count + 2) {
            if (!Fill()) {
                return false;
            }
        }
        *bytes = m_Buffer.substr(0, count);
        m_Buffer.erase(0, count + 2);
        return true;
    }

private:
    bool Fill()
    {
        char chunk[65536];
        const ssize_t count = read(m_Fd, chunk, sizeof(chunk));
        if (count <= 0) {
            return false;
        }
        m_Buffer.append(chunk, static_cast<size_t>(count));
        return true;
    }

    int m_Fd;
    std::string m_Buffer;
};

// An element as text; arrays joined by newlines.
bool ReadElement(Reader &reader, std::string *value)
{
    std::string line;
    if (!reader.Line(&line) || line.empty()) {
        return false;
    }
    switch (line[0]) {
    case '+':
        *value = line.substr(1);
        return true;
    case '$':
        return reader.Bytes(strtoul(line.c_str() + 1, nullptr, 10), value);
    case '*': {
        const unsigned long count = strtoul(line.c_str() + 1, nullptr, 10);
        value->clear();
        for (unsigned long i = 0; i < count; ++i) {
            std::string item;
            if (!ReadElement(reader, &item)) {
                return false;
            }
            *value += (i != 0 ? "\n" : "") + item;
        }
        return true;
    }
    default:
        return false;
    }
}

bool ReadCommand(Reader &reader, std::map<std::string, std::string> *command)
{
    std::string line;
    if (!reader.Line(&line) || line.size() < 2 || line[0] != '%') {
        return false;
    }
    const unsigned long pairs = strtoul(line.c_str() + 1, nullptr, 10);
    command->clear();
    for (unsigned long i = 0; i < pairs; ++i) {
        std::string key, value;
        if (!ReadElement(reader, &key) || !ReadElement(reader, &value)) {
            return false;
        }
        (*command)[key] = value;
    }
    return true;
}

// ---- Commands -----------------------------------------------------------------------------

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Empty when the certificate chains to the indexed root and signs the archive.
std::string CheckSignature(const std::map<std::string, std::string> &command)
{
    const auto index = command.find("root-ca-index");
    const auto signature = command.find("scripts-sig");
    const auto certificateDer = command.find("scripts-crt");
    if (index == command.end() || signature == command.end() || certificateDer == command.end()) {
        return "missing signature data";
    }
    FILE *rootFile = fopen((g_WorkDir + "/root-ca-" + index->second + ".pem").c_str(), "r");
    if (rootFile == nullptr) {
        return "unknown root CA " + index->second;
    }
    X509 *root = PEM_read_X509(rootFile, nullptr, nullptr, nullptr);
    fclose(rootFile);
    const auto *der = reinterpret_cast<const unsigned char *>(certificateDer->second.data());
    X509 *leaf = d2i_X509(nullptr, &der, static_cast<long>(certificateDer->second.size()));
    std::string problem;
    if (root == nullptr || leaf == nullptr) {
        problem = "invalid certificate";
    }
    if (problem.empty()) {
        X509_STORE *store = X509_STORE_new();
        X509_STORE_add_cert(store, root);
        X509_STORE_CTX *context = X509_STORE_CTX_new();
        X509_STORE_CTX_init(context, store, leaf, nullptr);
        if (X509_verify_cert(context) != 1) {
            problem = "invalid certificate";
        }
        X509_STORE_CTX_free(context);
        X509_STORE_free(store);
    }
    if (problem.empty()) {
        const std::string archive = ReadFile(g_WorkDir + "/scripts.zip");
        EVP_MD_CTX *md = EVP_MD_CTX_new();
        EVP_PKEY *key = X509_get0_pubkey(leaf);
        if (EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) != 1 ||
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char *>(signature->second.data()),
                             signature->second.size(), reinterpret_cast<const unsigned char *>(archive.data()),
                             archive.size()) != 1) {
            problem = "invalid signature";
        }
        EVP_MD_CTX_free(md);
    }
    X509_free(leaf);
    X509_free(root);
    return problem;
}

uint32_t Little(const std::string &bytes, size_t at, size_t size)
{
    uint32_t value = 0;
    for (size_t i = size; i-- > 0;) {
        value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
    }
    return value;
}

// The entry names of a zip archive's central directory; empty when it is
// not one.
std::vector<std::string> ZipNames(const std::string &zip)
{
    std::vector<std::string> names;
    if (zip.size() < 22) {
        return names;
    }
    size_t end = zip.size() - 22;
    while (end > 0 && Little(zip, end, 4) != 0x06054B50) {
        --end;
    }
    if (Little(zip, end, 4) != 0x06054B50) {
        return names;
    }
    const uint32_t count = Little(zip, end + 10, 2);
    size_t at = Little(zip, end + 16, 4);
    for (uint32_t i = 0; i < count && at + 46 <= zip.size() && Little(zip, at, 4) == 0x02014B50; ++i) {
        const size_t nameLength = Little(zip, at + 28, 2);
        const size_t extra = Little(zip, at + 30, 2);
        const size_t comment = Little(zip, at + 32, 2);
        if (at + 46 + nameLength > zip.size()) {
            break;
        }
        names.push_back(zip.substr(at + 46, nameLength));
        at += 46 + nameLength + extra + comment;
    }
    return names;
}

// Empty when every path is one the scanner can run.
std::string SelectScripts(const std::string &paths)
{
    g_Selected.clear();
    std::istringstream lines(paths);
    for (std::string path; std::getline(lines, path);) {
        if (path.rfind("scripts/", 0) != 0 || path.size() == 8 || path.find("..") != std::string::npos) {
            g_Selected.clear();
            return "not a script path: " + path;
        }
        bool inArchive = false;
        for (const std::string &name : g_ArchiveNames) {
            inArchive |= name == path;
        }
        g_Selected.emplace_back(path, inArchive);
        Log("script " + path + (inArchive ? " from the archive" : " a default one"));
    }
    return "";
}

bool InDocumentationRange(const in_addr &address)
{
    const uint32_t host = ntohl(address.s_addr);
    return (host >> 8) == 0xC00002 || (host >> 8) == 0xC63364 || (host >> 8) == 0xCB0071;
}

bool Connect(const in_addr &address, int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    target.sin_addr = address;
    bool open = connect(fd, reinterpret_cast<sockaddr *>(&target), sizeof(target)) == 0;
    if (!open && errno == EINPROGRESS) {
        pollfd wait{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof(error);
        open = poll(&wait, 1, 2000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    close(fd);
    return open;
}

// Port to service name from the work folder's "nmap-services".
std::map<int, std::string> LoadServices()
{
    std::map<int, std::string> services;
    const std::string path = g_WorkDir + "/nmap-services";
    // A table that is there but not this user's to read is told in the log.
    const int probe = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (probe < 0 && errno != ENOENT) {
        Log("nmap-services unreadable: " + std::string(strerror(errno)));
    } else if (probe >= 0) {
        close(probe);
    }
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string name, port;
        if (line.empty() || line[0] == '#' || !(words >> name >> port)) {
            continue;
        }
        const size_t slash = port.find("/tcp");
        if (slash != std::string::npos && slash > 0) {
            services.emplace(atoi(port.substr(0, slash).c_str()), name);
        }
    }
    return services;
}

// The answer to run-scan, after the scan.
std::string RunScan(const std::map<std::string, std::string> &command)
{
    const auto out = command.find("out-path");
    const auto line = command.find("arg-line");
    if (out == command.end() || line == command.end()) {
        return "missing out-path or arg-line";
    }
    std::istringstream words(line->second);
    std::vector<std::string> targets;
    std::vector<int> ports;
    std::string word;
    while (words >> word) {
        if (word == "-p") {
            std::string list;
            words >> list;
            std::istringstream items(list);
            std::string item;
            while (std::getline(items, item, ',')) {
                ports.push_back(atoi(item.c_str()));
            }
        } else if (!word.empty() && word[0] != '-') {
            targets.push_back(word);
        }
    }
    if (ports.empty()) {
        ports = {22, 80};
    }
    const std::map<int, std::string> services = LoadServices();
    std::string xml = "<?xml version=\"1.0\"?>\n<nmaprun scanner=\"fake\" args=\"" + line->second + "\">\n";
    for (const std::string &target : targets) {
        in_addr address{};
        if (inet_pton(AF_INET, target.c_str(), &address) != 1 || !InDocumentationRange(address)) {
            return "target refused: " + target;
        }
        xml += "<host><address addr=\"" + target + "\" addrtype=\"ipv4\"/><ports>\n";
        for (const int port : ports) {
            const bool open = Connect(address, port);
            const auto service = services.find(port);
            xml += "<port protocol=\"tcp\" portid=\"" + std::to_string(port) + "\"><state state=\"" +
                   (open ? "open" : "closed") + "\"/>" +
                   (service == services.end() ? "" : "<service name=\"" + service->second + "\"/>") + "</port>\n";
            Log("connect " + target + ":" + std::to_string(port) + (open ? " open" : " closed"));
        }
        xml += "</ports></host>\n";
    }
    for (const auto &[path, inArchive] : g_Selected) {
        xml += "<script id=\"" + path + "\" source=\"" + (inArchive ? "archive" : "default") + "\"/>\n";
    }
    xml += "</nmaprun>\n";
    std::ofstream(out->second, std::ios::binary) << xml;
    return "";
}

void Answer(const std::string &text) { (void)!write(4, text.data(), text.size()); }

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (strcmp(argv[i], "--work-dir") == 0) {
            g_WorkDir = argv[i + 1];
        }
    }
    LoadScript();
    Reader reader(3);
    std::map<std::string, std::string> command;
    while (ReadCommand(reader, &command)) {
        const std::string name = command["name"];
        const Action action = Next(name);
        std::string problem;
        if (name == "scripts-init") {
            g_LogPath = command["log-path"];
            g_ArchiveNames.clear();
            g_Selected.clear();
            if (command.count("scripts-sig") != 0) {
                problem = CheckSignature(command);
                if (problem.empty()) {
                    g_ArchiveNames = ZipNames(ReadFile(g_WorkDir + "/scripts.zip"));
                }
            }
            Log("scripts-init " + (problem.empty() ? std::string("accepted") : problem));
        } else if (name == "scripts-select") {
            Log("scripts-select " + command["path"]);
            problem = SelectScripts(command["path"]);
        } else if (name == "run-scan") {
            problem = RunScan(command);
        }
        if (action.Kind == "sigsys") {
            syscall(SYS_ptrace, PTRACE_TRACEME, 0, 0, 0);
        }
        if (action.Kind == "slow") {
            usleep(static_cast<useconds_t>(atoi(action.Text.c_str())) * 1000);
        }
        if (action.Kind == "silent") {
            continue;
        }
        if (action.Kind == "err") {
            problem = action.Text;
        }
        const std::string answered = action.Kind == "other" ? action.Text : name;
        Answer(problem.empty() ? "+OK " + answered + "\r\n" : "-ERR " + answered + ": " + problem + "\r\n");
        if (name == "quit") {
            return 0;
        }
    }
    return 0;
}
