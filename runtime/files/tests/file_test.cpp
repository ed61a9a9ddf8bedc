#include "runtime/files/file.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/pool.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"

namespace fs = std::filesystem;

namespace {

// A UTF-16 view of an ASCII path.
struct Wide {
    explicit Wide(const std::string &text) : Text(text.begin(), text.end())
    {
        String = {static_cast<USHORT>(Text.size() * 2), static_cast<USHORT>(Text.size() * 2), Text.data()};
    }
    explicit Wide(std::u16string text) : Text(std::move(text))
    {
        String = {static_cast<USHORT>(Text.size() * 2), static_cast<USHORT>(Text.size() * 2), Text.data()};
    }
    Wide(const Wide &) = delete;
    std::u16string Text;
    UNICODE_STRING String;
    PCUNICODE_STRING operator&() const { return &String; }
};

std::string ReadAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteAll(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

bool IsCloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

class FileTest : public ::testing::Test {
protected:
    std::string PathOf(const std::string &name) const { return (m_Root.Path() / name).string(); }
    std::string Existing(const std::string &name, const std::string &text = "0123456789")
    {
        std::string path = PathOf(name);
        WriteAll(path, text);
        return path;
    }

    qv::testing::TempRoot m_Root;
    qv::testing::TraceCapture m_Trace;
};

// ---- Opening ------------------------------------------------------------------------

TEST_F(FileTest, OpenRefusesBadAccessAndFlags)
{
    const std::string path = Existing("f");
    struct Case {
        ULONG Access;
        ULONG Flags;
        NTSTATUS Expected;
    };
    const std::vector<Case> cases = {
        {QV_FILE_ACCESS_READ, QV_FILE_TRUNCATE, STATUS_ACCESS_DENIED},
        {QV_FILE_ACCESS_READ, 0x40, STATUS_INVALID_PARAMETER},
        {QV_FILE_ACCESS_READ, 0x80, STATUS_INVALID_PARAMETER},
        {QV_FILE_ACCESS_READ, 0x2000, STATUS_INVALID_PARAMETER},
        {QV_FILE_ACCESS_READ, 0x20000, STATUS_INVALID_PARAMETER},
        {0, 0, STATUS_INVALID_PARAMETER},
        {4, 0, STATUS_INVALID_PARAMETER},
        // Accepted bits without an effect.
        {QV_FILE_ACCESS_READ, 0x8 | 0x10 | 0x20 | 0x100 | 0x1000, STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        int fd = 7;
        EXPECT_EQ(QvOpenFileAnsi(path.c_str(), c.Access, c.Flags, &fd), c.Expected)
            << std::hex << c.Access << " " << c.Flags;
        if (NT_SUCCESS(c.Expected)) {
            EXPECT_GE(fd, 0);
            close(fd);
        } else {
            EXPECT_EQ(fd, -1);
        }
    }
    EXPECT_EQ(ReadAll(path), "0123456789");
}

TEST_F(FileTest, MissingFileIsNotFoundAndQuietOnRequest)
{
    const std::string missing = PathOf("missing");
    int fd = 0;
    EXPECT_EQ(QvOpenFileAnsi(missing.c_str(), QV_FILE_ACCESS_READ, QV_FILE_QUIET_NOT_FOUND, &fd),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(fd, -1);
    EXPECT_FALSE(m_Trace.Contains("Couldn't open file")) << m_Trace.Text();

    EXPECT_EQ(QvOpenFileAnsi(missing.c_str(), QV_FILE_ACCESS_READ, 0, &fd), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(m_Trace.Contains("Couldn't open file " + missing));

    // Other failures are "unsuccessful", also with the quiet flag.
    EXPECT_EQ(QvOpenFileAnsi(PathOf("missing/below").c_str(), QV_FILE_ACCESS_READ, QV_FILE_QUIET_NOT_FOUND, &fd),
              STATUS_OBJECT_NAME_NOT_FOUND);
    const std::string file = Existing("file");
    EXPECT_EQ(QvOpenFileAnsi((file + "/below").c_str(), QV_FILE_ACCESS_READ, QV_FILE_QUIET_NOT_FOUND, &fd),
              STATUS_UNSUCCESSFUL);
}

// A /proc file of a process that has exited (here a zombie, not yet reaped)
// answers ESRCH: with the quiet flag that is logged below the error levels.
TEST(FileOpenTest, AnExitedProcessesProcFileIsQuietOnRequest)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        _exit(0);
    }
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0); // a zombie now
    const std::string path = "/proc/" + std::to_string(child) + "/environ";
    struct Case {
        ULONG Flags;
        bool Logged;
    };
    for (const Case &c : {Case{QV_FILE_QUIET_NOT_FOUND, false}, Case{0, true}}) {
        qv::testing::TraceCapture trace(TRACE_LEVEL_WARNING);
        int fd = 0;
        const NTSTATUS status = QvOpenFileAnsi(path.c_str(), QV_FILE_ACCESS_READ, c.Flags, &fd);
        if (NT_SUCCESS(status)) {
            close(fd);
            GTEST_SKIP() << "this kernel opens an exited process's environ";
        }
        EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(trace.Contains("Couldn't open file " + path + ": ERRNO=3"), c.Logged) << trace.Text();
    }
    waitpid(child, nullptr, 0);
}

TEST_F(FileTest, OpenFlagsTakeEffect)
{
    // Create: mode 0640, close-on-exec unless inheritable.
    const std::string created = PathOf("created");
    const mode_t oldMask = ::umask(022);
    int fd = -1;
    NTSTATUS status = QvOpenFileAnsi(created.c_str(), QV_FILE_ACCESS_WRITE, QV_FILE_CREATE, &fd);
    ::umask(oldMask);
    ASSERT_EQ(status, STATUS_SUCCESS);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(IsCloseOnExec(fd));
    close(fd);
    ASSERT_EQ(QvOpenFileAnsi(created.c_str(), QV_FILE_ACCESS_READ, QV_FILE_INHERITABLE, &fd), STATUS_SUCCESS);
    EXPECT_FALSE(IsCloseOnExec(fd));
    close(fd);

    // Exclusive create fails on an existing file.
    EXPECT_EQ(QvOpenFileAnsi(created.c_str(), QV_FILE_ACCESS_WRITE, QV_FILE_EXCLUSIVE, &fd), STATUS_UNSUCCESSFUL);
    ASSERT_EQ(QvOpenFileAnsi(PathOf("fresh").c_str(), QV_FILE_ACCESS_WRITE, QV_FILE_EXCLUSIVE, &fd),
              STATUS_SUCCESS);
    close(fd);

    // Truncate and position at the end.
    const std::string file = Existing("file");
    ASSERT_EQ(QvOpenFileAnsi(file.c_str(), QV_FILE_ACCESS_READ_WRITE, QV_FILE_APPEND_POSITION, &fd),
              STATUS_SUCCESS);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 10);
    close(fd);
    ASSERT_EQ(QvOpenFileAnsi(file.c_str(), QV_FILE_ACCESS_WRITE, QV_FILE_TRUNCATE, &fd), STATUS_SUCCESS);
    close(fd);
    EXPECT_EQ(fs::file_size(file), 0u);

    // No-follow, directory and path-only.
    const std::string link = PathOf("link");
    fs::create_symlink(file, link);
    EXPECT_EQ(QvOpenFileAnsi(link.c_str(), QV_FILE_ACCESS_READ, QV_FILE_NO_FOLLOW, &fd), STATUS_UNSUCCESSFUL);
    ASSERT_EQ(QvOpenFileAnsi(link.c_str(), QV_FILE_ACCESS_READ, 0, &fd), STATUS_SUCCESS);
    close(fd);
    EXPECT_EQ(QvOpenFileAnsi(file.c_str(), QV_FILE_ACCESS_READ, QV_FILE_DIRECTORY, &fd), STATUS_UNSUCCESSFUL);
    ASSERT_EQ(QvOpenFileAnsi(m_Root.Path().c_str(), QV_FILE_ACCESS_READ, QV_FILE_DIRECTORY, &fd), STATUS_SUCCESS);
    close(fd);
    ASSERT_EQ(QvOpenFileAnsi(file.c_str(), QV_FILE_ACCESS_READ, QV_FILE_PATH_ONLY, &fd), STATUS_SUCCESS);
    char c;
    EXPECT_EQ(read(fd, &c, 1), -1);
    EXPECT_EQ(errno, EBADF);
    close(fd);
}

TEST_F(FileTest, OpenIsRelativeToTheDirectoryDescriptor)
{
    Existing("inside", "abc");
    int directory = open(m_Root.Path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(directory, 0);
    int fd = -1;
    ASSERT_EQ(QvOpenFileAtAnsi(directory, "inside", QV_FILE_ACCESS_READ, 0, &fd), STATUS_SUCCESS);
    close(fd);
    Wide name(std::string("inside"));
    ASSERT_EQ(QvOpenFileAt(directory, &name, QV_FILE_ACCESS_READ, 0, &fd), STATUS_SUCCESS);
    close(fd);
    close(directory);
}

TEST_F(FileTest, WidePathsConvertAndRefuseEmbeddedNul)
{
    const std::u16string dir(m_Root.Path().u16string());
    Wide accented(dir + u"/caf\u00e9");
    int fd = -1;
    ASSERT_EQ(QvOpenFile(&accented, QV_FILE_ACCESS_WRITE, QV_FILE_CREATE, &fd), STATUS_SUCCESS);
    close(fd);
    EXPECT_TRUE(fs::exists(m_Root.Path() / "caf\xc3\xa9"));

    // The shorter path before the NUL must not be what gets opened or deleted.
    const std::string shorter = Existing("short");
    Wide withNul(dir + std::u16string(u"/short\0.tail", 12));
    EXPECT_EQ(QvOpenFile(&withNul, QV_FILE_ACCESS_WRITE, QV_FILE_TRUNCATE, &fd), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(QvDeleteFile(&withNul), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ReadAll(shorter), "0123456789");
    EXPECT_TRUE(m_Trace.Contains("Could not convert unicode filename"));

    // A lone surrogate does not convert.
    Wide broken(dir + u"/\xD800");
    EXPECT_FALSE(NT_SUCCESS(QvOpenFile(&broken, QV_FILE_ACCESS_READ, 0, &fd)));
    EXPECT_EQ(fd, -1);
}

TEST_F(FileTest, CreateFileOpensOnlyTheNamedType)
{
    const std::string file = Existing("regular");
    const std::string fifo = PathOf("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int fd = -1;

    ASSERT_EQ(QvCreateFileAnsi(file.c_str(), O_RDONLY, S_IFREG, &fd), STATUS_SUCCESS);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "blocking mode restored";
    EXPECT_TRUE(IsCloseOnExec(fd));
    close(fd);
    ASSERT_EQ(QvCreateFileAnsi(file.c_str(), O_RDONLY | O_NONBLOCK, S_IFREG, &fd), STATUS_SUCCESS);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "the caller's own non-blocking mode stays";
    close(fd);
    // Read and write: the FIFO opens at once without a peer.
    ASSERT_EQ(QvCreateFileAnsi(fifo.c_str(), O_RDWR, S_IFIFO, &fd), STATUS_SUCCESS);
    close(fd);

    errno = 0;
    EXPECT_EQ(QvCreateFileAnsi(fifo.c_str(), O_RDONLY, S_IFREG, &fd), STATUS_FILE_NOT_EXPECTED_TYPE);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(QvCreateFileAnsi(file.c_str(), O_RDONLY, S_IFDIR, &fd), STATUS_FILE_NOT_EXPECTED_TYPE);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(QvCreateFileAnsi(PathOf("missing").c_str(), O_RDONLY, S_IFREG, &fd), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(QvCreateFileAnsi(file.c_str(), O_RDONLY, S_IFREG, nullptr), STATUS_INVALID_PARAMETER);

    // Without a type the path is simply opened (here: created).
    const std::string plain = PathOf("plain");
    ASSERT_EQ(QvCreateFileAnsi(plain.c_str(), O_CREAT | O_WRONLY, 0600, &fd), STATUS_SUCCESS);
    EXPECT_TRUE(IsCloseOnExec(fd));
    close(fd);
    EXPECT_TRUE(fs::exists(plain));
}

TEST_F(FileTest, DescriptorHelpers)
{
    int fd = 5;
    EXPECT_EQ(QvGetDirectoryFd(nullptr, &fd), STATUS_INVALID_PARAMETER_1);
    EXPECT_EQ(fd, -1);
    DIR *directory = opendir(m_Root.Path().c_str());
    ASSERT_NE(directory, nullptr);
    ASSERT_EQ(QvGetDirectoryFd(directory, &fd), STATUS_SUCCESS);
    EXPECT_EQ(fd, dirfd(directory));
    closedir(directory);

    const std::string file = Existing("f");
    ASSERT_EQ(QvOpenFileAnsi(file.c_str(), QV_FILE_ACCESS_WRITE, 0, &fd), STATUS_SUCCESS);
    EXPECT_EQ(QvFlushFile(fd), STATUS_SUCCESS);
    EXPECT_EQ(QvCloseFile(fd), STATUS_SUCCESS);
    EXPECT_EQ(QvCloseFile(fd), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(QvFlushFile(fd), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(m_Trace.Contains("Couldn't fsync"));
}

// ---- Reading and writing -------------------------------------------------------------

TEST_F(FileTest, ReadWriteAndOffsets)
{
    const std::string path = PathOf("rw");
    int fd = -1;
    ASSERT_EQ(QvOpenFileAnsi(path.c_str(), QV_FILE_ACCESS_READ_WRITE, QV_FILE_CREATE, &fd), STATUS_SUCCESS);
    ULONG count = 0;
    ASSERT_EQ(QvWriteFile(fd, "hello world", 11, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 11u);

    char buffer[32] = {};
    ULONG64 offset = 6;
    ASSERT_EQ(QvReadFileAtOffset(fd, buffer, sizeof(buffer), &count, &offset), STATUS_SUCCESS);
    EXPECT_EQ(std::string(buffer, count), "world");
    EXPECT_EQ(offset, 6u);
    ULONG64 position = 0;
    ASSERT_EQ(QvGetFilePointer(fd, &position), STATUS_SUCCESS);
    EXPECT_EQ(position, 11u) << "pread leaves the position alone";
    offset = 11;
    EXPECT_EQ(QvReadFileAtOffset(fd, buffer, sizeof(buffer), &count, &offset), STATUS_END_OF_FILE);
    EXPECT_EQ(count, 0u);

    ASSERT_EQ(QvSetFilePointer(fd, 0, 0), STATUS_SUCCESS);
    ASSERT_EQ(QvReadFile(fd, buffer, 5, &count), STATUS_SUCCESS);
    EXPECT_EQ(std::string(buffer, count), "hello");
    ASSERT_EQ(QvSetFilePointer(fd, 1, 1), STATUS_SUCCESS);
    ASSERT_EQ(QvGetFilePointer(fd, &position), STATUS_SUCCESS);
    EXPECT_EQ(position, 6u);
    ASSERT_EQ(QvSetFilePointer(fd, -2, 2), STATUS_SUCCESS);
    ASSERT_EQ(QvGetFilePointer(fd, &position), STATUS_SUCCESS);
    EXPECT_EQ(position, 9u);
    EXPECT_EQ(QvSetFilePointer(fd, 0, 3), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(QvSetFilePointer(fd, -100, 0), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(m_Trace.Contains("Couldn't set file offset"));
    close(fd);

    // Failures on a descriptor opened the wrong way round.
    ASSERT_EQ(QvOpenFileAnsi(path.c_str(), QV_FILE_ACCESS_READ, 0, &fd), STATUS_SUCCESS);
    EXPECT_EQ(QvWriteFile(fd, "x", 1, &count), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(m_Trace.Contains("Couldn't write to file"));
    close(fd);
    ASSERT_EQ(QvOpenFileAnsi(path.c_str(), QV_FILE_ACCESS_WRITE, 0, &fd), STATUS_SUCCESS);
    count = 9;
    EXPECT_EQ(QvReadFile(fd, buffer, 1, &count), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(m_Trace.Contains("Couldn't read from file"));
    close(fd);
}

TEST_F(FileTest, ReadFullyCollectsShortReadsUntilTheEnd)
{
    // Each read of a packet socket returns one record: three short reads.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    for (const char *piece : {"ab", "cde", "f"}) {
        ASSERT_EQ(write(pair[1], piece, strlen(piece)), static_cast<ssize_t>(strlen(piece)));
    }
    close(pair[1]);
    char buffer[64] = {};
    ULONG64 count = 0;
    ASSERT_EQ(QvReadFileFully(pair[0], buffer, ULONG64{sizeof(buffer)}, &count), STATUS_SUCCESS);
    close(pair[0]);
    EXPECT_EQ(std::string(buffer, count), "abcdef");

    const std::string path = Existing("f");
    int fd = -1;
    ASSERT_EQ(QvOpenFileAnsi(path.c_str(), QV_FILE_ACCESS_READ, 0, &fd), STATUS_SUCCESS);
    ULONG count32 = 0;
    ASSERT_EQ(QvReadFileFully(fd, buffer, ULONG{4}, &count32), STATUS_SUCCESS);
    EXPECT_EQ(std::string(buffer, count32), "0123");
    ASSERT_EQ(QvReadFileFully(fd, buffer, ULONG{0}, &count32), STATUS_SUCCESS);
    EXPECT_EQ(count32, 0u);
    close(fd);
    EXPECT_EQ(QvReadFileFully(-1, buffer, ULONG{4}, &count32), STATUS_UNSUCCESSFUL);
}

TEST_F(FileTest, CopyFileDataCopiesEverythingAndTellsFailuresApart)
{
    std::string content;
    for (int i = 0; i < 3000; ++i) {
        content += std::to_string(i);
    }
    const std::string source = Existing("source", content);
    const std::string destination = PathOf("destination");
    int in = -1;
    int out = -1;
    ASSERT_EQ(QvOpenFileAnsi(source.c_str(), QV_FILE_ACCESS_READ, 0, &in), STATUS_SUCCESS);
    ASSERT_EQ(QvOpenFileAnsi(destination.c_str(), QV_FILE_ACCESS_WRITE, QV_FILE_CREATE, &out), STATUS_SUCCESS);
    ASSERT_EQ(QvCopyFileData(in, out), STATUS_SUCCESS);
    close(in);
    close(out);
    EXPECT_EQ(ReadAll(destination), content);

    ASSERT_EQ(QvOpenFileAnsi(source.c_str(), QV_FILE_ACCESS_READ, 0, &in), STATUS_SUCCESS);
    ASSERT_EQ(QvOpenFileAnsi(destination.c_str(), QV_FILE_ACCESS_READ, 0, &out), STATUS_SUCCESS);
    EXPECT_EQ(QvCopyFileData(in, out), STATUS_COPY_WRITE_FAILED);
    EXPECT_EQ(QvCopyFileData(-1, in), STATUS_UNSUCCESSFUL);
    close(in);
    close(out);
}

// ---- Size, position and metadata -------------------------------------------------------

TEST_F(FileTest, SizesOfFilesAndRefusalOfDirectories)
{
    const std::string path = Existing("sparse", "");
    int fd = -1;
    ASSERT_EQ(QvOpenFileAnsi(path.c_str(), QV_FILE_ACCESS_READ_WRITE, 0, &fd), STATUS_SUCCESS);
    ASSERT_EQ(QvSetFileSize(fd, 1 << 20), STATUS_SUCCESS);
    ULONG64 size = 0;
    ULONG64 allocated = 1;
    ASSERT_EQ(QvGetFileSize(fd, &size), STATUS_SUCCESS);
    EXPECT_EQ(size, 1u << 20);
    ASSERT_EQ(QvGetFileAllocationSize(fd, &size, &allocated), STATUS_SUCCESS);
    EXPECT_EQ(size, 1u << 20);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(allocated, static_cast<ULONG64>(st.st_blocks) * 512);
    EXPECT_LT(allocated, size) << "a sparse file allocates less than its size";
    ASSERT_EQ(QvGetFileAllocationSize(fd, &size, nullptr), STATUS_SUCCESS);
    close(fd);

    int directory = open(m_Root.Path().c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(QvGetFileSize(directory, &size), STATUS_FILE_IS_A_DIRECTORY);
    EXPECT_TRUE(m_Trace.Contains("Called QvGetFileSize on directory!!"));
    close(directory);
    EXPECT_EQ(QvGetFileSize(-1, &size), STATUS_FILE_INVALID) << "EBADF through the errno table";
    EXPECT_TRUE(m_Trace.Contains("Couldn't get file information"));
    EXPECT_EQ(QvSetFileSize(-1, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(QvGetFilePointer(-1, &size), STATUS_UNSUCCESSFUL);
}

TEST_F(FileTest, OwnershipAndMode)
{
    const std::string path = Existing("owned");
    int fd = -1;
    ASSERT_EQ(QvOpenFileAnsi(path.c_str(), QV_FILE_ACCESS_READ, 0, &fd), STATUS_SUCCESS);
    QV_FILE_OWNERSHIP ownership{};
    ASSERT_EQ(QvQueryFileInformation(fd, &ownership), STATUS_SUCCESS);
    EXPECT_EQ(ownership.OwnerUserId, getuid());
    EXPECT_EQ(ownership.OwnerGroupId, getgid());
    EXPECT_TRUE(S_ISREG(ownership.Mode));

    ownership.Mode = 0604;
    ASSERT_EQ(QvSetFileOwnerAndMode(fd, &ownership), STATUS_SUCCESS);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    close(fd);

    EXPECT_EQ(QvQueryFileInformation(-1, &ownership), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(m_Trace.Contains("fstat failed."));
    EXPECT_EQ(QvSetFileOwnerAndMode(-1, &ownership), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(m_Trace.Contains("fchown failed."));
}

TEST_F(FileTest, TimesAreHundredNanosecondsSince1601)
{
    const std::string path = Existing("timed");
    const timespec times[2] = {{1600000000, 987654321}, {1700000000, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    ULONG64 accessed = 0;
    ULONG64 modified = 0;
    ULONG64 changed = 0;
    ASSERT_EQ(QvGetFileTimesAnsi(path.c_str(), &accessed, &modified, &changed), STATUS_SUCCESS);
    EXPECT_EQ(accessed, 1600000000ull * 10000000 + 9876543 + 116444736000000000ull);
    EXPECT_EQ(modified, 1700000000ull * 10000000 + 1234567 + 116444736000000000ull);
    EXPECT_GT(changed, modified);
    Wide wide(path);
    ULONG64 again = 0;
    ASSERT_EQ(QvGetFileTimes(&wide, nullptr, &again, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(again, modified);

    Wide missing(PathOf("missing"));
    EXPECT_EQ(QvGetFileTimes(&missing, &accessed, nullptr, nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(m_Trace.Contains("Couldn't stat file"));
    EXPECT_TRUE(m_Trace.Contains("Could not get file times for filename '" + PathOf("missing") + "'"));
}

TEST_F(FileTest, FileTypes)
{
    const std::string file = Existing("file");
    const std::string fifo = PathOf("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string dirLink = PathOf("dirlink");
    fs::create_directory_symlink(m_Root.Path() / "opt", dirLink);

    struct Case {
        std::string Path;
        NTSTATUS Expected;
        BOOLEAN IsDirectory;
    };
    const std::vector<Case> cases = {
        {file, STATUS_SUCCESS, FALSE},
        {m_Root.Path().string(), STATUS_SUCCESS, TRUE},
        {dirLink, STATUS_SUCCESS, TRUE}, // followed
        {fifo, STATUS_FILE_INVALID, FALSE},
        {PathOf("missing"), STATUS_OBJECT_NAME_NOT_FOUND, FALSE},
        {file + "/below", STATUS_NOT_A_DIRECTORY, FALSE},
    };
    for (const Case &c : cases) {
        BOOLEAN isDirectory = 7;
        BOOLEAN isLink = 7;
        Wide wide(c.Path);
        EXPECT_EQ(QvQueryFileType(&wide, &isDirectory, &isLink), c.Expected) << c.Path;
        EXPECT_EQ(isLink, FALSE);
        if (NT_SUCCESS(c.Expected)) {
            EXPECT_EQ(isDirectory, c.IsDirectory) << c.Path;
        }
    }
    BOOLEAN isDirectory = FALSE;
    EXPECT_EQ(QvQueryFileTypeAnsi(nullptr, &isDirectory, nullptr), STATUS_INVALID_PARAMETER_1);
}

// ---- Deleting and renaming ----------------------------------------------------------------

TEST_F(FileTest, DeleteFiles)
{
    Existing("a");
    int directory = open(m_Root.Path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(QvDeleteFileAtAnsi(directory, "a"), STATUS_SUCCESS);
    EXPECT_FALSE(fs::exists(PathOf("a")));
    EXPECT_EQ(QvDeleteFileAtAnsi(directory, "a"), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(m_Trace.Contains("Could not delete file 'a'"));
    EXPECT_EQ(QvDeleteFileAtAnsi(directory, "opt"), STATUS_UNSUCCESSFUL) << "directories are not unlinked";
    close(directory);

    Wide b(Existing("b"));
    ASSERT_EQ(QvDeleteFile(&b), STATUS_SUCCESS);
    EXPECT_FALSE(fs::exists(PathOf("b")));

    // A link is deleted, not what it points to.
    const std::string target = Existing("target");
    fs::create_symlink(target, PathOf("link"));
    Wide link(PathOf("link"));
    ASSERT_EQ(QvDeleteFile(&link), STATUS_SUCCESS);
    EXPECT_TRUE(fs::exists(target));
}

TEST_F(FileTest, DeleteCanonicalRefusesPathsThatAreNotCanonical)
{
    const std::string real = fs::canonical(m_Root.Path()).string();
    const std::string file = real + "/f";
    WriteAll(file, "x");
    fs::create_directory_symlink(real + "/opt", real + "/alias");
    WriteAll(real + "/opt/g", "y");

    Wide dotted(real + "/./f");
    EXPECT_EQ(DeleteFileCanonical(&dotted, QV_DELETE_REQUIRE_CANONICAL), STATUS_FILE_INVALID);
    EXPECT_TRUE(m_Trace.Contains("Found non-canonical path during delete '" + real + "/./f'"));
    Wide throughLink(real + "/alias/g");
    EXPECT_EQ(DeleteFileCanonical(&throughLink, QV_DELETE_REQUIRE_CANONICAL), STATUS_FILE_INVALID);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(fs::exists(real + "/opt/g"));

    Wide canonical(file);
    ASSERT_EQ(DeleteFileCanonical(&canonical, QV_DELETE_REQUIRE_CANONICAL), STATUS_SUCCESS);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(DeleteFileCanonical(&canonical, QV_DELETE_REQUIRE_CANONICAL), STATUS_PATH_NOT_EXPANDED);
    EXPECT_TRUE(m_Trace.Contains("Couldn't expand path '" + file + "'"));

    // Without the flag any path is deleted as given.
    ASSERT_EQ(DeleteFileCanonical(&throughLink, 0), STATUS_SUCCESS);
    EXPECT_FALSE(fs::exists(real + "/opt/g"));
    EXPECT_EQ(DeleteFileCanonical(&throughLink, 0), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(m_Trace.Contains("Could not delete '" + real + "/alias/g'"));
    EXPECT_EQ(DeleteFileCanonical(nullptr, 0), STATUS_INVALID_PARAMETER);
}

TEST_F(FileTest, RenameReplacesOnlyWhenAsked)
{
    Wide source(Existing("source", "new"));
    Wide destination(Existing("destination", "old"));

    m_Trace.Clear();
    EXPECT_EQ(RenameFile(&source, &destination, FALSE), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(m_Trace.Text(), "") << "an existing destination is not traced";
    EXPECT_EQ(ReadAll(PathOf("source")), "new");
    EXPECT_EQ(ReadAll(PathOf("destination")), "old");

    ASSERT_EQ(RenameFile(&source, &destination, TRUE), STATUS_SUCCESS);
    EXPECT_FALSE(fs::exists(PathOf("source")));
    EXPECT_EQ(ReadAll(PathOf("destination")), "new");

    Wide fresh(PathOf("fresh"));
    ASSERT_EQ(RenameFile(&destination, &fresh, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(ReadAll(PathOf("fresh")), "new");

    EXPECT_EQ(RenameFile(&source, &destination, FALSE), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(m_Trace.Contains("Error renaming file '" + PathOf("source") + "' to '" + PathOf("destination") +
                                 ";: "));
    Wide intoFile(PathOf("fresh") + "/x");
    EXPECT_EQ(RenameFile(&fresh, &intoFile, TRUE), STATUS_UNSUCCESSFUL);
}

// Two racers per round: a rename without replacing and an exclusive creator
// of the same destination. Exactly one may win; a check followed by a rename
// would let both succeed and lose the creator's file.
TEST_F(FileTest, RenameWithoutReplaceNeverOverwritesARacingCreator)
{
    constexpr int kRounds = 200;
    Wide destination(PathOf("contested"));
    std::barrier start(2);
    std::atomic<bool> renamed{false};
    std::atomic<bool> created{false};
    for (int round = 0; round < kRounds; ++round) {
        Wide source(Existing("racer", "renamed"));
        renamed = false;
        created = false;
        std::thread renamer([&] {
            start.arrive_and_wait();
            renamed = NT_SUCCESS(RenameFile(&source, &destination, FALSE));
        });
        std::thread creator([&] {
            start.arrive_and_wait();
            int fd = open(PathOf("contested").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            if (fd >= 0) {
                created = true;
                ASSERT_EQ(write(fd, "created", 7), 7);
                close(fd);
            }
        });
        renamer.join();
        creator.join();
        ASSERT_NE(renamed.load(), created.load()) << "round " << round;
        if (renamed) {
            EXPECT_EQ(ReadAll(PathOf("contested")), "renamed");
        }
        fs::remove(PathOf("contested"));
        fs::remove(PathOf("racer"));
    }
}

} // namespace
