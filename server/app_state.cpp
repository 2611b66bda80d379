/*
 * Keeps the current recording disk root as a wide string and its OEM-narrow form, both converted
 * outside the lock and copied under one mutex so readers never see a half-written root.
 */
#include "server/app_state.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

#include "common/text.h"

CTesslyApp theApp;

void CTesslyApp::SetCurDisk(const std::wstring& root) {
    wchar_t wide[kDiskRootChars] = {};
    char narrow[kDiskRootChars] = {};
    // At most seven characters are kept, so the zeroed buffers always end in a terminator; "D:\"
    // needs three.
    const std::size_t n = std::min(root.size(), kDiskRootChars - 1);
    std::wmemcpy(wide, root.data(), n);
    WideToOemBuf(std::wstring_view(wide, n), narrow, sizeof(narrow));
    std::lock_guard lock(m_csCurDisk);
    std::wmemcpy(m_szCurDisk, wide, kDiskRootChars);
    std::memcpy(m_szCurDiskA, narrow, kDiskRootChars);
}

std::wstring CTesslyApp::GetCurDisk() const {
    std::lock_guard lock(m_csCurDisk);
    return m_szCurDisk;
}

std::string CTesslyApp::GetCurDiskA() const {
    std::lock_guard lock(m_csCurDisk);
    return m_szCurDiskA;
}
