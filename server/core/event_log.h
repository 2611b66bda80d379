// The event-log table: each event's code, stored as decimal text in Log_Content, with the major
// and minor type its writer gives it. The log viewer reads these numbers back from old databases,
// so a value here never changes; every writer takes its event from this one table.
#pragma once

enum LogMajorType { LOG_TYPE_DEVICE = 1, LOG_TYPE_SYSTEM = 2, LOG_TYPE_OPERATION = 3 };

// The event codes stored as decimal text in Log_Content.
enum LogContentCode {
    LOG_DISK_CONFIG = 0,
    LOG_LOG_SEARCH = 1,
    LOG_EXPORT_LOG = 2,
    LOG_SEARCH_DEVICES = 3,
    LOG_ADD_PLAN = 4,
    LOG_CONNECTED = 5,
    LOG_DISCONNECTED = 6,
    LOG_SYSTEM_START = 7,
    LOG_SYSTEM_EXIT = 8,
    LOG_OPEN_VIDEO_OK = 9,
    LOG_OPEN_VIDEO_FAILED = 10,
    LOG_CLOSE_VIDEO = 11,
    LOG_DISK_FULL_OVERWRITE = 12,
    LOG_VIEW_VERSION = 13,
    LOG_DELETE_DEVICE = 14,
    LOG_PLAYBACK = 15,
    LOG_RECORD_SEARCH = 16,
    LOG_MODIFY_DEVICE = 17,
    LOG_DISK_NOT_ENOUGH = 18,
};

// The major and minor type that each writer gives its event code.
struct LogEventType {
    LogContentCode code;
    LogMajorType major;
    int minor;
};
inline constexpr LogEventType kLogDiskConfig{LOG_DISK_CONFIG, LOG_TYPE_OPERATION, 1};
inline constexpr LogEventType kLogLogSearch{LOG_LOG_SEARCH, LOG_TYPE_OPERATION, 10};
inline constexpr LogEventType kLogExportLog{LOG_EXPORT_LOG, LOG_TYPE_OPERATION, 10};
inline constexpr LogEventType kLogSearchDevices{LOG_SEARCH_DEVICES, LOG_TYPE_OPERATION, 4};
inline constexpr LogEventType kLogAddPlan{LOG_ADD_PLAN, LOG_TYPE_OPERATION, 4};
inline constexpr LogEventType kLogConnected{LOG_CONNECTED, LOG_TYPE_DEVICE, 1};
inline constexpr LogEventType kLogDisconnected{LOG_DISCONNECTED, LOG_TYPE_DEVICE, 2};
inline constexpr LogEventType kLogSystemStart{LOG_SYSTEM_START, LOG_TYPE_SYSTEM, 1};
inline constexpr LogEventType kLogSystemExit{LOG_SYSTEM_EXIT, LOG_TYPE_SYSTEM, 2};
inline constexpr LogEventType kLogOpenVideoOk{LOG_OPEN_VIDEO_OK, LOG_TYPE_OPERATION, 2};
inline constexpr LogEventType kLogOpenVideoFailed{LOG_OPEN_VIDEO_FAILED, LOG_TYPE_OPERATION, 2};
inline constexpr LogEventType kLogCloseVideo{LOG_CLOSE_VIDEO, LOG_TYPE_OPERATION, 3};
inline constexpr LogEventType kLogBindFailed{LOG_CLOSE_VIDEO, LOG_TYPE_SYSTEM, 2};  // IP "Bind"
inline constexpr LogEventType kLogDiskFullOverwrite{LOG_DISK_FULL_OVERWRITE, LOG_TYPE_SYSTEM, 0};
inline constexpr LogEventType kLogViewVersion{LOG_VIEW_VERSION, LOG_TYPE_OPERATION, 9};
inline constexpr LogEventType kLogDeleteDevice{LOG_DELETE_DEVICE, LOG_TYPE_OPERATION, 5};
inline constexpr LogEventType kLogModifyDevice{LOG_MODIFY_DEVICE, LOG_TYPE_OPERATION, 6};
inline constexpr LogEventType kLogDiskNotEnough{LOG_DISK_NOT_ENOUGH, LOG_TYPE_SYSTEM, 0};
