// Stands in for the server in the watchdog's tests. Each start adds a line to starts.txt beside
// the program; then, when the file exit-status beside it holds a number, it ends at once with
// that status; when the file stderr-bytes beside it holds a number, it writes about that many
// bytes of lines to its standard error; then it waits until it is ended.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

int main() {
    const std::filesystem::path folder =
        std::filesystem::read_symlink("/proc/self/exe").parent_path();
    std::ofstream(folder / "starts.txt", std::ios::app) << ::getpid() << "\n";
    int status = 0;
    if (std::ifstream(folder / "exit-status") >> status) return status;
    long long flood = 0;
    if (std::ifstream(folder / "stderr-bytes") >> flood) {
        const std::string filler(80, 'x');
        for (long long line = 0, written = 0; written < flood; ++line) {
            const int n = std::fprintf(stderr, "standin %d line %lld %s\n",
                                       static_cast<int>(::getpid()), line, filler.c_str());
            if (n <= 0) break;
            written += n;
        }
        std::fprintf(stderr, "standin %d flood done\n", static_cast<int>(::getpid()));
    }
    for (;;) ::pause();
}
