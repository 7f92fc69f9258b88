#include <cstdio>

#include "common/json.hpp"
#include "common/tools.hpp"

int main()
{
    // The window comes with the desktop shell; until then show what the environment check sees.
    std::puts(quindal::json::dump(quindal::inspect_environment()).c_str());
    return 0;
}
