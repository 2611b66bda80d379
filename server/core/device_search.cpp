/*
 * Searches the network for devices over UDP. It binds a local port and sends a fixed request to
 * the target address several times. It then collects well-formed replies into caller-supplied
 * records until capacity, cancel, or a quiet period with no valid reply. Each reply is kept as a
 * fixed-size raw block, read through little-endian accessors at fixed offsets. The records are
 * sorted by the numeric value of their IP. ListSearchResults then filters and de-duplicates them
 * into display rows. ReadSearchAddress picks the target address from the language ini file.
 */
#include "server/core/device_search.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <set>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "common/text.h"
#include "platform/clock/clock.h"
#include "platform/ini/ini_file.h"
#include "platform/net/socket.h"
#include "server/core/control_port.h"
#include "server/write_log.h"

namespace {

// How often a waiting search looks at its cancel flag.
constexpr std::chrono::milliseconds kCancelCheckSlice{50};
constexpr int kIpNumbers = 4;

// Little-endian whatever the host order: bytes 01 00 00 00 read as 1.
std::uint32_t readLe32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// A field with no zero byte is taken whole, so the text never reaches past size bytes.
std::string fieldText(const std::uint8_t* field, std::size_t size) {
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(field, 0, size));
    return std::string(reinterpret_cast<const char*>(field),
                       end ? static_cast<std::size_t>(end - field) : size);
}

// A decimal number read the way atoi reads it: leading white space, a sign, the digits up to
// the first other character; saturated instead of overflowing.
int atoiLike(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    long long value = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        // Capped at INT_MAX + 1 so "-2147483648" still reaches INT_MIN after negation, while
        // "99999999999" stops at 2147483648 and clamps to INT_MAX; "12abc" gives 12 and "" gives
        // 0.
        value = std::min<long long>(value * 10 + (s[i] - '0'), static_cast<long long>(INT_MAX) + 1);
    }
    if (negative) value = -value;
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

using IpKey = std::array<int, kIpNumbers>;

// The address as up to four numbers split at dots; a missing number counts 0.
IpKey ipKey(const std::string& text) {
    IpKey key{};
    std::size_t start = 0;
    // For example, "10.0.5" gives {10,0,5,0}, "1.2.3.4.5" gives {1,2,3,4}, since reading stops
    // after four numbers, and "a.b" gives {0,0,0,0}.
    for (int n = 0; n < kIpNumbers && start <= text.size(); ++n) {
        const std::size_t dot = text.find('.', start);
        const std::size_t end = dot == std::string::npos ? text.size() : dot;
        key[static_cast<std::size_t>(n)] =
            atoiLike(std::string_view(text).substr(start, end - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return key;
}

platform::UniqueFd bindUdp(std::uint16_t port) {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // Bound on every local interface, so replies addressed to this port arrive whichever interface
    // they reach.
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return {};
    return fd;
}

// Sends the request; the number of sends that went out.
int sendRequests(int fd, const SearchTarget& target) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(target.devicePort);
    // Target text that is not dotted IPv4 sends nothing and returns 0.
    if (::inet_pton(AF_INET, target.address.c_str(), &to.sin_addr) != 1) return 0;
    const auto request = BuildSearchRequest();
    int sent = 0;
    // Only sends that went out whole are counted; a short send counts as none.
    for (int i = 0; i < kSearchRequestCount; ++i) {
        if (::sendto(fd, request.data(), request.size(), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&to),
                     sizeof(to)) == static_cast<ssize_t>(request.size())) {
            ++sent;
        }
    }
    return sent;
}

}  // namespace

// The accessors read fixed offsets in raw, which ParseSearchReply zero-fills past the payload, so
// a short reply reads zeros there.
std::int32_t __SearchDevInfo::DevType() const {
    return static_cast<std::int32_t>(readLe32(raw.data() + kSearchDevTypeOffset));
}

