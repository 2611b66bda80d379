// Stands in for the outside watchdog in tests: a program named Protect that only waits.
#include <chrono>
#include <thread>

int main() {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
}
