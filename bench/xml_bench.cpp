// Reading the two-item request and writing its "VS" response.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "bench_support.h"
#include "xml/response_writer.h"

namespace {

void BM_ReadFileInput(benchmark::State& state) {
    const std::string path = bench::TwoItemsPath();
    RequestState request;
    for (auto _ : state) {
        if (Quelmarin_ReadFileInput(request, path.c_str()) != 0) {
            state.SkipWithError("the request could not be read");
            break;
        }
    }
}
BENCHMARK(BM_ReadFileInput);

// What the reader cannot do without: the parse alone, for comparison.
void BM_ParseOnly(benchmark::State& state) {
    const std::string path = bench::TwoItemsPath();
    for (auto _ : state) {
        xmlDoc* document = xmlParseEntity(path.c_str());
        benchmark::DoNotOptimize(document);
        xmlFreeDoc(document);
    }
}
BENCHMARK(BM_ParseOnly);

// What the writer cannot do without: serialising the document, for comparison.
void BM_SerializeOnly(benchmark::State& state) {
    xmlDoc* document = xmlParseEntity(bench::TwoItemsPath().c_str());
    for (auto _ : state) {
        xmlChar* bytes = nullptr;
        int size = 0;
        xmlDocDumpFormatMemoryEnc(document, &bytes, &size, "ISO-8859-1", 1);
        benchmark::DoNotOptimize(bytes);
        xmlFree(bytes);
    }
    xmlFreeDoc(document);
}
BENCHMARK(BM_SerializeOnly);

// Only the write is timed; the document it consumes is read while paused.
void BM_WriteFileOutput(benchmark::State& state) {
    const std::string requestPath = bench::TwoItemsPath();
    const std::string answer = bench::ApprovedAnswerTran();
    char directory[] = "/tmp/quelmarin-bench-XXXXXX";
    if (mkdtemp(directory) == nullptr) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string outputPath = std::string(directory) + "/response.xml";
    RequestState request;
    for (auto _ : state) {
        state.PauseTiming();
        if (Quelmarin_ReadFileInput(request, requestPath.c_str()) != 0) {
            state.SkipWithError("the request could not be read");
            break;
        }
        state.ResumeTiming();
        if (Quelmarin_WriteFileOutput(request, outputPath.c_str(), answer.c_str()) != 0) {
            state.SkipWithError("the response could not be written");
            break;
        }
    }
    unlink(outputPath.c_str());
    rmdir(directory);
}
BENCHMARK(BM_WriteFileOutput);

}  // namespace
