// Must not compile with a release build's flags: a format string that is not a literal and has no
// arguments is what -Werror=format-security refuses.
#include <cstdio>

int main(int, char** argv)
{
    return std::printf(argv[0]);
}
