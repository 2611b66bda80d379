// Stand-in for Winsock.
//
// POSIX sockets with the habits the programs need: every descriptor close-on-exec, SO_REUSEADDR
// on listeners, MSG_NOSIGNAL on sends (a peer that hangs up never raises SIGPIPE), and poll with
// time-outs rather than select. Addresses are IPv4. Leaves out: WSAAsyncSelect (the window program
// watches its sockets with a notifier), overlapped I/O.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/fs/fs.h"

namespace platform {

// True for dotted IPv4 text: four decimal numbers 0-255, at most 15 characters.
bool isDottedIpv4(const std::string& text);

// A TCP listener on the address and port; an empty result sets errno.
UniqueFd listenTcp(const std::string& address, std::uint16_t port, int backlog = 16);
// The port a bound socket has (for listeners on port 0).
std::uint16_t localPort(int fd);
// Connects within the time; an empty result on failure or time-out.
UniqueFd connectTcp(const std::string& address, std::uint16_t port,
                    std::chrono::milliseconds timeout);
// As connectTcp, with a new connection request after each attempt that got no answer: a peer
// whose queue is full drops the request without a word, and the kernel repeats it only 1 and 3 s
// later, while a program that renews its connections as fast as the peer takes them gets each
// place that comes free. A refused request fails at once.
UniqueFd connectTcpAgain(const std::string& address, std::uint16_t port,
                         std::chrono::milliseconds timeout, std::chrono::milliseconds attempt);

bool setNonBlocking(int fd, bool on);

// Sends every byte or fails; waits at most the time for the socket to take more.
bool sendAll(int fd, const void* data, std::size_t size, std::chrono::milliseconds timeout);
// Receives exactly size bytes before the deadline, or fails (a closed peer is a failure).
// The count of bytes received is stored in got when given.
bool recvExact(int fd, void* data, std::size_t size, std::chrono::steady_clock::time_point deadline,
               std::size_t* got = nullptr);
// Waits for the descriptor to become readable; false on time-out or error.
bool waitReadable(int fd, std::chrono::milliseconds timeout);

}  // namespace platform
