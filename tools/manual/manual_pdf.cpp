#include "tools/manual/manual_pdf.h"

#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QImage>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QRegularExpression>
#include <QTextDocument>
#include <QUrl>
#include <cstdio>
#include <system_error>

namespace manual {
namespace {

namespace fs = std::filesystem;

constexpr qreal kBodyPointSize = 10;
// 300 dpi keeps the window pictures sharp on paper; the text is vector whatever the value.
constexpr int kPdfResolution = 300;
// The widest a picture is shown, in the document's pixels (1/96 inch): the text width of the
// page less a little air. A wider window is drawn smaller with all its pixels.
constexpr qreal kMaxPictureWidth = 580;

QString native(const fs::path& p) { return QString::fromStdString(p.string()); }

// Every relative image of the source goes into the document's resources before the text is laid
// out: QTextDocument would otherwise look for it relative to the working folder of the build and
// print an empty box without a word.
bool loadImages(QTextDocument& doc, const QString& html, const PdfSetup& setup) {
    static const QRegularExpression imgSrc(QStringLiteral("<img[^>]*\\ssrc=\"([^\"]+)\""),
                                           QRegularExpression::CaseInsensitiveOption);
    for (auto it = imgSrc.globalMatch(html); it.hasNext();) {
        const QString name = it.next().captured(1);
        QImage image;
        for (const fs::path& dir : setup.imageDirs) {
            const fs::path candidate = dir / name.toStdString();
            std::error_code ec;
            if (fs::is_regular_file(candidate, ec) && image.load(native(candidate))) break;
        }
        if (image.isNull()) {
            std::fprintf(stderr, "manual: %s: image %s not found or unreadable\n",
                         setup.source.c_str(), qPrintable(name));
            return false;
        }
        if (image.width() > kMaxPictureWidth)
            image.setDevicePixelRatio(image.width() / kMaxPictureWidth);
        doc.addResource(QTextDocument::ImageResource, QUrl(name), image);
    }
    return true;
}

}  // namespace

bool RenderManual(const PdfSetup& setup) {
    if (!QFontDatabase::families().contains(setup.fontFamily)) {
        std::fprintf(stderr, "manual: font \"%s\" is not installed\n",
                     qPrintable(setup.fontFamily));
        return false;
    }
    QFile file(native(setup.source));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "manual: cannot read %s\n", setup.source.c_str());
        return false;
    }
    const QString html = QString::fromUtf8(file.readAll());

    QTextDocument doc;
    // The look shared by the three manuals, beside the sources.
    QFile style(native(setup.source.parent_path() / "manual.css"));
    if (style.open(QIODevice::ReadOnly))
        doc.setDefaultStyleSheet(QString::fromUtf8(style.readAll()));
    QFont body(setup.fontFamily);
    body.setPointSizeF(kBodyPointSize);
    doc.setDefaultFont(body);
    if (!loadImages(doc, html, setup)) return false;
    doc.setHtml(html);

    std::error_code ec;
    fs::remove(setup.output, ec);
    {
        QPdfWriter writer(native(setup.output));
        writer.setResolution(kPdfResolution);
        // No margins of the writer's own: print() then lays the text out with its 2 cm margins
        // and numbers the pages.
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                         QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter));
        writer.setTitle(doc.metaInformation(QTextDocument::DocumentTitle));
        writer.setCreator(QStringLiteral("VELMO"));
        doc.print(&writer);
    }
    if (!fs::is_regular_file(setup.output, ec) || fs::file_size(setup.output, ec) == 0) {
        std::fprintf(stderr, "manual: %s was not written\n", setup.output.c_str());
        return false;
    }
    return true;
}

}  // namespace manual
