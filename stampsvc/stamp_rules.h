// What the stamp service asks of a file before it writes a stamp into it, in one place: the
// service applies it (stamp_writer.h), and the client asks for no stamp that the service would
// refuse, says why, and stops asking for a file refused for what it is (docs/stamp.md).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct StampRefusal {
    std::string why;
    // Refused for what the file is or where it lies: no later request gets it stamped until
    // somebody changes the file or its folders. Otherwise the cause may pass by itself (a name
    // changed while it was looked at, a failed read).
    bool lasting = true;
};

// The requested path (Windows form through the drive map, or native absolute): the real path of
// a regular file below one of the roots. Sets the native path to open and the resolved real one.
std::optional<StampRefusal> RefusalOfPath(std::string_view szPath,
                                          const std::vector<std::string>& roots,
                                          std::string& native, std::string& resolved);

// The open file, looked at once before and again after it is locked, and right before the stamp
// is written: a regular file of one name; the name it was opened by still leads to it and lies
// below a root; the folders between that root and the file only the service's user may change;
// the requested name (resolved) leads to the same file.
std::optional<StampRefusal> RefusalOfOpenFile(int fd, const std::string& resolved,
                                              const std::vector<std::string>& roots);

// The first bytes of the open file: a recording whose stamp may be written
// (kwnet::stampableRecording), or one stamped already (then stamped is set and nothing refused).
std::optional<StampRefusal> RefusalOfHeader(int fd, bool& stamped);

// Every look above at the file a path names, without writing or locking it: what the service
// would say of a request for it now. None when it would stamp the file, or leave it as stamped
// already.
std::optional<StampRefusal> StampRefusalOf(std::string_view path,
                                           const std::vector<std::string>& roots);
