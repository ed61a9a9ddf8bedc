// ustar archives from outside, entry by entry into a fresh output folder:
// whatever the headers say, nothing appears beside the output folder, no
// extracted object carries more than permission bits, and the reader stops.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>

#include "response/tasks/tar_extract.h"
#include "runtime/base/pool.h"
#include "runtime/testing/fuzz_support.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = (qv::fuzzing::QuietTrace(), true);
    (void)quiet;
    const fs::path base = qv::fuzzing::ScratchDirectory();
    const fs::path out = base / "out";
    const fs::path beside = base / "beside";
    std::error_code ec;
    fs::remove_all(out, ec);
    fs::create_directories(out);
    fs::create_directories(beside);
    // A link planted in the output folder that a name may try to go through.
    fs::create_directory_symlink(beside, out / "link", ec);

    const int archive = memfd_create("tar", MFD_CLOEXEC);
    QV_FUZZ_CHECK(archive >= 0);
    QV_FUZZ_CHECK(size == 0 || write(archive, data, size) == static_cast<ssize_t>(size));
    lseek(archive, 0, SEEK_SET);

    const std::string outputDirectory = out.string() + "/";
    TAR_EXTRACT_STATE state = {};
    state.ArchiveFd = archive;
    state.OutputFd = open(out.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    state.OutputDirectory = outputDirectory.c_str();
    state.Buffer = static_cast<UCHAR *>(ExAllocatePoolWithTag(0, TAR_COPY_CHUNK, QV_TAG_TAR_BUFFER));
    QV_FUZZ_CHECK(state.OutputFd >= 0 && state.Buffer != nullptr);
    int endBlocks = 0;
    for (size_t calls = 0; calls <= size / TAR_BLOCK_SIZE + 1; ++calls) {
        if (!NT_SUCCESS(ExtractTarEntry(&state))) {
            break;
        }
        endBlocks = state.EndBlock ? endBlocks + 1 : 0;
        if (endBlocks == 2) {
            break;
        }
    }
    QV_FUZZ_CHECK(state.Consumed <= size + TAR_BLOCK_SIZE);
    ExFreePoolWithTag(state.Buffer, QV_TAG_TAR_BUFFER);
    close(state.OutputFd);
    close(archive);

    QV_FUZZ_CHECK(fs::is_empty(beside));
    for (const auto &entry : fs::recursive_directory_iterator(out, ec)) {
        struct stat st;
        if (lstat(entry.path().c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
            QV_FUZZ_CHECK((st.st_mode & 07000) == 0);
        }
    }
    return 0;
}