std::int32_t __SearchDevInfo::Port() const {
    return static_cast<std::int32_t>(readLe32(raw.data() + kSearchPortOffset));
}

std::uint32_t __SearchDevInfo::TypeTag() const { return readLe32(raw.data() + kSearchTagOffset); }

std::string __SearchDevInfo::Name() const {
    return fieldText(raw.data() + kSearchNameOffset, kSearchNameBytes);
}

std::string __SearchDevInfo::IpText() const {
    return fieldText(raw.data() + kSearchIpOffset, kSearchIpBytes);
}

// A header-sized block of zeros whose first two bytes hold kSearchMagic, low byte first.
std::array<std::uint8_t, kSearchHeaderBytes> BuildSearchRequest() {
    std::array<std::uint8_t, kSearchHeaderBytes> request{};
    request[0] = static_cast<std::uint8_t>(kSearchMagic & 0xFF);
    request[1] = static_cast<std::uint8_t>(kSearchMagic >> 8);
    return request;
}

bool ParseSearchReply(const std::uint8_t* data, std::size_t size, __SearchDevInfo& record) {
    if (size < kSearchHeaderBytes) return false;
    // Read into 64 bits so a length near the 32-bit limit cannot wrap when the header size is
    // added; the header plus 10 bytes must declare exactly 10.
    const std::uint64_t payload = readLe32(data + kSearchLengthOffset);
    if (payload + kSearchHeaderBytes != size) return false;
    record.raw.fill(0);
    // A longer payload keeps only its first kSearchDevInfoBytes; a shorter one leaves the rest of
    // raw zero.
    std::memcpy(record.raw.data(), data + kSearchHeaderBytes,
                std::min<std::size_t>(static_cast<std::size_t>(payload), kSearchDevInfoBytes));
    return true;
}

void SortSearchRecords(__SearchDevInfo* records, int count) {
    if (count < 2) return;
    const auto n = static_cast<std::size_t>(count);
    std::vector<IpKey> keys(n);
    std::vector<std::size_t> order(n);
    // Keys are computed once per record instead of at every comparison.
    for (std::size_t i = 0; i < n; ++i) {
        keys[i] = ipKey(records[i].IpText());
        order[i] = i;
    }
    // The same exchanges as on the records themselves, done on their positions.
    for (std::size_t p = 0; p + 1 < n; ++p) {
        for (std::size_t q = p + 1; q < n; ++q) {
            if (keys[order[p]] > keys[order[q]]) std::swap(order[p], order[q]);
        }
    }
    std::vector<__SearchDevInfo> sorted(n);
    for (std::size_t i = 0; i < n; ++i) sorted[i] = records[order[i]];
    std::copy(sorted.begin(), sorted.end(), records);
}

