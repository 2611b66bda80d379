#include "oxa/port_owner.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <arpa/inet.h>

namespace oxa {
namespace {

namespace fs = std::filesystem;

constexpr int kListenState = 0x0A;  // TCP_LISTEN in the kernel's tables
constexpr char kAnyAddress6[] = "00000000000000000000000000000000";
// An IPv6 socket also takes IPv4 connections as ::ffff:a.b.c.d; the kernel prints the last
// 32 bits as the IPv4 tables do.
constexpr char kMappedPrefix6[] = "0000000000000000FFFF0000";

// The IPv4 address of the table's hex form (the in_addr's bytes read as one host-order word).
std::string dotted(unsigned long raw) {
    in_addr a{};
    a.s_addr = static_cast<in_addr_t>(raw);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof(text));
    return text;
}

// The inodes of the listening sockets of one table that take connections to the endpoint.
void listeningInodes(const char* table, bool v6, const Endpoint& at, std::set<unsigned long>& out) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode)) {
            continue;
        }
        try {
            const auto colon = local.find(':');
            if (colon == std::string::npos || std::stoi(state, nullptr, 16) != kListenState)
                continue;
            if (std::stoi(local.substr(colon + 1), nullptr, 16) != at.port) continue;
            const std::string address = local.substr(0, colon);
            bool takes = false;
            if (!v6) {
                const std::string host = dotted(std::stoul(address, nullptr, 16));
                takes = host == at.host || host == "0.0.0.0";
            } else if (address == kAnyAddress6) {
                takes = true;
            } else if (address.size() == 32 && address.rfind(kMappedPrefix6, 0) == 0) {
                takes = dotted(std::stoul(address.substr(24), nullptr, 16)) == at.host;
            }
            if (takes && inode != 0) out.insert(inode);
        } catch (const std::exception&) {
            // A line in a form this reader does not know names no holder.
        }
    }
}

bool holdsOneOf(pid_t pid, const std::set<unsigned long>& inodes) {
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec)) {
        const std::string target = fs::read_symlink(it->path(), ec).string();
        unsigned long inode = 0;
        if (!ec && std::sscanf(target.c_str(), "socket:[%lu]", &inode) == 1 && inodes.count(inode))
            return true;
    }
    return false;
}

}  // namespace

PortHolder WhoListens(const Endpoint& at, const std::vector<pid_t>& ours) {
    std::set<unsigned long> inodes;
    listeningInodes("/proc/net/tcp", false, at, inodes);
    listeningInodes("/proc/net/tcp6", true, at, inodes);
    if (inodes.empty()) return PortHolder::nobody;
    for (pid_t pid : ours) {
        if (holdsOneOf(pid, inodes)) return PortHolder::ours;
    }
    return PortHolder::another;
}

}  // namespace oxa
