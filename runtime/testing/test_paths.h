#pragma once
// Paths of the sources and the build tree that tests, fuzzers, benchmarks
// and the configuration compiler find their files by. The build names each
// as a macro, QV_X = QvTestPath("QV_X"), and keeps the values in one
// generated file (qv_test_paths.cpp): the objects that use a path are then
// the same in every clone, so the compiler cache shares them. Force-included
// by the build where a path is defined.

#ifdef __cplusplus
extern "C"
#endif
    const char *
    QvTestPath(const char *name);
