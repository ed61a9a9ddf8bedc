#pragma once
// A stream buffer for benchmarks of text writers.

#include <cstddef>
#include <streambuf>

// Counts what is written and keeps nothing.
class CountingBuffer final : public std::streambuf {
public:
    size_t Count = 0;

protected:
    std::streamsize xsputn(const char *, std::streamsize count) override
    {
        Count += static_cast<size_t>(count);
        return count;
    }
    int overflow(int c) override
    {
        ++Count;
        return c;
    }
};
