// Verifying a package of about 1 GiB (thousands of entries, compressible and not) against the same
// archive tested by `unzip -tq`, in one run on the same file. The package is generated into a
// temporary folder at start and removed at the end.
//
//   build/bench/bench/package_verify_bench [--benchmark_...]
//
// Two crafted packages whose entries declare 1,000 bytes and inflate to 1 GiB (the metadata) and to
// 4 GiB (a resource), written once and then verified (and read by the two property-list readers)
// each in a process of its own, so that `/usr/bin/time -v` gives their own time and peak memory:
//
//   package_verify_bench --write-crafted <folder>
//   /usr/bin/time -v package_verify_bench --verify <folder>/metadata-1gib.ipa
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>
#include <unistd.h>

#include "appstore/package_verify.hpp"
#include "platform/process.hpp"
#include "support/ipa_builder.hpp"

namespace {

namespace fs = std::filesystem;
using quindal::test::IpaFile;

fs::path g_package;

quindal::records::DownloadRequest demo_request()
{
    quindal::records::DownloadRequest request;
    request.name = "Demo";
    request.bundleId = "com.example.demo";
    request.appStoreId = "123";
    request.externalVersionId = "456";
    return request;
}

// Roughly an app's shape: many small resources, a few frameworks, one large binary; about a third
// of the bytes do not compress (images, media).
void generate(const fs::path& path)
{
    quindal::test::IpaSpec spec;
    spec.external_version = std::uint64_t{456};
    std::uint64_t seed = 1;
    std::uint64_t total = 0;
    auto add = [&](const std::string& name, std::uint64_t size, bool compressible) {
        spec.files.push_back(IpaFile{name, "", size, compressible, seed++, false});
        total += size;
    };
    for (int i = 0; i < 6000; ++i)
        add("Payload/Demo.app/Resources/r" + std::to_string(i) + (i % 3 ? ".nib" : ".png"),
            4096 + static_cast<std::uint64_t>(i % 17) * 4096, i % 3 != 0);
    for (int i = 0; i < 40; ++i)
        add("Payload/Demo.app/Frameworks/F" + std::to_string(i) + ".framework/F" + std::to_string(i),
            (2u + i % 7) << 20, i % 4 != 0);
    for (int i = 0; i < 20; ++i) add("Payload/Demo.app/Media/m" + std::to_string(i) + ".mp4", 12u << 20, false);
    add("Payload/Demo.app/Demo", (1ull << 30) > total ? (1ull << 30) - total : 64u << 20, true);
    quindal::test::write_ipa(path, spec);
}

void verify(benchmark::State& state)
{
    auto request = demo_request();
    unsigned threads = static_cast<unsigned>(state.range(0));
    for (auto _ : state) {
        auto answer = quindal::downloads::verify_ipa_metadata(g_package, request, {threads});
        if (answer) state.SkipWithError(answer->c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(g_package)));
}

void unzip_tq(benchmark::State& state)
{
    quindal::platform::ProcessSpec spec;
    spec.program = "/usr/bin/unzip";
    spec.args = {"-tq", g_package.string()};
    spec.timeout = std::chrono::minutes(10);
    for (auto _ : state) {
        auto run = quindal::platform::run_process(spec);
        if (!run || run->exit_code != 0) state.SkipWithError("unzip -tq failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(g_package)));
}

void write_crafted(const fs::path& folder)
{
    fs::create_directories(folder);
    IpaFile zeros;
    zeros.zeros = true;
    zeros.declared_size = 1000;

    quindal::test::IpaSpec metadata;
    metadata.metadata = false;
    zeros.name = "iTunesMetadata.plist";
    zeros.generated = 1ull << 30;
    metadata.files = {zeros};
    quindal::test::write_ipa(folder / "metadata-1gib.ipa", metadata);

    quindal::test::IpaSpec resource;
    zeros.name = "Payload/Demo.app/Assets.car";
    zeros.generated = 4ull << 30;
    resource.files = {zeros};
    quindal::test::write_ipa(folder / "resource-4gib.ipa", resource);
    for (const char* name : {"metadata-1gib.ipa", "resource-4gib.ipa"})
        std::cout << folder / name << ": " << fs::file_size(folder / name) << " bytes" << std::endl;
}

int verify_once(const fs::path& package)
{
    auto request = demo_request();
    request.externalVersionId.reset();
    auto start = std::chrono::steady_clock::now();
    auto answer = quindal::downloads::verify_ipa_metadata(package, request);
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    std::cout << package << ": " << (answer ? *answer : std::string("OK")) << " in " << took.count() << " ms"
              << std::endl;
    start = std::chrono::steady_clock::now();
    auto shown = quindal::downloads::read_ipa_info(package);
    auto external = quindal::downloads::read_ipa_external_version(package);
    took = std::chrono::steady_clock::now() - start;
    std::cout << "readers: " << shown.value_or("none") << ", " << external.value_or("none") << " in " << took.count()
              << " ms" << std::endl;
    return 0;
}

} // namespace

BENCHMARK(unzip_tq)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(verify)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--write-crafted") == 0) {
        write_crafted(argv[2]);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--verify") == 0) return verify_once(argv[2]);
    fs::path folder = fs::temp_directory_path() / ("tezmar-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    g_package = folder / "large.ipa";
    std::cerr << "generating " << g_package << " ..." << std::endl;
    generate(g_package);
    std::cerr << "package: " << fs::file_size(g_package) << " bytes on disk" << std::endl;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(folder);
}
