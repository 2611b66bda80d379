// What reaches the main window from other threads, as Qt events carrying values: libvlc's events,
// the search's batches and end, and the stamp check's node states. Nothing here points into
// memory another thread owns.
#pragma once

#include <QEvent>
#include <cstdint>
#include <string>
#include <vector>

#include "player/core/file_check.h"
#include "player/core/playlist_model.h"

// The player's window messages keep their offsets from the first user value.
inline constexpr QEvent::Type WM_PLAYER_PLAYING = static_cast<QEvent::Type>(QEvent::User + 1);
inline constexpr QEvent::Type WM_PLAYER_POSITION_CHANGED =
    static_cast<QEvent::Type>(QEvent::User + 2);
inline constexpr QEvent::Type WM_PLAYER_END_REACHED = static_cast<QEvent::Type>(QEvent::User + 3);
// libvlc could not open or decode the media.
inline constexpr QEvent::Type WM_PLAYER_ERROR = static_cast<QEvent::Type>(QEvent::User + 4);
inline constexpr QEvent::Type kSearchBatchEvent = static_cast<QEvent::Type>(QEvent::User + 20);
inline constexpr QEvent::Type kSearchDoneEvent = static_cast<QEvent::Type>(QEvent::User + 21);
inline constexpr QEvent::Type kCheckStateEvent = static_cast<QEvent::Type>(QEvent::User + 22);
inline constexpr QEvent::Type kMenuDetectionEvent = static_cast<QEvent::Type>(QEvent::User + 23);

class PlayerEvent : public QEvent {
public:
    PlayerEvent(QEvent::Type type, int position, std::uint32_t media = 0)
        : QEvent(type), position(position), media(media) {}
    const int position;  // permille; the window reads the player afresh anyway
    // The number of the media the event is about (CMediaPlayer::MediaSerial).
    const std::uint32_t media;
};

class SearchBatchEvent : public QEvent {
public:
    SearchBatchEvent(int kind, std::vector<std::wstring> paths)
        : QEvent(kSearchBatchEvent), kind(kind), paths(std::move(paths)) {}
    const int kind;
    std::vector<std::wstring> paths;
};

class CheckStateEvent : public QEvent {
public:
    CheckStateEvent(NodeId node, CheckState state)
        : QEvent(kCheckStateEvent), node(node), state(state) {}
    const NodeId node;
    const CheckState state;
};
