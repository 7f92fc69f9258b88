#pragma once
// Runs the headless driver `tezmar-invoke` with `args` (e.g. "--tools DIR --session …") and feeds it
// `script` on its standard input, as a test would type it.
#include <string>
#include <vector>

namespace quindal::test {

struct SessionRun {
    bool ran = false;          // the driver started and ended within its two minutes
    std::vector<std::string> lines; // its standard output, one entry per line
    std::string err;
    int status = -1;
};

SessionRun run_invoke_session(const std::vector<std::string>& args, const std::string& script);

} // namespace quindal::test
