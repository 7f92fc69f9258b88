// Runs the catalog service stand-in as a program for scripts: the first line of its output is the
// base address and the authority's certificate file, separated by one space; it serves until its
// standard input closes, then writes every request (with its raw body) and every strictness fault
// it saw to standard error and exits 1 when there was a fault. An optional argument names a
// scenario file (CatalogScenario's JSON form).
#include <fstream>
#include <iostream>
#include <iterator>

#include "support/catalog_service.hpp"

int main(int argc, char** argv)
{
    using quindal::test::CatalogScenario;
    using quindal::test::CatalogService;
    if (argc > 2) {
        std::cerr << "usage: catalog_service [scenario.json]\n";
        return 2;
    }
    CatalogScenario scenario;
    if (argc == 2) {
        std::ifstream in(argv[1]);
        auto value = nlohmann::json::parse(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), nullptr, false);
        if (value.is_discarded() || !value.is_object()) {
            std::cerr << "catalog_service: unreadable scenario " << argv[1] << "\n";
            return 2;
        }
        scenario = CatalogScenario::from_json(value);
    }
    CatalogService service;
    service.set_scenario(std::move(scenario));
    service.start();
    std::cout << service.base_address() << " " << service.ca_file().string() << std::endl;
    std::string ignored((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    service.stop();
    for (const auto& request : service.requests())
        std::cerr << "request: " << request.method << " " << request.target << " " << request.body << "\n";
    auto faults = service.faults();
    for (const auto& fault : faults) std::cerr << "fault: " << fault << "\n";
    return faults.empty() ? 0 : 1;
}
