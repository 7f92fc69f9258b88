// Stands in for a release's installer: it accepts only the passive install mode and writes what
// it saw of how it was started to "$HOME/installer-ran", so the tests can check it ran detached.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv)
{
    const char* home = std::getenv("HOME");
    if (home == nullptr) return 2;
    std::string report;
    if (argc != 2 || std::string(argv[1]) != "--passive") {
        report = "unexpected arguments:";
        for (int i = 1; i < argc; ++i) report += std::string(" ") + argv[i];
        std::ofstream(std::string(home) + "/installer-ran") << report << "\n";
        return 2;
    }
    report += "args=--passive\n";
    report += std::string("session_leader=") + (getsid(0) == getpid() ? "yes" : "no") + "\n";
    std::string fds;
    if (DIR* dir = opendir("/proc/self/fd")) {
        int own = dirfd(dir);
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name == "." || name == ".." || std::atoi(name.c_str()) == own) continue;
            fds += (fds.empty() ? "" : ",") + name;
        }
        closedir(dir);
    }
    report += "fds=" + fds + "\n";
    char target[256] = {};
    ssize_t length = readlink("/proc/self/fd/0", target, sizeof target - 1);
    report += "stdin=" + std::string(target, length > 0 ? static_cast<std::size_t>(length) : 0) + "\n";
    // Written to a temporary name first so a test never reads half a report.
    std::string path = std::string(home) + "/installer-ran";
    std::ofstream(path + ".tmp") << report;
    std::rename((path + ".tmp").c_str(), path.c_str());
    return 0;
}
