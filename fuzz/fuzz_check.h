// fuzz: a broken property stops the run as a crash, so libFuzzer keeps the input.
#pragma once

#include <cstdio>

#define FUZZ_CHECK(cond)                                                                     \
    do {                                                                                     \
        if (!(cond)) {                                                                       \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #cond); \
            __builtin_trap();                                                                \
        }                                                                                    \
    } while (0)
