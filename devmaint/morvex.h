/* Device maintenance library: device search, device reboot and firmware upgrade over the device
 * maintenance protocol, and the texts of its error codes.
 *
 * Plain C functions for outside host programs. 0 means success. One upgrade runs at a time: a
 * second RQUpdateBios while one runs is refused with RQ_CREATE_THREAD_FAILED and leaves the
 * running one alone. Unloading the library waits for a running upgrade to end. */
#pragma once

#include <stdint.h>

#if defined(MORVEX_BUILDING)
#define MORVEX_API __attribute__((visibility("default")))
#else
#define MORVEX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum RQErrorCode {
    RQ_SUCCESS = 0,
    RQ_PARAM_INVALID = 1,
    RQ_CONNECT_FAILED = 2,
    RQ_ANALYSE_FILE_FAILED = 3,
    RQ_CREATE_SOCKET_FAILED = 4,
    RQ_SEND_COMMAND_FAILED = 5,
    RQ_SEND_PROTOCOL_FAILED = 6,
    RQ_PROTOCOL_VERSION_NOT_MATCH = 7,
    RQ_NO_REPLY = 8,
    RQ_CREATE_THREAD_FAILED = 9,
    RQ_UPDATE_FAILED = 10,
    RQ_NO_DATA_RETURN = 11,
    RQ_APP_VERSION_NOT_MATCH = 12
};

/* Called on the upgrade thread after every data chunk (sentBytes = member data bytes sent so far,
 * error 0) and once at the end (sentBytes -1, error = the upgrade's result). */
typedef void (*RQUpdateCallback)(int32_t totalBytes, int32_t sentBytes, int32_t error,
                                 int32_t user);

/* Hands the five values to the device SDK's search: 0 when it returns 1, else -1. */
MORVEX_API int32_t RQSearchDevice(int32_t value1, int32_t value2, int32_t value3, int32_t value4,
                                  int32_t value5);

/* Sends the reboot command to the device at the dotted IPv4 address: 0 when sent, else -1. */
MORVEX_API int32_t RQRebootDevice(const char* deviceIp);

/* Checks the update package and the device's protocol version, then starts the upgrade thread
 * and returns at once: 0 when the upgrade runs, else an error code. */
MORVEX_API int32_t RQUpdateBios(const char* deviceIp, const char* packagePath,
                                RQUpdateCallback callback, int32_t user);

/* Copies the text of the code into the buffer as strncpy does; leaves the buffer alone for a code
 * without text. */
MORVEX_API void RQGetErrorInfo(int32_t code, char* buffer, int32_t length);

#ifdef __cplusplus
}
#endif
