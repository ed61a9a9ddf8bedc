// The scanner protocol: every command byte for byte, the answer grammar, and
// exchanges over real pipes with a thread that plays the scanner.

#include "companions/scanner/scanner_protocol.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

std::string Compose(const ScannerCommand &command, NTSTATUS *status = nullptr)
{
    std::vector<char> buffer(SCANNER_MESSAGE_BUFFER_SIZE);
    SIZE_T length = 0;
    const NTSTATUS result = command.Compose(buffer.size(), buffer.data(), &length);
    if (status != nullptr) {
        *status = result;
    }
    return std::string(buffer.data(), length);
}

TEST(ScannerCommandTest, CommandsComposeByteExact)
{
    const std::vector<std::string> scripts = {"scripts/a.nse", "scripts/b.nse"};
    const std::string logPath = "/opt/Velmonquist/SarnelXVB/results/nmap_log.txt";
    const std::string outPath = "/opt/Velmonquist/SarnelXVB/results/{00112233-4455-6677-8899-aabbccddeeff}.xml";
    const struct {
        const char *name;
        std::string (*compose)(const std::vector<std::string> &, const std::string &, const std::string &);
        std::string expected;
    } cases[] = {
        {"quit", [](auto &, auto &, auto &) { return Compose(QuitCommand()); }, "%1\r\n+name\r\n+quit\r\n"},
        {"scripts-init", [](auto &, auto &log, auto &) { return Compose(ScriptsInitCommand(log.c_str())); },
         "%2\r\n+name\r\n+scripts-init\r\n+log-path\r\n+" + logPath + "\r\n"},
        {"scripts-select", [](auto &list, auto &, auto &) { return Compose(ScriptsSelectCommand(&list)); },
         "%2\r\n+name\r\n+scripts-select\r\n+path\r\n*2\r\n+scripts/a.nse\r\n+scripts/b.nse\r\n"},
        {"run-scan", [](auto &, auto &, auto &out) { return Compose(RunScanCommand(out.c_str(), "-sV")); },
         "%3\r\n+name\r\n+run-scan\r\n+out-path\r\n+" + outPath + "\r\n+arg-line\r\n+-sV\r\n"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.compose(scripts, logPath, outPath), c.expected) << c.name;
    }
}

TEST(ScannerCommandTest, SignedScriptsInitCarriesBulkSignatureAndCertificate)
{
    std::string signature(256, '\0');
    std::string certificate(1200, '\0');
    for (size_t i = 0; i < signature.size(); ++i) {
        signature[i] = static_cast<char>(i);
    }
    for (size_t i = 0; i < certificate.size(); ++i) {
        certificate[i] = static_cast<char>(i * 7 + 1);
    }
    const std::string logPath = "/opt/Velmonquist/SarnelXVB/results/nmap_log.txt";
    const ScriptsInitCommand command(logPath.c_str(), "3", {signature.data(), 256}, {certificate.data(), 1200});
    const std::string expected = "%5\r\n+name\r\n+scripts-init\r\n+log-path\r\n+" + logPath +
                                 "\r\n+root-ca-index\r\n+3\r\n+scripts-sig\r\n$256\r\n" + signature +
                                 "\r\n+scripts-crt\r\n$1200\r\n" + certificate + "\r\n";
    EXPECT_EQ(Compose(command), expected);
}