int SearchDevices(__SearchDevInfo* records, int capacity, const SearchTarget& target,
                  const std::atomic<bool>* cancel) {
    platform::UniqueFd fd = bindUdp(target.localPort);
    if (!fd) {
        // errno is saved before WriteLog and restored, so a caller seeing -1 reads the socket or
        // bind failure.
        const int err = errno;
        WriteLog("device search: cannot bind UDP port %u: %s",
                 static_cast<unsigned>(target.localPort), std::strerror(err));
        errno = err;
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    // A failed send is only logged; the search still waits out the reply window.
    if (sendRequests(fd.get(), target) == 0) {
        WriteLog("device search: no request could be sent to %s:%u", target.address.c_str(),
                 static_cast<unsigned>(target.devicePort));
    }

    // A negative capacity gives 0 and the loop never runs; at most kSearchMaxDevices records are
    // written.
    const int limit = std::clamp(capacity, 0, kSearchMaxDevices);
    const auto wait = platform::scaled(kSearchReplyWait);
    auto deadline = std::chrono::steady_clock::now() + wait;
    std::vector<std::uint8_t> datagram(kSearchReceiveBytes);
    int count = 0;
    int dropped = 0;
    while (count < limit) {
        if (cancel && cancel->load()) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd.get(), POLLIN, 0};
        // Poll slices of at most 50 ms let a cancel be seen within one slice even when no datagram
        // comes.
        const int ready =
            ::poll(&p, 1, static_cast<int>(std::min(left, kCancelCheckSlice).count()));
        if (ready < 0 && errno != EINTR) break;
        // An interrupted poll or a timed-out slice loops back to check cancel and the deadline
        // again.
        if (ready <= 0) continue;
        // MSG_TRUNC gives a datagram's real size, so an oversized one disagrees with its header.
        const ssize_t n = ::recv(fd.get(), datagram.data(), datagram.size(), MSG_TRUNC);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        const auto size = static_cast<std::size_t>(n);
        // Garbage is dropped without ending the search or extending it: only a reply that
        // agrees with its header gives the devices more time.
        if (size > datagram.size() || !ParseSearchReply(datagram.data(), size, records[count])) {
            ++dropped;
            continue;
        }
        ++count;
        // The search ends one scaled kSearchReplyWait after the last valid reply, or at the limit;
        // for example, a wait of 2 s and replies at 0.5 s and 1.8 s end it at 3.8 s.
        deadline = std::chrono::steady_clock::now() + wait;
    }
    if (dropped > 0) {
        WriteLog("device search: %d datagrams dropped (size disagrees with the header)", dropped);
    }
    SortSearchRecords(records, count);
    return count;
}

std::vector<SearchRow> ListSearchResults(const __SearchDevInfo* records, int count) {
    std::vector<SearchRow> rows;
    // Duplicates are judged on all raw bytes of the IP field, including those after its
    // terminating zero.
    std::set<std::array<std::uint8_t, kSearchIpBytes>> seen;
    for (int j = 0; j < count; ++j) {
        const __SearchDevInfo& r = records[j];
        std::array<std::uint8_t, kSearchIpBytes> ipField{};
        std::copy_n(r.raw.begin() + kSearchIpOffset, kSearchIpBytes, ipField.begin());
        // A repeated field is skipped even when its first record was not listed.
        if (!seen.insert(ipField).second) continue;
        // Rows are kept only for records with the device tag, a dotted IPv4 address and a port
        // from 0 to kSearchMaxPort inclusive.
        if (r.TypeTag() != kSearchDeviceTag) continue;
        const std::string ip = r.IpText();
        if (!platform::isDottedIpv4(ip)) continue;
        if (r.Port() < 0 || r.Port() > kSearchMaxPort) continue;

        SearchRow row;
        wchar_t ipBuf[kSearchRowIpChars + 1];
        // An IP that fails conversion or does not fit the column drops the whole row.
        if (AnsiToWideBuf(ip, ipBuf, std::size(ipBuf)) != ConvResult::ok) continue;
        row.ip = ipBuf;
        row.port = r.Port();
        wchar_t nameBuf[kSearchRowNameChars + 1];
        // A name cut to the column is fine; one that is not text shows as no name.
        AnsiToWideBuf(r.Name(), nameBuf, std::size(nameBuf));
        // An empty converted name shows the IP in the name column.
        row.name = nameBuf[0] ? std::wstring(nameBuf) : row.ip;
        row.devType = r.DevType();
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string ReadSearchAddress(const std::wstring& langIni) {
    const std::wstring value = platform::iniReadString(langIni, kSvrConfigSection, kSearchAddrKey);
    // An empty value gives the broadcast address without a log line; text that is not dotted IPv4
    // gives it with one.
    if (value.empty()) return kSearchBroadcastAddress;
    const std::string text = WideToUtf8(value);
    if (!platform::isDottedIpv4(text)) {
        WriteLog("device search: SEARCHADDR is not a dotted IPv4 address, searching %s",
                 kSearchBroadcastAddress);
        return kSearchBroadcastAddress;
    }
    return text;
}
