// Built without the sanitizers, optimised, with the build's fortify setting: the hardening test
// looks for the checked calls below in its object. Each copy's length is known only at run time
// and its target's size at compile time, which is where the checked variants are used.
#include <cstdio>
#include <cstring>
#include <unistd.h>

extern "C" int tezmar_fortify_probe(int fd, const char* text, std::size_t length)
{
    char buffer[64];
    std::memcpy(buffer, text, length);
    char line[32];
    std::snprintf(line, length, "%d", fd);
    return static_cast<int>(::read(fd, buffer, length)) + line[0];
}
