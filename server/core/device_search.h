// Finding devices on the local network: a 16-byte UDP request sent three times to the devices'
// search port, every reply collected until the replies stop, sorted by IP address and turned
// into the rows that the plan dialog lists.
//
// Replies come from anyone on the network: a reply is taken only when its size agrees with the
// payload length of its header, only the first 280 bytes of its payload are read, every text
// field ends within its own bytes, and a device is listed only with the type tag, a dotted IPv4
// address and a port that fits. Nothing in this file knows a window.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Wire format: every multi-byte field is little-endian.
inline constexpr std::uint16_t kSearchMagic = 0xA851;
inline constexpr std::size_t kSearchHeaderBytes = 16;
inline constexpr std::size_t kSearchLengthOffset = 4;  // 32-bit payload length in the header

// __SearchDevInfo: the first 280 bytes of a reply's payload.
inline constexpr std::size_t kSearchDevInfoBytes = 280;
inline constexpr std::size_t kSearchDevTypeOffset = 0;
inline constexpr std::size_t kSearchPortOffset = 4;
inline constexpr std::size_t kSearchNameOffset = 12;
inline constexpr std::size_t kSearchNameBytes = 50;
inline constexpr std::size_t kSearchIpOffset = 62;
inline constexpr std::size_t kSearchIpBytes = 32;
inline constexpr std::size_t kSearchTagOffset = 204;
// Only devices carrying this tag are listed; it is also the DevType of a device typed by hand.
inline constexpr std::uint32_t kSearchDeviceTag = 0x574B0001;

inline constexpr std::uint16_t kSearchDevicePort = 18152;
inline constexpr std::uint16_t kSearchLocalPort = 18153;
inline constexpr char kSearchBroadcastAddress[] = "255.255.255.255";
inline constexpr int kSearchRequestCount = 3;
inline constexpr int kSearchMaxDevices = 4096;
inline constexpr std::size_t kSearchReceiveBytes = 102416;
// The collection ends when no reply came for this long (unscaled; platform::scaled applies).
inline constexpr std::chrono::milliseconds kSearchReplyWait{3000};

// The limits of a listed row.
inline constexpr std::size_t kSearchRowIpChars = 31;
inline constexpr std::size_t kSearchRowNameChars = 25;
inline constexpr int kSearchMaxPort = 65535;

// Settings in lang/languageVELMO.ini: where the request goes.
inline constexpr wchar_t kSearchAddrKey[] = L"SEARCHADDR";

// One device's record as it came (bytes past a short payload are zero).
struct __SearchDevInfo {
    std::array<std::uint8_t, kSearchDevInfoBytes> raw{};

    std::int32_t DevType() const;
    std::int32_t Port() const;
    std::uint32_t TypeTag() const;
    // The text fields up to their first zero byte or their end.
    std::string Name() const;
    std::string IpText() const;
};

// Where one search sends and listens. Tests point it at a loopback responder.
struct SearchTarget {
    std::string address = kSearchBroadcastAddress;
    std::uint16_t devicePort = kSearchDevicePort;
    std::uint16_t localPort = kSearchLocalPort;  // 0: any free port
};

// The 16-byte request: the magic, then zeros.
std::array<std::uint8_t, kSearchHeaderBytes> BuildSearchRequest();

// One datagram: the record of its payload, or false when its size disagrees with the payload
// length of its header (a datagram shorter than the header included).
bool ParseSearchReply(const std::uint8_t* data, std::size_t size, __SearchDevInfo& record);

// Orders records by IP address as four numbers, the way the devices have always been listed:
// an exchange sort, which decides which of several records with one address comes first.
void SortSearchRecords(__SearchDevInfo* records, int count);

// Sends the request kSearchRequestCount times and stores up to capacity replies (at most
// kSearchMaxDevices) sorted by IP address; the number stored, or -1 when the local port cannot
// be bound (nothing is sent then; errno says why). Blocks until no valid reply came for
// kSearchReplyWait (scaled), or soon after cancel becomes true.
int SearchDevices(__SearchDevInfo* records, int capacity, const SearchTarget& target = {},
                  const std::atomic<bool>* cancel = nullptr);

// One row of the plan dialog's result list.
struct SearchRow {
    std::wstring ip;
    int port = 0;
    std::wstring name;  // the IP text when the device reported no name
    int devType = 0;
};

// The listed devices of sorted records: a record is skipped when its IP field repeats an earlier
// record's, when it lacks the type tag, or when its IP is not dotted IPv4 or its port does not
// fit in 0 to 65535.
std::vector<SearchRow> ListSearchResults(const __SearchDevInfo* records, int count);

// The address of key SEARCHADDR of the ini; the broadcast address when missing or not dotted
// IPv4 (the latter with a diagnostic line).
std::string ReadSearchAddress(const std::wstring& langIni);
