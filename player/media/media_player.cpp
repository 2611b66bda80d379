/*
 * Wraps one libvlc instance and at most one libvlc media player at a time. The constructor makes
 * the instance from the given options. OpenAndPlay releases any open player, waits, makes a new
 * one from the file, points it at the stored X11 window, starts it and attaches the four events to
 * EventCallback. EventCallback routes each event, on libvlc's thread, to the matching stored
 * callback. releasePlayer detaches those events before stopping and releasing the player, and the
 * media serial rises only in the gap between that release and the next attach. Playback, volume
 * and seek calls do nothing while no player is open.
 */
#include "player/media/media_player.h"

#include <chrono>
#include <thread>

#include <vlc/vlc.h>

namespace {

// Lets the released media player's outputs go before the next one takes them.
constexpr auto kReopenPause = std::chrono::milliseconds(100);
// Converts seek seconds into libvlc's milliseconds.
constexpr std::int64_t kMsPerSecond = 1000;

// The same list serves both attach and detach, so no event stays attached to a released player.
constexpr libvlc_event_type_t kEvents[] = {kVlcEventPlaying, kVlcEventPositionChanged,
                                           kVlcEventEndReached, kVlcEventError};

// The header spells these event types as plain numbers without including vlc.h; these checks fail
// the build if libvlc's values differ.
static_assert(libvlc_MediaPlayerPlaying == kVlcEventPlaying);
static_assert(libvlc_MediaPlayerEndReached == kVlcEventEndReached);
static_assert(libvlc_MediaPlayerPositionChanged == kVlcEventPositionChanged);
static_assert(libvlc_MediaPlayerEncounteredError == kVlcEventError);

}  // namespace

CMediaPlayer::CMediaPlayer(const std::vector<std::string>& options) {
    std::vector<const char*> argv;
    for (const std::string& option : options) argv.push_back(option.c_str());
    // An empty option list passes a null array. libvlc_new returns null on failure, which leaves
    // HasInstance false and makes OpenAndPlay refuse.
    m_pInstance = libvlc_new(static_cast<int>(argv.size()), argv.empty() ? nullptr : argv.data());
}

CMediaPlayer::~CMediaPlayer() { Release(); }

void CMediaPlayer::releasePlayer() {
    if (!m_pPlayer) return;
    // Detaching waits for a callback in progress, so none runs once the player is gone.
    libvlc_event_manager_t* events = libvlc_media_player_event_manager(m_pPlayer);
    for (libvlc_event_type_t type : kEvents) {
        libvlc_event_detach(events, type, &CMediaPlayer::EventCallback, this);
    }
    // Detaching comes first, so stopping and releasing raise no callback into this object.
    libvlc_media_player_stop(m_pPlayer);
    libvlc_media_player_release(m_pPlayer);
    m_pPlayer = nullptr;
}

void CMediaPlayer::Release() {
    releasePlayer();
    if (m_pInstance) {
        libvlc_release(m_pInstance);
        m_pInstance = nullptr;
    }
}

bool CMediaPlayer::SetVideoWindow(std::uint32_t window) {
    // A rejected 0 leaves the previously stored window in place.
    if (window == 0) return false;
    m_hVideoWnd = window;
    return true;
}

bool CMediaPlayer::OpenAndPlay(const std::string& path) {
    if (path.empty() || !m_pInstance) return false;
    releasePlayer();
    std::this_thread::sleep_for(kReopenPause);

    libvlc_media_t* media = libvlc_media_new_path(m_pInstance, path.c_str());
    if (!media) return false;
    // The serial rises after the old player's events are detached and before the new player's are
    // attached, so no callback sees it change mid-media.
    m_serial.fetch_add(1, std::memory_order_acq_rel);
    m_pPlayer = libvlc_media_player_new_from_media(media);
    bool result = false;
    if (m_pPlayer) {
        // Without a stored window, libvlc picks its own output.
        if (m_hVideoWnd != 0) libvlc_media_player_set_xwindow(m_pPlayer, m_hVideoWnd);
        libvlc_media_player_play(m_pPlayer);
        libvlc_event_manager_t* events = libvlc_media_player_event_manager(m_pPlayer);
        for (libvlc_event_type_t type : kEvents) {
            libvlc_event_attach(events, type, &CMediaPlayer::EventCallback, this);
        }
        result = true;
    }
    // The player keeps its own reference to the media, so the local one is dropped on success and
    // on failure alike.
    libvlc_media_release(media);
    return result;
}

