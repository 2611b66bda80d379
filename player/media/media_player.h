// The player's thin wrapper over libvlc: one instance for the window's lifetime, at most one media
// player at a time, rendering into the window the main window hosts, and three libvlc events
// forwarded to callbacks, and libvlc's error.
//
// The callbacks run on libvlc's own thread: they must not touch the user interface, only hand a
// value to the GUI thread. They are set once, before the first media is opened.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct libvlc_instance_t;
struct libvlc_media_player_t;
struct libvlc_event_t;

class CMediaPlayer;
using MediaPlayerCallback = std::function<void(CMediaPlayer* player)>;

// The libvlc event types the player listens to.
inline constexpr int kVlcEventPlaying = 260;
inline constexpr int kVlcEventEndReached = 265;
inline constexpr int kVlcEventPositionChanged = 268;
// A media that cannot be opened or decoded ends with this instead of playing.
inline constexpr int kVlcEventError = 266;

// Positions are in permille of the length.
inline constexpr std::uint32_t kPermille = 1000;
// The user's volume is scaled by this into libvlc's.
inline constexpr double kVolumeScale = 1.3;

class CMediaPlayer {
public:
    // The instance is made with these libvlc options (none in the program but where the display
    // needs them; tests ask for dummy outputs).
    explicit CMediaPlayer(const std::vector<std::string>& options = {});
    ~CMediaPlayer();
    CMediaPlayer(const CMediaPlayer&) = delete;
    CMediaPlayer& operator=(const CMediaPlayer&) = delete;

    // Stops and releases the media player, then the instance.
    void Release();
    // The X11 window that video is drawn into; 0 lets libvlc decide. False for 0.
    bool SetVideoWindow(std::uint32_t window);
    std::uint32_t VideoWindow() const { return m_hVideoWnd; }

    void SetOnPlaying(MediaPlayerCallback callback) { m_pfnOnPlaying = std::move(callback); }
    void SetOnPositionChanged(MediaPlayerCallback callback) {
        m_pfnOnPositionChanged = std::move(callback);
    }
    void SetOnEndReached(MediaPlayerCallback callback) { m_pfnOnEndReached = std::move(callback); }
    void SetOnError(MediaPlayerCallback callback) { m_pfnOnError = std::move(callback); }

    // Counts the media players made so far. A callback reads it to tell which media its event
    // belongs to: the number changes only while no callback is attached.
    std::uint32_t MediaSerial() const { return m_serial.load(std::memory_order_acquire); }

    // Releases the open media player, waits a moment and starts playing the file (a UTF-8 path).
    // True when libvlc made a media player for it; false for an empty path (the open one goes on)
    // or when no media or player could be made.
    bool OpenAndPlay(const std::string& path);
    void Play();
    void Pause();
    // Stops and releases the media player; the instance stays.
    void Stop();
    bool HasPlayer() const { return m_pPlayer != nullptr; }
    // Whether libvlc found a stream in the open media. A file it cannot read (text, random bytes)
    // reports playing and then its end, never an error: only the missing streams tell.
    bool HasStreams() const;
    bool HasInstance() const { return m_pInstance != nullptr; }

    // The user's volume (the slider's value) times 1.3.
    void SetVolume(std::int32_t volume);
    std::int64_t GetLength() const;
    std::int64_t GetTime() const;
    std::int32_t GetPosition() const;
    void SeekPermille(std::uint32_t permille);
    void SeekForward(std::int32_t seconds);
    void SeekBackward(std::int32_t seconds);

    static void EventCallback(const libvlc_event_t* event, void* data);

private:
    void releasePlayer();

    libvlc_instance_t* m_pInstance = nullptr;
    libvlc_media_player_t* m_pPlayer = nullptr;
    std::uint32_t m_hVideoWnd = 0;
    MediaPlayerCallback m_pfnOnPlaying;
    MediaPlayerCallback m_pfnOnPositionChanged;
    MediaPlayerCallback m_pfnOnEndReached;
    MediaPlayerCallback m_pfnOnError;
    std::atomic<std::uint32_t> m_serial{0};
};
