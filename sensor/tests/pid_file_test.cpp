#include "sensor/state/pid_file.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"

extern char **environ;

namespace {

// The test child running "hold-pid": once started it takes the PID file,
// reports the status, and holds the file until its stdin is closed.
class PidHolder {
public:
    explicit PidHolder(const std::filesystem::path &root)
    {
        int in[2];
        int out[2];
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::string rootText = root.string();
        std::vector<std::string> args = {QV_TEST_CHILD, "hold-pid", rootText};
        std::vector<char *> argv;
        for (auto &arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&m_Pid, QV_TEST_CHILD, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        m_Stdin = in[1];
        m_Stdout = out[0];
    }
    ~PidHolder() { Exit(); }
    PidHolder(const PidHolder &) = delete;
    PidHolder &operator=(const PidHolder &) = delete;

    // Waits until the child is about to take the PID file.
    void AwaitStartLine() { EXPECT_EQ(ReadLine(), "waiting"); }
    // Lets the child take the PID file.
    void Go() { EXPECT_EQ(write(m_Stdin, "g", 1), 1); }
    void Start()
    {
        AwaitStartLine();
        Go();
    }

    // The status the child's AcquireSensorPidFile returned.
    NTSTATUS Status()
    {
        std::string line = ReadLine();
        unsigned value = 0;
        EXPECT_EQ(sscanf(line.c_str(), "ready %x", &value), 1) << line;
        return static_cast<NTSTATUS>(value);
    }

    pid_t Pid() const { return m_Pid; }

    // Ends the child without removing its file; gives its exit status.
    int Exit()
    {
        if (m_Pid < 0) {
            return -1;
        }
        close(m_Stdin);
        close(m_Stdout);
        int wstatus = 0;
        waitpid(m_Pid, &wstatus, 0);
        m_Pid = -1;
        return wstatus;
    }

private:
    std::string ReadLine()
    {
        std::string line;
        char c;
        while (read(m_Stdout, &c, 1) == 1 && c != '\n') {
            line.push_back(c);
        }
        return line;
    }

    pid_t m_Pid = -1;
    int m_Stdin = -1;
    int m_Stdout = -1;
};

class PidFileTest : public ::testing::Test {
protected:
    void TearDown() override { RemoveSensorPidFile(); }

    std::filesystem::path PidPath() const { return m_Root.Path() / "run" / "sarnel-sensor.pid"; }

