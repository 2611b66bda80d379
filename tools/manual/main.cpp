// make_manual: builds one user manual of the server. It takes pictures of the server's windows in
// the manual's language, then renders the manual's HTML source with them to an A4 PDF. Run at
// build time; never installed.
//
//   make_manual --language Chinese --font "WenQuanYi Micro Hei" --packs DIR --database FILE
//               --work DIR --source HTML --output PDF
#include <QApplication>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "common/text.h"
#include "tools/manual/manual_pdf.h"
#include "tools/manual/window_shots.h"

namespace {

constexpr const char* kOptions[] = {"--language", "--font",   "--packs", "--database",
                                    "--work",     "--source", "--output"};

int usage() {
    std::fprintf(stderr,
                 "usage: make_manual --language NAME --font FAMILY --packs DIR --database FILE\n"
                 "                   --work DIR --source HTML --output PDF\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> args;
    for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
    for (const char* option : kOptions) {
        if (args[option].empty()) return usage();
    }
    // The offscreen platform draws real glyphs from the installed fonts; the minimal one draws
    // every glyph as a box and still succeeds, so it is never left to the environment.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);

    namespace fs = std::filesystem;
    const fs::path work = args["--work"];
    const manual::ShotSetup shots{Utf8ToWide(args["--language"]).value_or(L""), args["--packs"],
                                  args["--database"], work, work / "pictures"};
    if (!manual::TakeWindowShots(shots)) return 1;

    const fs::path source = args["--source"];
    const manual::PdfSetup pdf{source,
                               args["--output"],
                               QString::fromStdString(args["--font"]),
                               {shots.outDir, source.parent_path()},
                               work / "texts.txt"};
    return manual::RenderManual(pdf) ? 0 : 1;
}
