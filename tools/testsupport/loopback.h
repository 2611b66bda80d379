// A private loopback address per test, so a test can listen on a program's fixed ports (the
// control port's 20011 to 20013, the stamp service's) while other tests run in parallel.
#pragma once

#include <random>
#include <string>

namespace testsupport {

// A random address of 127.0.0.0/8 (all of it is loopback on Linux), away from 127.0.0.1.
inline std::string privateLoopback() {
    std::random_device rd;
    std::uniform_int_distribution<int> part(1, 254);
    return "127." + std::to_string(part(rd)) + "." + std::to_string(part(rd)) + "." +
           std::to_string(part(rd));
}

}  // namespace testsupport
