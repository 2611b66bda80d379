// Started by the process tests: writes its working folder and the descriptors it holds (but the
// one it reads them with) to the file named by its argument.
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

#include <dirent.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof(cwd))) return 3;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return 4;
    const std::string tmp = std::string(argv[1]) + ".tmp";
    std::string fds;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        if (std::atoi(e->d_name) == ::dirfd(dir)) continue;
        fds += std::string(e->d_name) + "\n";
    }
    ::closedir(dir);
    std::ofstream(tmp) << cwd << "\n" << fds;
    return std::rename(tmp.c_str(), argv[1]) == 0 ? 0 : 5;
}
