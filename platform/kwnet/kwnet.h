// kwNetLib: the device network library that the recording server links against.
//
// Replaces the camera maker's network library: a device is an RTSP camera (IP, port, user name,
// password), logged in with an RTSP DESCRIBE, kept alive with RTSP OPTIONS, and each channel is
// pulled over RTSP/TCP and remuxed, without decoding, into AVI files. Stream URLs come from the
// templates in the suite's config/kwnet.ini. Leaves out: setting a camera's clock (RTSP has no
// such request), audio (only the video stream is recorded), RTP over UDP, PTZ, alarms, and
// playback from the device. docs/kwnet.md argues the recording file's form.
//
// Handles are non-zero 32-bit indexes into the library's own table, never pointers. Every
// function is thread-safe and returns within about 2.5 seconds whatever the device does; the
// network work runs on the library's own threads. Strings are NUL-terminated; the IP text (dotted
// IPv4), user name and password in the OEM code page (UTF-8 here), the recording path in UTF-8,
// Windows-form ("D:\RecordFiles\...", through the suite's drive map) or native.
//
// The constant arguments the server passes are accepted as they come; they mean:
//   kw_net_openChannelStream: linkMode 1 = RTP inside the RTSP connection (the one transport
//     offered, whatever the value); streamType 1 = sub stream, any other value the main stream;
//     reserved 0, ignored.
//   kw_net_startChannelStream: linkMode as above; videoOn 1 = pull the video (any value does).
//   kw_net_closeChannelStream: linkMode and reserved are ignored.
//   kw_net_startRecord: fileType 1 = AVI (every value gives AVI).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t KW_HANDLE;

// Local time to set on a device; passed by value.
typedef struct __NetTime {
    int32_t year;   // four digits
    int32_t month;  // 1-12
    int32_t day;
    int32_t hour;  // 0-23
    int32_t minute;
    int32_t second;
} __NetTime;

// Results of the int functions: 0 is success.
enum {
    KW_NET_OK = 0,
    KW_NET_ERR_HANDLE = 1,          // no such handle
    KW_NET_ERR_AUTH = 2,            // the device refused the user name or password
    KW_NET_ERR_UNREACHABLE = 3,     // no connection, or no answer in time
    KW_NET_ERR_NOT_RTSP = 4,        // something answered that is not an RTSP device
    KW_NET_ERR_NO_STREAM = 5,       // the device answers but does not serve the stream's URL
    KW_NET_ERR_NOT_LOGGED_IN = 6,   // the call needs a logged-in handle
    KW_NET_ERR_ARGUMENT = 7,        // bad channel, path, URL template or text
    KW_NET_ERR_STATE = 8,           // already open, not open, not started, already recording
    KW_NET_ERR_NOT_READY = 9,       // the stream's parameters are not known yet; try again
    KW_NET_ERR_FILE = 10,           // the file cannot be created, locked or written
    KW_NET_ERR_FORMAT = 11,         // the written header breaks the recording file contract
    KW_NET_ERR_STREAM_FAILED = 12,  // writing failed; close the channel and open it again
    KW_NET_ERR_UNSUPPORTED = 13,    // the stream has no video, or a codec AVI cannot hold
    KW_NET_ERR_BUSY = 14,           // the device answered "busy" (503); try again later
};

#define KWNET_API __attribute__((visibility("default")))

// A new handle for the device (no network yet); 0 when the arguments are not usable.
KWNET_API KW_HANDLE kw_net_initServerInfo(const char* ip, int port, const char* user,
                                          const char* password);
// Asks the device for channel 0's main stream with the credentials (Basic or Digest), then
// keeps it alive with OPTIONS every 2 s until log-out. 0 = logged in, else a KW_NET_ERR_ value.
KWNET_API int kw_net_userLogin(KW_HANDLE handle);
// Closes every channel still open and stops the keep-alive.
KWNET_API int kw_net_userLogout(KW_HANDLE handle);
// Logs out when needed and frees the handle; it is not used again.
KWNET_API int kw_net_deinitServerInfo(KW_HANDLE handle);
// Non-zero while the device answered a keep-alive within the last 5 s; 0 when not logged in.
KWNET_API int kw_net_getHeartbeatStatus(KW_HANDLE handle);
// Non-zero while packets of the started channel arrive (a fresh start has 5 s of grace); 0
// after 5 s without one, after a write error, and for a channel that is not started.
KWNET_API int kw_net_getChannelStatus(KW_HANDLE handle, int channel);
// 0 when opened (no network yet).
KWNET_API int kw_net_openChannelStream(KW_HANDLE handle, int channel, int linkMode, int streamType,
                                       int reserved);
// 0 at once; the channel's own thread connects, and reconnects while the channel is open.
KWNET_API int kw_net_startChannelStream(KW_HANDLE handle, int channel, int linkMode, int videoOn);
// Finishes the channel's recording, stops and joins its thread.
KWNET_API int kw_net_closeChannelStream(KW_HANDLE handle, int channel, int linkMode, int reserved);
// Creates the file (never replacing one) and holds an exclusive flock on it while recording;
// writing starts at the next key frame, or at the last one when it came within the last 2 s.
// On a channel that records, this is a file switch: KW_NET_ERR_NOT_READY until a key frame has
// come since the first such call, the current file recording every picture before it; keep
// asking (once a second), and the call after that key frame makes the new file, which opens
// with it, and closes the current one, so the new file's name tells its first picture (within
// 2 s). A failed switch leaves the current file recording. KW_NET_ERR_NOT_READY until the stream's
// picture size is known: a camera that sends its parameter sets only with its key frames is
// ready at the first key frame, which may come tens of seconds after the stream opened; keep
// asking. KW_NET_ERR_UNSUPPORTED, with no file made, while the stream has no video or its codec
// cannot go into AVI (the library says so once and asks the camera again every minute).
KWNET_API int kw_net_startRecord(KW_HANDLE handle, int channel, const char* utf8Path, int fileType);
// The file is complete and closed on return, with the pictures a switch still held.
KWNET_API int kw_net_stopRecord(KW_HANDLE handle, int channel);
// Sets the camera's clock to this local time (sent in UTC) through its ONVIF device service
// (config/kwnet.ini, DeviceService), as RTSP cannot; a failure writes a diagnostic line.
// KW_NET_OK, KW_NET_ERR_AUTH when the service refused the credentials, KW_NET_ERR_UNREACHABLE
// otherwise; returns within the bound of every call.
KWNET_API int kw_net_setSystemTime(KW_HANDLE handle, __NetTime time);

#ifdef __cplusplus
}
#endif
