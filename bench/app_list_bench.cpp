// Reading a large phone's app list: parse_app_list plus build_account_snapshot on a synthetic
// list of 3,000 apps, in the binary form the child writes and in the XML form ideviceinstaller
// prints. Each is kept under the most its route may hand over (app_list_cap, installer_list_cap):
// a larger list is refused, so timing it would time nothing the program does.
// Besides the time, each run reports how far the process's resident memory peaked above what it
// held before ("peak_growth_MiB", on its first iteration; the peak mark is reset first).
#include <malloc.h>

#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <plist/plist.h>

#include "devices/accounts.hpp"
#include "devices/apps.hpp"

namespace {

constexpr int app_count = 3000;

std::string base64(std::string_view bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                 reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::string metadata_blob(int i)
{
    // Phones keep more in the metadata than is read; the filler stands for it.
    std::string body = "<dict><key>itemId</key><integer>" + std::to_string(100000000 + i) +
                       "</integer><key>softwareVersionExternalIdentifier</key><integer>" + std::to_string(800000 + i) +
                       "</integer><key>bundleShortVersionString</key><string>1." + std::to_string(i % 50) +
                       "</string><key>storefrontCountryCode</key><string>RU</string><key>s</key><integer>143469</integer>"
                       "<key>DSPersonID</key><integer>" + std::to_string(1000 + i % 3) +
                       "</integer><key>apple-id</key><string>buyer" + std::to_string(i % 3) +
                       "@example.com</string><key>com.apple.iTunesStore.downloadInfo</key><dict><key>accountInfo</key>"
                       "<dict><key>DSPersonID</key><integer>" + std::to_string(1000 + i % 3) +
                       "</integer><key>AppleID</key><string>buyer" + std::to_string(i % 3) +
                       "@example.com</string></dict></dict><key>filler</key><string>" + std::string(2900, 'f') +
                       "</string></dict>";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">" + body + "</plist>";
}

// The installation proxy's answer: a dictionary keyed by bundle identifier.
const std::string& xml_list()
{
    static const std::string xml = [] {
        std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
        for (int i = 0; i < app_count; ++i) {
            const std::string id = "com.example.app" + std::to_string(i);
            out += "\t<key>" + id + "</key>\n\t<dict>\n\t\t<key>CFBundleIdentifier</key>\n\t\t<string>" + id +
                   "</string>\n\t\t<key>CFBundleDisplayName</key>\n\t\t<string>Приложение " + std::to_string(i * 7919 % 3000) +
                   "</string>\n\t\t<key>CFBundleName</key>\n\t\t<string>App</string>\n"
                   "\t\t<key>CFBundleShortVersionString</key>\n\t\t<string>1." + std::to_string(i % 50) +
                   "</string>\n\t\t<key>iTunesMetadata</key>\n\t\t<data>" + base64(metadata_blob(i)) +
                   "</data>\n\t\t<key>IsPlaceholder</key>\n\t\t" + (i % 10 == 0 ? "<true/>" : "<false/>") +
                   "\n\t\t<key>IsDemotedApp</key>\n\t\t<false/>\n\t\t<key>ApplicationType</key>\n\t\t<string>User</string>\n"
                   "\t\t<key>Path</key>\n\t\t<string>/private/var/containers/Bundle/Application/" + id +
                   "</string>\n\t\t<key>SignerIdentity</key>\n\t\t<string>Apple iPhone OS Application Signing</string>\n\t</dict>\n";
        }
        return out + "</dict>\n</plist>\n";
    }();
    return xml;
}

const std::string& binary_list()
{
    static const std::string binary = [] {
        const std::string& xml = xml_list();
        plist_t node = nullptr;
        plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &node);
        char* bytes = nullptr;
        uint32_t length = 0;
        plist_to_bin(node, &bytes, &length);
        plist_free(node);
        std::string out(bytes, length);
        free(bytes);
        return out;
    }();
    return binary;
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

void xml_form(benchmark::State& state)
{
    if (xml_list().size() > quindal::installer_list_cap) {
        state.SkipWithError("the XML list is over the cap of the installer's listing");
        return;
    }
    read_list(state, xml_list());
}

void binary_form(benchmark::State& state)
{
    if (binary_list().size() > quindal::app_list_cap) {
        state.SkipWithError("the binary list is over the cap the child keeps to");
        return;
    }
    read_list(state, binary_list());
}

} // namespace

BENCHMARK(xml_form)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(binary_form)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
