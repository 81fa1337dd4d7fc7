// The cost of one log line, written (the level in range) and filtered out.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "bench_support.h"
#include "log/log.h"

namespace {

// A line as the Tran operations write them by the dozen per request.
void BM_LogWriteTranLine(benchmark::State& state) {
    char directory[] = "/tmp/quelmarin-bench-XXXXXX";
    if (mkdtemp(directory) == nullptr) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string path = std::string(directory) + "/bench.log";
    LOG_Open(1, 1, (path + ",0,80").c_str());
    const std::string tran = bench::TwoItemsTran();
    for (auto _ : state) {
        LOG_Write(64, "TRX_TranPutfield Tran=[%s]", tran.c_str());
        LOG_Write(64, "TRX_TranPutfield Exit");
    }
    LOG_Close();
    unlink(path.c_str());
    rmdir(directory);
}
BENCHMARK(BM_LogWriteTranLine);

void BM_LogWriteFilteredOut(benchmark::State& state) {
    LOG_Open(1, 1, "/dev/null,0,50");
    const std::string tran = bench::TwoItemsTran();
    for (auto _ : state) {
        LOG_Write(64, "TRX_TranPutfield Tran=[%s]", tran.c_str());
        LOG_Write(64, "TRX_TranPutfield Exit");
    }
    LOG_Close();
}
BENCHMARK(BM_LogWriteFilteredOut);

}  // namespace
