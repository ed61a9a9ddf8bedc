// The process's stream openers, which the close-on-exec interposers of the
// C library serve.

#include "runtime/files/streams.h"

FILE *QvFopen(const char *path, const char *mode)
{
    return fopen(path, mode);
}

FILE *QvFopen64(const char *path, const char *mode)
{
    return fopen64(path, mode);
}

FILE *QvFreopen(const char *path, const char *mode, FILE *stream)
{
    return freopen(path, mode, stream);
}

FILE *QvFreopen64(const char *path, const char *mode, FILE *stream)
{
    return freopen64(path, mode, stream);
}
