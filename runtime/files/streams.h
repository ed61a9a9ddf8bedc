#pragma once
// Stream opening through the close-on-exec interposers of the C library.

#include <cstdio>

// The C library's stream openers as this process exports them (close-on-exec).
FILE *QvFopen(const char *path, const char *mode);
FILE *QvFopen64(const char *path, const char *mode);
FILE *QvFreopen(const char *path, const char *mode, FILE *stream);
FILE *QvFreopen64(const char *path, const char *mode, FILE *stream);
