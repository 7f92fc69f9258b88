// Reading a large phone's app list: parse_app_list plus build_account_snapshot on a synthetic
// list of 3,000 apps, in the binary form the child writes and in the XML form ideviceinstaller
// prints. Each is kept under the most its route may hand over (app_list_cap, installer_list_cap):
// a larger list is refused, so timing it would time nothing the program does. Besides the ten
// attributes the program asks for, the "full" lists carry about thirty an app, as a phone answers
// when asked for all, with the store metadata as data or as a dictionary.
// The child's writer is timed on libplist's tree of the binary lists, and the program's reading of
// what it hands over beside the reading of the same answer given directly.
// Besides the time, each run reports how far the process's resident memory peaked above what it
// held before ("peak_growth_MiB", on its first iteration; the peak mark is reset first).
#include <malloc.h>

#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <plist/plist.h>

#include "app_lists.hpp"
#include "common/plist.hpp"
#include "devices/accounts.hpp"
#include "devices/apps.hpp"
#include "devices/apps_child_writer.hpp"

namespace {

constexpr int app_count = 3000;

using Shape = quindal::bench::AppListShape;

const std::string& xml_list(Shape shape = Shape::Ten)
{
    static const std::string lists[] = {quindal::bench::app_list_xml(Shape::Ten, app_count),
                                        quindal::bench::app_list_xml(Shape::FullData, app_count, 110),
                                        quindal::bench::app_list_xml(Shape::FullDict, app_count, 35)};
    return lists[static_cast<int>(shape)];
}

const std::string& binary_list(Shape shape = Shape::Ten)
{
    static const std::string lists[] = {quindal::bench::binary_of_xml(xml_list()),
                                        quindal::bench::binary_of_xml(quindal::bench::app_list_xml(Shape::FullData, app_count, 290)),
                                        quindal::bench::binary_of_xml(quindal::bench::app_list_xml(Shape::FullDict, app_count, 290))};
    return lists[static_cast<int>(shape)];
}

// libplist's own function in the type the child's writer takes, as the child finds it in the
// library it loads.
template <class T, class F>
T entry(F function)
{
    return reinterpret_cast<T>(reinterpret_cast<void (*)()>(function));
}

quindal::PlistTreeApi linked_tree_api()
{
    using namespace quindal::device_library;
    quindal::PlistTreeApi api;
    api.node_type = entry<PlistGetNodeTypeFn>(&plist_get_node_type);
    api.array_new_iter = entry<PlistNewIterFn>(&plist_array_new_iter);
    api.array_next_item = entry<PlistArrayNextItemFn>(&plist_array_next_item);
    api.dict_new_iter = entry<PlistNewIterFn>(&plist_dict_new_iter);
    api.dict_next_item = entry<PlistDictNextItemFn>(&plist_dict_next_item);
    api.string_ptr = entry<PlistGetPtrFn>(&plist_get_string_ptr);
    api.data_ptr = entry<PlistGetPtrFn>(&plist_get_data_ptr);
    api.bool_val = entry<PlistGetBoolFn>(&plist_get_bool_val);
    api.uint_val = entry<PlistGetUintFn>(&plist_get_uint_val);
    api.uid_val = entry<PlistGetUintFn>(&plist_get_uid_val);
    api.real_val = entry<PlistGetRealFn>(&plist_get_real_val);
    api.new_uint = entry<PlistNewUintFn>(&plist_new_uint);
    api.set_uint = entry<PlistSetUintFn>(&plist_set_uint_val);
    api.compare = entry<PlistCompareFn>(&plist_compare_node_value);
    api.free = entry<PlistFreeFn>(&plist_free);
    api.to_bin = entry<PlistToBinFn>(&plist_to_bin);
    api.to_bin_free = entry<PlistToBinFreeFn>(&plist_to_bin_free);
    return api;
}

// libplist's tree of the binary list of `shape`, as libimobiledevice hands the phone's answer to
// the "--read-apps" child.
plist_t answer_tree(Shape shape)
{
    const std::string& bytes = binary_list(shape);
    plist_t tree = nullptr;
    plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &tree);
    return tree;
}

// What the child hands over of the binary list of `shape`: the same answer, read again by the
// program.
const std::string& handed_over(Shape shape)
{
    static std::string lists[3];
    std::string& list = lists[static_cast<int>(shape)];
    if (list.empty()) {
        plist_t tree = answer_tree(shape);
        list = quindal::binary_plist_of_tree(linked_tree_api(), reinterpret_cast<quindal::device_library::PlistObject*>(tree),
                                             quindal::app_list_cap)
                   .value_or("");
        plist_free(tree);
    }
    return list;
}

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// Lowers the peak mark to the present size, so the next peak is the run's own.
void reset_peak()
{
    malloc_trim(0); // give memory freed earlier back, so it is not silently reused
    std::ofstream("/proc/self/clear_refs") << "5";
}