    std::string Content() const
    {
        std::ifstream in(PidPath(), std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    void SetContent(const std::string &text) const
    {
        std::ofstream out(PidPath(), std::ios::binary | std::ios::trunc);
        out << text;
    }

    // Whether some other open of the file could take its lock now.
    bool Lockable() const
    {
        int fd = open(PidPath().c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
        close(fd);
        return locked;
    }

    qv::testing::TempRoot m_Root;
};

TEST_F(PidFileTest, HoldsALockedPrivateFileWithThePid)
{
    ASSERT_EQ(CreateSensorPidFile(), STATUS_SUCCESS);
    EXPECT_FALSE(PidFileExistedAtStart());
    EXPECT_EQ(Content(), std::to_string(getpid()) + "\n");
    struct stat st {};
    ASSERT_EQ(stat(PidPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(Lockable());
    EXPECT_EQ(ReadSensorPidFile(), getpid());

    // The held descriptor is not inherited by programs this process starts.
    bool found = false;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec) == PidPath()) {
            int fd = std::stoi(entry.path().filename().string());
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
            found = true;
        }
    }
    EXPECT_TRUE(found);

    // This process already runs as the sensor.
    EXPECT_EQ(CreateSensorPidFile(), STATUS_LOCK_NOT_GRANTED);

    EXPECT_EQ(RemoveSensorPidFile(), 0);
    EXPECT_FALSE(std::filesystem::exists(PidPath()));
    EXPECT_EQ(RemoveSensorPidFile(), 0);
}

TEST_F(PidFileTest, SecondInstanceIsRefusedAndAStaleFileReclaimed)
{
    PidHolder holder(m_Root.Path());
    holder.Start();
    ASSERT_EQ(holder.Status(), STATUS_SUCCESS);
    const std::string held = std::to_string(holder.Pid()) + "\n";
    ASSERT_EQ(Content(), held);

    {
        qv::testing::TraceCapture capture;
        EXPECT_EQ(AcquireSensorPidFile(), STATUS_LOCK_NOT_GRANTED);
        EXPECT_TRUE(capture.Contains("Failed to acquire lock; is another sensor instance running?")) << capture.Text();
        EXPECT_TRUE(PidFileExistedAtStart());
        EXPECT_EQ(Content(), held);
        EXPECT_EQ(ReadSensorPidFile(), holder.Pid());
        // Nothing of the other instance's is removed.
        EXPECT_EQ(RemoveSensorPidFile(), 0);
        EXPECT_EQ(Content(), held);
    }

    // The holder dies without cleaning up: its file stays, its lock does not.
    int wstatus = holder.Exit();
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
    ASSERT_EQ(Content(), held);

    qv::testing::TraceCapture capture;
    EXPECT_EQ(AcquireSensorPidFile(), STATUS_SUCCESS);
    EXPECT_TRUE(PidFileExistedAtStart());
    EXPECT_TRUE(capture.Contains("PID file exists on sensor startup")) << capture.Text();
    EXPECT_FALSE(capture.Contains("Failed to acquire lock"));
    EXPECT_EQ(Content(), std::to_string(getpid()) + "\n");
    EXPECT_FALSE(Lockable());
}

TEST_F(PidFileTest, StartingInstancesRacingForAStaleFileLeaveOneWinner)
{
    SetContent("1\n");
    std::vector<std::unique_ptr<PidHolder>> holders;
    for (int i = 0; i < 8; i++) {
        holders.push_back(std::make_unique<PidHolder>(m_Root.Path()));
    }
    // Release them together: every probe, removal and creation may interleave.
    for (auto &holder : holders) {
        holder->AwaitStartLine();
    }
    for (auto &holder : holders) {
        holder->Go();
    }
    int winners = 0;
    pid_t winner = -1;
    for (auto &holder : holders) {
        NTSTATUS status = holder->Status();
        if (status == STATUS_SUCCESS) {
            winners++;
            winner = holder->Pid();
        } else {
            EXPECT_TRUE(status == STATUS_LOCK_NOT_GRANTED || status == STATUS_PROCESS_OBJECT_EXISTS) << std::hex
                                                                                                     << status;
        }
    }
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(Content(), std::to_string(winner) + "\n");
    EXPECT_FALSE(Lockable());
}

TEST_F(PidFileTest, RemovalLeavesAFileThatIsNoLongerOurs)
{
    ASSERT_EQ(CreateSensorPidFile(), STATUS_SUCCESS);
    std::filesystem::remove(PidPath());
    SetContent("777\n"); // someone else's file now
    EXPECT_EQ(RemoveSensorPidFile(), 0);
    EXPECT_EQ(Content(), "777\n");

    ASSERT_EQ(CreateSensorPidFile(), STATUS_SUCCESS);
    std::filesystem::remove(PidPath());
    qv::testing::TraceCapture capture;
    EXPECT_EQ(RemoveSensorPidFile(), ENOENT);
    EXPECT_TRUE(capture.Contains("PID file doesn't exist, not removing"));
}

TEST_F(PidFileTest, ReadChecksTheStoredPid)
{
    struct Case {
        const char *Content;
        int Expected;
        const char *Message;
    };
    const Case cases[] = {
        {"4242\n", 4242, nullptr},
        {"4242", 4242, nullptr},
        {"0\n", -ERANGE, "Invalid PID: 0"},
        {"-5\n", -ERANGE, "Invalid PID: -5"},
        {"", -ERANGE, "Invalid PID: 0"},
        {"pid\n", -ERANGE, "Invalid PID: 0"},
        {"4294967297\n", -ERANGE, "Invalid PID: 4294967297"},
        {"99999999999999999999", -ERANGE, "Invalid PID: 99999999999999"}, // only 14 bytes are read
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Content);
        SetContent(c.Content);
        qv::testing::TraceCapture capture;
        EXPECT_EQ(ReadSensorPidFile(), c.Expected);
        if (c.Message != nullptr) {
            EXPECT_TRUE(capture.Contains(c.Message)) << capture.Text();
        }
    }

    std::filesystem::remove(PidPath());
    qv::testing::TraceCapture capture;
    EXPECT_EQ(ReadSensorPidFile(), -ENOENT);
    EXPECT_TRUE(capture.Contains("Error opening PID file"));
}

} // namespace