TEST(ScannerCommandTest, RefusedCommandsComposeNothing)
{
    const std::string longPath(SCANNER_MESSAGE_BUFFER_SIZE, 'p');
    const std::vector<std::string> none;
    const std::string certificate = "crt";
    const struct {
        const char *name;
        NTSTATUS expected;
        std::string (*compose)(NTSTATUS *, const std::string &, const std::vector<std::string> &, const std::string &);
    } cases[] = {
        {"no scripts", STATUS_INVALID_PARAMETER,
         [](NTSTATUS *s, auto &, auto &list, auto &) { return Compose(ScriptsSelectCommand(&list), s); }},
        {"empty signature", STATUS_INVALID_PARAMETER,
         [](NTSTATUS *s, auto &, auto &, auto &crt) {
             return Compose(ScriptsInitCommand("/l", "1", {"", 0}, {crt.data(), 3}), s);
         }},
        {"empty log path", STATUS_INVALID_PARAMETER,
         [](NTSTATUS *s, auto &, auto &, auto &) { return Compose(ScriptsInitCommand(""), s); }},
        {"too long", STATUS_BUFFER_OVERFLOW,
         [](NTSTATUS *s, auto &path, auto &, auto &) { return Compose(RunScanCommand(path.c_str(), "-sV"), s); }},
    };
    for (const auto &c : cases) {
        NTSTATUS status = STATUS_SUCCESS;
        EXPECT_EQ(c.compose(&status, longPath, none, certificate), "") << c.name;
        EXPECT_EQ(status, c.expected) << c.name;
    }
}

