/*
 * Holds the playlist items beside their tree nodes, chooses the index to play next, and reads and
 * writes the two small files. An item carries a node number, a kind and a path, while m_vecPaths
 * is a separate list that only SaveList writes out. NeighbourIndex draws random steps from a queue
 * the caller owns and ShuffleAppend fills. The two settings functions share the little-endian
 * layout of putLE32 and getLE32.
 */
#include "player/core/playlist_model.h"

#include <algorithm>
#include <fstream>
#include <random>

#include "common/text.h"
#include "platform/fs/fs.h"
#include "platform/paths/paths.h"

void CPlaylistModel::Clear() {
    m_vecPaths.clear();
    // The kept items stay in their order, so their indices can move down.
    std::erase_if(m_vecItems, [](const PlayItem& item) { return item.nKind != 4; });
}

void CPlaylistModel::AddItem(std::wstring path, NodeId node, std::int32_t kind) {
    m_vecItems.push_back({node, kind, std::move(path)});
}

NodeId CPlaylistModel::GetNode(int index) const {
    if (index < 0 || index >= Count()) return kNoNode;
    return m_vecItems[static_cast<std::size_t>(index)].pNode;
}

int CPlaylistModel::IndexOf(NodeId node) const {
    for (std::size_t i = 0; i < m_vecItems.size(); ++i) {
        if (m_vecItems[i].pNode == node) return static_cast<int>(i);
    }
    return -1;
}

bool CPlaylistModel::SaveList(const std::wstring& path, const CPlaylistModel& model) {
    const auto native = platform::toNativePath(path);
    if (!native) return false;
    std::string text;
    // Only m_vecPaths is written, never the items; an empty list gives an empty file.
    for (const std::wstring& entry : model.m_vecPaths) {
        text += WideToUtf8(entry);
        text += '\n';
    }
    return platform::writeFileAtomic(*native, text);
}

void ShuffleAppend(std::size_t n, std::deque<unsigned>& order, std::uint64_t seed) {
    if (n == 0) return;
    const std::size_t start = order.size();
    const std::size_t end = start + n;
    for (std::size_t j = start; j < end; ++j) order.push_back(static_cast<unsigned>(j));
    std::mt19937_64 random(seed);
    for (std::size_t i = start; i < end; ++i) {
        std::swap(order[random() % end], order[i]);
    }
}

int NeighbourIndex(std::int32_t mode, int current, int count, bool forward,
                   std::deque<unsigned>& order) {
    if (count <= 0) return -1;
    switch (mode) {
        case PLAY_MODE_RANDOM: {
            if (order.empty()) ShuffleAppend(static_cast<std::size_t>(count), order);
            // The front entry is a step added to current, not an index. With count 5, current 3
            // and front 4, the result is 7 % 5 = 2. With current -1 and front 0, the sum is -1,
            // which gives 0.
            const long long sum = static_cast<long long>(current) + order.front();
            order.pop_front();
            return sum < 0 ? 0 : static_cast<int>(sum % count);
        }
        case PLAY_MODE_SEQUENCE:
            // Wraps at both ends: with count 5, next after 4 is 0, and previous from 0 or from -1
            // is 4.
            if (forward) return current + 1 >= count ? 0 : current + 1;
            return current - 1 < 0 ? count - 1 : current - 1;
        default:
            return current;
    }
}

namespace {

void putLE32(unsigned char* out, std::int32_t value) {
    const auto u = static_cast<std::uint32_t>(value);
    // Byte i holds bits 8i to 8i+7, so 258 is stored as 02 01 00 00.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(u >> (8 * i));
}

std::int32_t getLE32(const unsigned char* in) {
    std::uint32_t u = 0;
    for (int i = 0; i < 4; ++i) u |= std::uint32_t(in[i]) << (8 * i);
    return static_cast<std::int32_t>(u);
}

}  // namespace

bool ReadPlayerCfg(const std::wstring& path, std::int32_t& playMode, std::int32_t& savedIndex) {
    const auto native = platform::toNativePath(path);
    if (!native) return false;
    std::ifstream in(*native, std::ios::binary);
    if (!in) return false;
    unsigned char bytes[kPlayerCfgBytes];
    // The buffer is filled with the current values first, so any bytes a short file lacks keep
    // them. A 5-byte file replaces the play mode and only the lowest byte of the saved index.
    putLE32(bytes, playMode);
    putLE32(bytes + 4, savedIndex);
    in.read(reinterpret_cast<char*>(bytes), sizeof bytes);
    playMode = getLE32(bytes);
    savedIndex = getLE32(bytes + 4);
    return true;
}

bool WritePlayerCfg(const std::wstring& path, std::int32_t playMode, std::int32_t savedIndex) {
    const auto native = platform::toNativePath(path);
    if (!native) return false;
    unsigned char bytes[kPlayerCfgBytes];
    putLE32(bytes, playMode);
    putLE32(bytes + 4, savedIndex);
    return platform::writeFileAtomic(
        *native, std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}
