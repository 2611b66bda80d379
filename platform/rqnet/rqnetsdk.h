// Stand-in for the device SDK that the maintenance library initialises on load, cleans up on
// unload and searches devices through.
//
// It keeps only the state the library relies on: initialisation counts up, clean-up counts down,
// and the search answers 1 while the count is above zero and 0 otherwise. The search finds no
// devices: it sends nothing to the network and delivers nothing; it only remembers the five values
// it was given so a test can see that they arrive unchanged. Leaves out: every real device search,
// whatever the five values mean to the real SDK, and every other SDK function.
#pragma once

#include <array>
#include <cstdint>

namespace platform::rqnet {

// Returns 1. The two values are accepted and not used.
int init(std::int32_t reserved1, std::int32_t reserved2);
// Undoes one init; more clean-ups than inits are ignored.
void cleanup();
// 1 while initialised, else 0.
int searchDevice(std::int32_t value1, std::int32_t value2, std::int32_t value3, std::int32_t value4,
                 std::int32_t value5);

// The values of the last search, all zero before the first.
std::array<std::int32_t, 5> lastSearchValues();

}  // namespace platform::rqnet
