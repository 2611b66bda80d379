// The player's main window started in a suite laid out in a temporary folder: the program folder
// Lumbrel/ with the shipped skin and packs as working folder, and the suite's drives beside it.
// The Qt application is made by the test program (offscreen, or X11 under Xvfb).
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QTest>
#include <QTreeWidget>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/paths/paths.h"
#include "platform/prompt/prompt.h"
#include "player/core/language_pack.h"
#include "player/tests/test_files.h"
#include "player/ui/main_frame_wnd.h"
#include "player/ui/skin_builder.h"
#include "tools/testsupport/temp_dir.h"
#include "tools/testsupport/wait.h"

namespace lumbrel::test {

// The window plays through libvlc: its steps wait for a whole engine.
inline constexpr auto kEventually = testsupport::kProgramLimit;

// Waits until the condition holds, running the event loop between looks (QTest::qWait also
// deletes what deleteLater left); false after a generous deadline.
template <typename Condition>
bool eventually(Condition condition) {
    return testsupport::eventually(
        [&] {
            if (condition()) return true;
            QApplication::processEvents(QEventLoop::AllEvents, 20);
            QTest::qWait(10);
            return false;
        },
        kEventually);
}

// An AVI clip of the ffmpeg test picture.
inline void makeClip(const std::filesystem::path& file, int seconds) {
    std::filesystem::create_directories(file.parent_path());
    const std::string command =
        std::string(FFMPEG) +
        " -nostdin -loglevel error -y -f lavfi -i testsrc=duration=" + std::to_string(seconds) +
        ":size=160x120:rate=10 -c:v mjpeg '" + file.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

class PlayerWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        program_ = suite_.path() / "Lumbrel";
        fs::create_directories(program_);
        fs::copy(fs::path(VELMO_PLAYER_DATA_DIR) / "skin", program_ / "skin",
                 fs::copy_options::recursive);
        fs::copy(fs::path(VELMO_PLAYER_DATA_DIR) / "config", program_ / "config",
                 fs::copy_options::recursive);
        writeBytes(suite_.path() / "config/drives.ini", "[Drives]\nD=disks/D\nE=disks/E\n");
        writeBytes(suite_.path() / "disks/D/.drive", "");
        writeBytes(suite_.path() / "disks/E/.drive", "");
        platform::setSuiteDir(suite_.path());
        oldDir_ = fs::current_path();
        fs::current_path(program_);
        platform::setPrompt(prompt_);
        CLanguagePack::GetInstance()->Load(L"English", programDir().toStdWString());
    }
    void TearDown() override {
        window_.reset();
        CLanguagePack::Release();
        platform::setPrompt(nullptr);
        std::filesystem::current_path(oldDir_);
        platform::setSuiteDir({});
    }

    QString programDir() const { return QString::fromStdString(program_.string() + "/"); }

    CMainFrameWnd& open(std::vector<std::string> vlcOptions = {"--aout=dummy", "--vout=dummy",
                                                               "--quiet"}) {
        PlayerSettings settings{programDir(), std::move(vlcOptions),
                                [this](QWidget*) { return chooseNext(); }};
        window_ = std::make_unique<CMainFrameWnd>(settings);
        EXPECT_TRUE(window_->Create(QStringLiteral("Lumbrel")));
        window_->show();
        return *window_;
    }

    std::optional<QString> chooseNext() {
        if (choices_.empty()) return std::nullopt;
        QString next = choices_.front();
        choices_.erase(choices_.begin());
        return next;
    }
    void openFile(const std::filesystem::path& file) {
        choices_.push_back(QString::fromStdString(file.string()));
        click("btnOpenMini");
    }

    template <typename T = QWidget>
    T* control(const char* name) {
        return window_->FindControl<T>(name);
    }
    void click(const char* name) {
        auto* button = control<QAbstractButton>(name);
        ASSERT_NE(button, nullptr) << name;
        button->click();
    }
    QTreeWidgetItem* node(const char* name) {
        for (QTreeWidgetItemIterator it(window_->Tree()); *it; ++it) {
            if ((*it)->data(0, kNodeNameRole).toString() == QLatin1String(name)) return *it;
        }
        return nullptr;
    }

    testsupport::TempDir suite_;
    std::filesystem::path program_;
    std::filesystem::path oldDir_;
    std::shared_ptr<platform::ScriptedPrompt> prompt_ =
        std::make_shared<platform::ScriptedPrompt>();
    std::vector<QString> choices_;
    std::unique_ptr<CMainFrameWnd> window_;
};

}  // namespace lumbrel::test
