// Stands in for the server in the watchdog's tests. Each start adds a line to starts.txt beside
// the program; then, when the file exit-status beside it holds a number, it ends at once with
// that status, else it waits until it is ended.
#include <filesystem>
#include <fstream>

#include <unistd.h>

int main() {
    const std::filesystem::path folder =
        std::filesystem::read_symlink("/proc/self/exe").parent_path();
    std::ofstream(folder / "starts.txt", std::ios::app) << ::getpid() << "\n";
    int status = 0;
    if (std::ifstream(folder / "exit-status") >> status) return status;
    for (;;) ::pause();
}
