// Reporting a broken invariant in a fuzz target: the input goes to standard error as hex, so that
// the failure can be replayed from the log, then the target stops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

[[noreturn]] inline void failFuzzInvariant(const uint8_t* data, size_t size, const char* what) {
    std::fprintf(stderr, "invariant broken: %s\ninput (%zu octets):", what, size);
    for (size_t i = 0; i < size; ++i)
        std::fprintf(stderr, "%02x", data[i]);
    std::fprintf(stderr, "\n");
    __builtin_trap();
}