TEST(ScannerResponseTest, AnswersParseByTheGrammar)
{
    const struct {
        std::string line;
        NTSTATUS status;
        int kind;
        const char *name;
        const char *message;
    } cases[] = {
        {"+OK quit", STATUS_SUCCESS, SCANNER_RESPONSE_OK, "quit", ""},
        {"+OK run-scan\r\n", STATUS_SUCCESS, SCANNER_RESPONSE_OK, "run-scan", ""},
        {"+OK q", STATUS_SUCCESS, SCANNER_RESPONSE_OK, "q", ""},
        {"-ERR run-scan: nmap failed\r\n", STATUS_SUCCESS, SCANNER_RESPONSE_ERROR, "run-scan", "nmap failed"},
        {"-ERR scripts-init: invalid certificate", STATUS_SUCCESS, SCANNER_RESPONSE_ERROR, "scripts-init",
         "invalid certificate"},
        {"-ERR quit: ", STATUS_SUCCESS, SCANNER_RESPONSE_ERROR, "quit", ""},
        {"-ERR run-scan", STATUS_UNSUCCESSFUL, SCANNER_RESPONSE_NONE, nullptr, nullptr},
        {"-ERR run-scan:", STATUS_UNSUCCESSFUL, SCANNER_RESPONSE_NONE, nullptr, nullptr},
        {"+OK", STATUS_DATA_ERROR, SCANNER_RESPONSE_NONE, nullptr, nullptr},
        {"+OK ", STATUS_DATA_ERROR, SCANNER_RESPONSE_NONE, nullptr, nullptr},
        {"OK quit", STATUS_DATA_ERROR, SCANNER_RESPONSE_NONE, nullptr, nullptr},
        {"+ok quit", STATUS_DATA_ERROR, SCANNER_RESPONSE_NONE, nullptr, nullptr},
        {"-ERRX quit: x", STATUS_DATA_ERROR, SCANNER_RESPONSE_NONE, nullptr, nullptr},
        {std::string(SCANNER_MESSAGE_BUFFER_SIZE, 'x'), STATUS_DATA_ERROR, SCANNER_RESPONSE_NONE, nullptr, nullptr},
        {std::string(0x10000, 'x') + " quit", STATUS_DATA_ERROR, SCANNER_RESPONSE_NONE, nullptr, nullptr},
        {"+OK " + std::string(0x10000, 'n'), STATUS_DATA_ERROR, SCANNER_RESPONSE_NONE, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        ScannerResponse response;
        const std::string label = c.line.substr(0, 40);
        EXPECT_EQ(ParseResponse(&response, c.line.data(), c.line.size()), c.status) << label;
        if (c.name != nullptr) {
            EXPECT_EQ(response.Status, c.kind) << label;
            EXPECT_EQ(response.Name, c.name) << label;
            EXPECT_EQ(response.ErrorText, c.message) << label;
        }
    }
    ScannerResponse response;
    EXPECT_EQ(ParseResponse(&response, nullptr, 4), STATUS_INVALID_USER_BUFFER);
    EXPECT_EQ(ParseResponse(&response, "+OK x", 0), STATUS_INVALID_USER_BUFFER);
}

// Reads one command from the scanner's side of the pipes and answers it.
class FakeScannerEnd {
public:
    explicit FakeScannerEnd(PipePair *pipes) : m_Pipes(pipes) {}

    std::string ReadCommand()
    {
        char buffer[SCANNER_MESSAGE_BUFFER_SIZE];
        const ssize_t count = read(m_Pipes->Input().ReadEnd(), buffer, sizeof(buffer));
        return count > 0 ? std::string(buffer, static_cast<size_t>(count)) : std::string();
    }

    void Answer(const std::string &line)
    {
        ASSERT_EQ(write(m_Pipes->Output().WriteEnd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }

private:
    PipePair *m_Pipes;
};

TEST(ScannerExchangeTest, AnswersAreMatchedToTheirCommand)
{
    PipePair pipes;
    ASSERT_EQ(pipes.Create(), STATUS_SUCCESS);
    EXPECT_EQ(pipes.Create(), STATUS_PROCESS_OBJECT_EXISTS);
    FakeScannerEnd scanner(&pipes);
    const struct {
        const char *answer;
        NTSTATUS exchange;
        NTSTATUS checked;
    } cases[] = {
        {"+OK scripts-init\r\n", STATUS_SUCCESS, STATUS_SUCCESS},
        {"-ERR scripts-init: invalid certificate\r\n", STATUS_SUCCESS, STATUS_UNSUCCESSFUL},
        {"+OK run-scan\r\n", STATUS_UNSUCCESSFUL, STATUS_SUCCESS},
        {"garbage", STATUS_DATA_ERROR, STATUS_SUCCESS},
    };
    for (const auto &c : cases) {
        const ScriptsInitCommand command("/r/nmap_log.txt");
        std::thread peer([&] {
            EXPECT_EQ(scanner.ReadCommand(), "%2\r\n+name\r\n+scripts-init\r\n+log-path\r\n+/r/nmap_log.txt\r\n");
            scanner.Answer(c.answer);
        });
        ScannerResponse response;
        EXPECT_EQ(ExchangeOverPipes(&pipes, command, &response, 10000), c.exchange) << c.answer;
        if (c.exchange == STATUS_SUCCESS) {
            EXPECT_EQ(CheckResponseStatus(command, response), c.checked) << c.answer;
        }
        peer.join();
    }
}

TEST(ScannerExchangeTest, SilenceTimesOutAndCancelEndsAnUnlimitedWait)
{
    PipePair pipes;
    ASSERT_EQ(pipes.Create(), STATUS_SUCCESS);
    FakeScannerEnd scanner(&pipes);
    ScannerResponse response;
    EXPECT_EQ(ExchangeOverPipes(&pipes, QuitCommand(), &response, 50), STATUS_TIMEOUT);
    (void)scanner.ReadCommand();

    std::thread stopper([&] {
        // The run-scan command on the pipe shows the waiter is about to wait.
        EXPECT_NE(scanner.ReadCommand(), "");
        pipes.CancelWait();
    });
    EXPECT_EQ(ExchangeOverPipes(&pipes, RunScanCommand("/r/x.xml", "-sV"), &response, SCANNER_NO_TIMEOUT),
              STATUS_CANCELLED);
    stopper.join();
    // A cancelled pipe stays cancelled, even with data waiting.
    scanner.Answer("+OK quit");
    EXPECT_EQ(pipes.Output().Wait(0), STATUS_CANCELLED);
    pipes.Close();
    EXPECT_EQ(pipes.SendCommand(QuitCommand()), STATUS_INSTANCE_NOT_AVAILABLE);
    int a = 0;
    int b = 0;
    EXPECT_EQ(pipes.GetChildDescriptors(&a, &b), STATUS_INSTANCE_NOT_AVAILABLE);
    EXPECT_EQ(a, -1);
    EXPECT_EQ(b, -1);
}

} // namespace
