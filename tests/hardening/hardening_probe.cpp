// Compiled and linked with a release build's flags by check_release_build.cmake, which reads the
// result with readelf. Each copy's length is known only at run time and its target's size at
// compile time, which is where _FORTIFY_SOURCE puts the checked variants; the local array is what
// -fstack-protector-strong guards.
#include <cstdio>
#include <cstring>
#include <unistd.h>

extern "C" int tezmar_hardening_probe(int fd, const char* text, std::size_t length)
{
    char buffer[64];
    std::memcpy(buffer, text, length);
    char line[32];
    std::snprintf(line, length, "%d", fd);
    return static_cast<int>(::read(fd, buffer, length)) + line[0];
}

int main(int argc, char** argv)
{
    return tezmar_hardening_probe(argc, argv[0], std::strlen(argv[0]));
}
