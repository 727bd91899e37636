// The stress programs' checks: a failed one is printed at once and counted; the program's
// exit status comes from the count.
#pragma once

#include <cstdio>

extern int g_failures;

#define EXPECT(cond, ...)                                               \
    do {                                                                \
        if (!(cond)) {                                                  \
            ++g_failures;                                               \
            std::printf("FAIL %s:%d %s: ", __FILE__, __LINE__, #cond);  \
            std::printf(__VA_ARGS__);                                   \
            std::printf("\n");                                          \
            std::fflush(stdout);                                        \
        }                                                               \
    } while (0)
