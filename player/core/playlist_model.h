// The playlist model beside the tree, the play order that walks it, and the two small files kept
// beside the program: the 8-byte settings file ZEV.cfg and Playlist.m3u.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

// A playlist tree node, named by a number the window gives it; 0 is no node. The model and the
// stamp check keep numbers, never pointers, so a node removed from the tree is simply not found.
using NodeId = std::uint64_t;
inline constexpr NodeId kNoNode = 0;

inline constexpr std::int32_t PLAY_MODE_SEQUENCE = 0;
inline constexpr std::int32_t PLAY_MODE_RANDOM = 1;
inline constexpr std::int32_t PLAY_MODE_SINGLE_LOOP = 2;

inline constexpr wchar_t kPlayerCfgFile[] = L"ZEV.cfg";
inline constexpr wchar_t kPlaylistFile[] = L"Playlist.m3u";
// ZEV.cfg, little-endian: int32 play mode at 0, int32 saved list index at 4.
inline constexpr std::size_t kPlayerCfgBytes = 8;
inline constexpr std::int32_t kNoSavedIndex = -1;

struct PlayItem {
    NodeId pNode = kNoNode;
    std::int32_t nKind = 1;
    std::wstring strPath;
};

class CPlaylistModel {
public:
    // Empties the path list and removes every item but the local ones (kind 4), in order.
    void Clear();
    void AddItem(std::wstring path, NodeId node, std::int32_t kind);
    // The node of the item at index; kNoNode when there is none (negative indices too).
    NodeId GetNode(int index) const;
    // The index of the first item with that node; -1 when none has it.
    int IndexOf(NodeId node) const;
    int Count() const { return static_cast<int>(m_vecItems.size()); }

    // Writes the path list to the file as UTF-8 lines, replacing it whole. False when the file
    // cannot be written.
    static bool SaveList(const std::wstring& path, const CPlaylistModel& model);

    std::vector<std::wstring> m_vecPaths;

private:
    std::vector<PlayItem> m_vecItems;
};

// Appends n indices s .. s+n-1 (s the queue's size) and shuffles them into the whole queue, each
// new entry exchanged with a random entry, old ones included. Seeded from the seed, the current
// time in seconds by default: two calls within the same second shuffle alike.
void ShuffleAppend(std::size_t n, std::deque<unsigned>& order,
                   std::uint64_t seed = static_cast<std::uint64_t>(std::time(nullptr)));

// The list index that previous (forward false) or next chooses from current (-1 for none) among
// count items; -1 when there is none. Random mode takes the queue's front step (refilling an
// empty queue with a shuffle of the whole list); any mode but 0 and 1 keeps the current index.
int NeighbourIndex(std::int32_t mode, int current, int count, bool forward,
                   std::deque<unsigned>& order);

// Reads the two values from the file; a missing file changes nothing and a short one only as many
// bytes, from the first, as it holds. False when the file cannot be read.
bool ReadPlayerCfg(const std::wstring& path, std::int32_t& playMode, std::int32_t& savedIndex);
bool WritePlayerCfg(const std::wstring& path, std::int32_t playMode, std::int32_t savedIndex);
