// What a camera's settings must be so that it can be recorded: the address and credentials the
// device network library can use, and the limits of the server's device record and recording
// folders. The client, the server's device loading and the device library all ask here, so none
// of them accepts a camera that another refuses for ever. The name's rules are in device_name.h.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace device_rules {

// The channel folder is "IP_<ip>-CH_<nn>" with two digits, channels counted from 0.
inline constexpr int kMaxChannels = 99;
// The server's device record: DevName 25 characters; IPAddr, UserName and Password 31.
inline constexpr std::size_t kMaxNameChars = 25;
inline constexpr std::size_t kMaxIpChars = 15;
inline constexpr std::size_t kMaxCredentialChars = 31;
// The device library hands the credentials to FFmpeg inside the stream URL, as
// "user:password" between "rtsp://" and "@"; FFmpeg's RTSP client keeps at most this many bytes
// of that part (a 128-byte buffer) and cuts the rest, so a longer part is refused for ever.
inline constexpr std::size_t kMaxStreamCredentialBytes = 127;

// Each check gives nothing for a usable value, else the reason, worded for a message.

// Dotted IPv4 in its one usual form (four decimal numbers 0-255 without leading zeros, which the
// system's resolver reads as another address or not at all), of a single device: not 0.x.x.x,
// not multicast (224-239.x.x.x), not the broadcast address 255.255.255.255.
std::optional<std::string> IpProblem(std::string_view ip);

// The user name and password as the device library takes them (bytes, UTF-8 expected): no NUL,
// CR or LF (they end a C string or a header line), no colon in the user name (Basic and Digest
// end the user name at the first colon), and both fit the stream URL once encoded.
std::optional<std::string> CredentialsProblem(std::string_view user, std::string_view password);

// One credential as the server's record holds it: valid UTF-8 of at most kMaxCredentialChars
// characters. what names it in the reason ("user name", "password").
std::optional<std::string> CredentialRecordProblem(std::string_view text, std::string_view what);

// Whether the device library puts the byte into the stream URL as it is; every other byte is
// percent-encoded (three bytes). Bytes of UTF-8 sequences stay as they are: FFmpeg copies them
// through, and encoding them would triple a non-Latin password.
bool KeptInStreamUrl(unsigned char c);
// The bytes of the text once encoded for the stream URL.
std::size_t StreamUrlBytes(std::string_view text);

}  // namespace device_rules