void CMediaPlayer::Play() {
    if (m_pPlayer) libvlc_media_player_play(m_pPlayer);
}

void CMediaPlayer::Pause() {
    if (m_pPlayer) libvlc_media_player_pause(m_pPlayer);
}

void CMediaPlayer::Stop() { releasePlayer(); }

bool CMediaPlayer::HasStreams() const {
    if (!m_pPlayer) return false;
    libvlc_media_t* media = libvlc_media_player_get_media(m_pPlayer);
    if (!media) return false;
    libvlc_media_track_t** tracks = nullptr;
    const unsigned count = libvlc_media_tracks_get(media, &tracks);
    if (tracks) libvlc_media_tracks_release(tracks, count);
    libvlc_media_release(media);
    // Zero tracks is how an unreadable file shows itself, since it still reports playing and then
    // its end.
    return count > 0;
}

void CMediaPlayer::SetVolume(std::int32_t volume) {
    // For example, volume 50 gives 65, and 77 gives 100.1, which truncates to 100.
    if (m_pPlayer) libvlc_audio_set_volume(m_pPlayer, static_cast<int>(volume * kVolumeScale));
}

std::int64_t CMediaPlayer::GetLength() const {
    return m_pPlayer ? libvlc_media_player_get_length(m_pPlayer) : 0;
}

std::int64_t CMediaPlayer::GetTime() const {
    return m_pPlayer ? libvlc_media_player_get_time(m_pPlayer) : 0;
}

std::int32_t CMediaPlayer::GetPosition() const {
    if (!m_pPlayer) return 0;
    // libvlc's fraction of the length becomes permille, truncated: 0.4567 gives 456.
    return static_cast<std::int32_t>(libvlc_media_player_get_position(m_pPlayer) * 1000.0);
}

void CMediaPlayer::SeekPermille(std::uint32_t permille) {
    if (permille > kPermille || !m_pPlayer) return;
    // Multiplying before dividing keeps precision: length 120000 ms at 250 permille gives 30000
    // ms.
    const std::int64_t target = libvlc_media_player_get_length(m_pPlayer) *
                                static_cast<std::int64_t>(permille) /
                                static_cast<std::int64_t>(kPermille);
    libvlc_media_player_set_time(m_pPlayer, target);
}

void CMediaPlayer::SeekForward(std::int32_t seconds) {
    if (!m_pPlayer) return;
    const std::int64_t target =
        libvlc_media_player_get_time(m_pPlayer) + std::int64_t{seconds} * kMsPerSecond;
    const std::int64_t length = libvlc_media_player_get_length(m_pPlayer);
    // The target is clamped to the length: at 118000 of 120000 ms, forward 5 seconds lands on
    // 120000.
    libvlc_media_player_set_time(
        m_pPlayer, target > length ? libvlc_media_player_get_length(m_pPlayer) : target);
}

void CMediaPlayer::SeekBackward(std::int32_t seconds) {
    if (!m_pPlayer) return;
    std::int64_t target =
        libvlc_media_player_get_time(m_pPlayer) - std::int64_t{seconds} * kMsPerSecond;
    // The target is clamped to the start: at 3000 ms, back 5 seconds gives -2000, which becomes 0.
    if (target < 0) target = 0;
    libvlc_media_player_set_time(m_pPlayer, target);
}

void CMediaPlayer::EventCallback(const libvlc_event_t* event, void* data) {
    auto* self = static_cast<CMediaPlayer*>(data);
    if (!self || !event) return;
    const MediaPlayerCallback* callback = nullptr;
    switch (event->type) {
        case kVlcEventPlaying:
            callback = &self->m_pfnOnPlaying;
            break;
        case kVlcEventEndReached:
            callback = &self->m_pfnOnEndReached;
            break;
        case kVlcEventPositionChanged:
            callback = &self->m_pfnOnPositionChanged;
            break;
        case kVlcEventError:
            callback = &self->m_pfnOnError;
            break;
        default:
            // Event types other than the four attached ones are ignored.
            return;
    }
    // An unset callback is skipped, so any of the four may be left empty.
    if (*callback) (*callback)(self);
}
