// Benchmarks: a complete handshake over an in-memory pipe, and channel throughput.
#include <benchmark/benchmark.h>
