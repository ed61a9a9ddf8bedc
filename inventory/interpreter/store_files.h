#pragma once
// Store files: exact reads, and a writer that replaces its target through a
// temporary file in the same folder renamed over it, so a reader sees the
// old or the new bytes and an interrupted write leaves the target as it was.

#include <string>

#include "runtime/base/ntstatus.h"

namespace VCI {

class FileDescriptor {
public:
    FileDescriptor() = default;
    ~FileDescriptor() { Close(); }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;

    // 0 when every byte was read, 0xC0000011 at the end of the file first.
    NTSTATUS ReadAll(void *buffer, size_t count);
    NTSTATUS WriteAll(const void *bytes, size_t count);
    NTSTATUS Close();
    int Fd() const { return m_Fd; }

protected:
    void Replace(int fd);
    int m_Fd = -1;
};

class StoreFileReader : public FileDescriptor {
public:
    explicit StoreFileReader(std::string path) : m_Path(std::move(path)) {}
    NTSTATUS Open();

private:
    std::string m_Path;
};

class AtomicFileWriter : public FileDescriptor {
public:
    explicit AtomicFileWriter(std::string target) : m_Target(std::move(target)) {}
    ~AtomicFileWriter() { Discard(); }

    NTSTATUS Open();
    NTSTATUS Commit();
    void Discard();

    // The name of the temporary while it is a named file; empty when it is
    // an unnamed one or none is open.
    const std::string &TemporaryPath() const { return m_TemporaryPath; }

private:
    std::string m_Target;
    std::string m_TemporaryPath;
    bool m_Unnamed = false; // O_TMPFILE: linked in at commit
};

} // namespace VCI