void read_list(benchmark::State& state, const std::string& input)
{
    reset_peak();
    const long before = status_kib("VmRSS");
    bool first = true;
    double growth_mib = 0;
    for (auto _ : state) {
        auto apps = quindal::parse_app_list(input);
        if (!apps || apps->size() != app_count) state.SkipWithError("the list was not read whole");
        else quindal::build_account_snapshot(*apps);
        benchmark::DoNotOptimize(apps);
        if (first) {
            growth_mib = static_cast<double>(status_kib("VmHWM") - before) / 1024.0;
            first = false;
        }
    }
    state.counters["input_MiB"] = static_cast<double>(input.size()) / (1024.0 * 1024.0);
    state.counters["peak_growth_MiB"] = growth_mib;
}

void xml_of(benchmark::State& state, Shape shape)
{
    if (xml_list(shape).size() > quindal::installer_list_cap) {
        state.SkipWithError("the XML list is over the cap of the installer's listing");
        return;
    }
    read_list(state, xml_list(shape));
}

void xml_form(benchmark::State& state)
{
    xml_of(state, Shape::Ten);
}

void binary_form(benchmark::State& state)
{
    if (binary_list().size() > quindal::app_list_cap) {
        state.SkipWithError("the binary list is over the cap the child keeps to");
        return;
    }
    read_list(state, binary_list());
}

void xml_full_metadata_data(benchmark::State& state)
{
    xml_of(state, Shape::FullData);
}

void xml_full_metadata_dict(benchmark::State& state)
{
    xml_of(state, Shape::FullDict);
}

void binary_full_metadata_data(benchmark::State& state)
{
    read_list(state, binary_list(Shape::FullData));
}

void binary_full_metadata_dict(benchmark::State& state)
{
    read_list(state, binary_list(Shape::FullDict));
}

// The child's writer alone, on libplist's tree of the answer.
void child_writer(benchmark::State& state, Shape shape)
{
    plist_t tree = answer_tree(shape);
    const quindal::PlistTreeApi api = linked_tree_api();
    std::size_t written = 0;
    for (auto _ : state) {
        auto bytes = quindal::binary_plist_of_tree(api, reinterpret_cast<quindal::device_library::PlistObject*>(tree),
                                                   quindal::app_list_cap);
        if (!bytes) state.SkipWithError("the child's writer refused the answer");
        written = bytes ? bytes->size() : 0;
        benchmark::DoNotOptimize(bytes);
    }
    plist_free(tree);
    state.counters["output_MiB"] = static_cast<double>(written) / (1024.0 * 1024.0);
}

void child_writer_full_metadata_dict(benchmark::State& state)
{
    child_writer(state, Shape::FullDict);
}

void child_writer_full_metadata_data(benchmark::State& state)
{
    child_writer(state, Shape::FullData);
}

// The program's reading of what the child hands over, to set beside binary_full_metadata_*: the
// same answer read directly.
void through_child_full_metadata_dict(benchmark::State& state)
{
    read_list(state, handed_over(Shape::FullDict));
}

void through_child_full_metadata_data(benchmark::State& state)
{
    read_list(state, handed_over(Shape::FullData));
}

// The XML lists read alone, by the program's reader and by libplist's plist_from_xml (the reader it
// replaces), so that the XML layer's own time stands beside its reference.
void xml_reader_alone(benchmark::State& state, Shape shape)
{
    const std::string& input = xml_list(shape);
    for (auto _ : state) {
        auto document = quindal::plist::read(input);
        if (!document) state.SkipWithError("the list was not read");
        benchmark::DoNotOptimize(document);
    }
}

void xml_libplist_alone(benchmark::State& state, Shape shape)
{
    const std::string& input = xml_list(shape);
    for (auto _ : state) {
        plist_t node = nullptr;
        plist_from_xml(input.data(), static_cast<uint32_t>(input.size()), &node);
        if (node == nullptr) state.SkipWithError("libplist did not read the list");
        plist_free(node);
    }
}

} // namespace

BENCHMARK_CAPTURE(xml_reader_alone, ten, Shape::Ten)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(xml_libplist_alone, ten, Shape::Ten)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(xml_reader_alone, full_metadata_data, Shape::FullData)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(xml_libplist_alone, full_metadata_data, Shape::FullData)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(xml_reader_alone, full_metadata_dict, Shape::FullDict)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(xml_libplist_alone, full_metadata_dict, Shape::FullDict)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(xml_form)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(binary_form)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(xml_full_metadata_data)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(xml_full_metadata_dict)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(binary_full_metadata_data)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(binary_full_metadata_dict)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(child_writer_full_metadata_data)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(child_writer_full_metadata_dict)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(through_child_full_metadata_data)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(through_child_full_metadata_dict)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
