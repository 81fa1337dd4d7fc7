// The Tran operations and the packet framing on a realistic request Tran:
// the two-item request, about 500 characters and 40 fields.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench_support.h"
#include "trx/packet.h"
#include "trx/tran.h"

namespace {

const std::string& RequestTran() {
    static const std::string tran = bench::TwoItemsTran();
    return tran;
}

// A field near the end, so that the lookup scans most of the Tran.
void BM_TranGetField(benchmark::State& state) {
    const std::string& tran = RequestTran();
    char value[512];
    for (auto _ : state) {
        value[0] = '\0';
        benchmark::DoNotOptimize(TRX_TranGetField(tran.c_str(), "G21", value, sizeof value));
    }
}
BENCHMARK(BM_TranGetField);

void BM_TranHasField(benchmark::State& state) {
    const std::string& tran = RequestTran();
    for (auto _ : state) {
        benchmark::DoNotOptimize(TRX_TranHasField(tran.c_str(), "F52"));
    }
}
BENCHMARK(BM_TranHasField);

// The exchange's edit of G99: remove it, add it again at the end, close.
void BM_TranDelPutG99(benchmark::State& state) {
    const std::string& original = RequestTran();
    char tran[4096];
    for (auto _ : state) {
        memcpy(tran, original.c_str(), original.size() + 1);
        TRX_TranDelField(tran, "G99");
        TRX_TranPutfield(tran, sizeof tran, "G99", "000020");
        TRX_TranPutSeparator(tran, sizeof tran);
        benchmark::DoNotOptimize(tran);
    }
}
BENCHMARK(BM_TranDelPutG99);

// Building a Tran of 40 fields from scratch, as the request reader does.
void BM_TranPutfield40(benchmark::State& state) {
    char tran[4096];
    for (auto _ : state) {
        tran[0] = '\0';
        for (int field = 0; field < 40; ++field) {
            TRX_TranPutfield(tran, sizeof tran, "G10", "0000012345");
        }
        TRX_TranPutSeparator(tran, sizeof tran);
        benchmark::DoNotOptimize(tran);
    }
}
BENCHMARK(BM_TranPutfield40);

void BM_MakePacket(benchmark::State& state) {
    const std::string& tran = RequestTran();
    unsigned char packet[kPacketAreaSize];
    for (auto _ : state) {
        memset(packet, 0, sizeof packet);
        benchmark::DoNotOptimize(TRX_MakePacket(1, "CLI1", tran.c_str(), packet, sizeof packet));
    }
}
BENCHMARK(BM_MakePacket);

}  // namespace
