// Interface of our device network library, in place of the camera vendor's network library that
// the server was written against: twelve C functions that log in to a device, keep a heartbeat,
// open its channels' streams and record them into files.
//
// Handles are non-zero 32-bit indexes into the library's own table, never pointers. Strings are
// NUL-terminated; the IP text, user name and password in the OEM code page (UTF-8 here), the
// recording path in UTF-8. Every call returns within about 2.5 seconds whatever the device does.
// The library's own documentation of the constant arguments and of the recording files lives
// beside its implementation.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t KW_HANDLE;

// Local time to set on a device; passed by value.
typedef struct __NetTime {
    int32_t year;  // four digits
    int32_t month;  // 1-12
    int32_t day;
    int32_t hour;  // 0-23
    int32_t minute;
    int32_t second;
} __NetTime;

#define KWNET_API __attribute__((visibility("default")))

// A new handle for the device (no network yet); 0 on failure.
KWNET_API KW_HANDLE kw_net_initServerInfo(const char* ip, int port, const char* user,
                                          const char* password);
// 0 when the device answered and took the credentials.
KWNET_API int kw_net_userLogin(KW_HANDLE handle);
KWNET_API int kw_net_userLogout(KW_HANDLE handle);
// The handle is not used again.
KWNET_API int kw_net_deinitServerInfo(KW_HANDLE handle);
// Non-zero while the device answers.
KWNET_API int kw_net_getHeartbeatStatus(KW_HANDLE handle);
// Non-zero while the channel's stream is healthy.
KWNET_API int kw_net_getChannelStatus(KW_HANDLE handle, int channel);
// 0 when opened; streamType 0 main, 1 sub stream.
KWNET_API int kw_net_openChannelStream(KW_HANDLE handle, int channel, int linkMode, int streamType,
                                       int reserved);
// 0 when started.
KWNET_API int kw_net_startChannelStream(KW_HANDLE handle, int channel, int linkMode, int videoOn);
KWNET_API int kw_net_closeChannelStream(KW_HANDLE handle, int channel, int linkMode, int reserved);
// 0 when the library writes the channel's stream into the file from now on.
KWNET_API int kw_net_startRecord(KW_HANDLE handle, int channel, const char* utf8Path, int fileType);
// The file is complete and closed on return.
KWNET_API int kw_net_stopRecord(KW_HANDLE handle, int channel);
KWNET_API int kw_net_setSystemTime(KW_HANDLE handle, __NetTime time);

#ifdef __cplusplus
}
#endif
