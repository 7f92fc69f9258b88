// Runs the lookup-service stand-in as a program, for the headless driver and whole-transfer tests:
//
//     lookup_service [--offer <country>:<id|first-last>,…]… [--fault <name>] [--no-length] [--delay-ms N]
//
// Prints one line "<base address> <CA file>" once it listens, logs each query to standard error
// ("<unix ms> <target>", refusals as "refused …"), and ends when standard input closes. Faults:
// status404, status500, not-json, count-mismatch, track-element, track-id-text, body-at-limit,
// body-past-limit, delay, redirect. An unknown argument ends it with status 64.
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <unistd.h>

#include "support/lookup_service.hpp"

namespace {

int usage(const std::string& what)
{
    std::cerr << "lookup_service: unknown argument " << what << "\n";
    return 64;
}

bool add_offer(quindal::test::LookupScenario& scenario, const std::string& spec)
{
    auto colon = spec.find(':');
    if (colon == std::string::npos) return false;
    auto& ids = scenario.offered[spec.substr(0, colon)];
    std::string rest = spec.substr(colon + 1);
    std::size_t start = 0;
    while (start <= rest.size()) {
        auto end = rest.find(',', start);
        std::string item = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
        auto dash = item.find('-');
        if (dash == std::string::npos) {
            ids.insert(item);
        } else {
            unsigned long long first = std::stoull(item.substr(0, dash));
            unsigned long long last = std::stoull(item.substr(dash + 1));
            for (auto id = first; id <= last; ++id) ids.insert(std::to_string(id));
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    using quindal::test::LookupFault;
    const std::map<std::string, LookupFault> faults = {
        {"status404", LookupFault::Status404},         {"status500", LookupFault::Status500},
        {"not-json", LookupFault::NotJson},            {"count-mismatch", LookupFault::CountMismatch},
        {"track-element", LookupFault::TrackElement},  {"track-id-text", LookupFault::TrackIdText},
        {"body-at-limit", LookupFault::BodyAtLimit},   {"body-past-limit", LookupFault::BodyPastLimit},
        {"delay", LookupFault::Delay},                 {"redirect", LookupFault::Redirect},
    };
    quindal::test::LookupScenario scenario;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--no-length") {
            scenario.content_length = false;
            continue;
        }
        if (i + 1 >= argc) return usage(arg);
        std::string value = argv[++i];
        if (arg == "--offer") {
            try {
                if (!add_offer(scenario, value)) return usage(value);
            } catch (const std::exception&) {
                return usage(value);
            }
        } else if (arg == "--fault") {
            auto found = faults.find(value);
            if (found == faults.end()) return usage(value);
            scenario.fault = found->second;
        } else if (arg == "--delay-ms") {
            scenario.delay = std::chrono::milliseconds(std::stoll(value));
        } else {
            return usage(arg);
        }
    }
    quindal::test::LookupService service(scenario);
    service.start();
    std::cout << service.base_url() << " " << service.ca_file().string() << std::endl;
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    service.stop();
    return 0;
}
