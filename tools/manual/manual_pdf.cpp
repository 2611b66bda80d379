#include "tools/manual/manual_pdf.h"

#include <QAbstractTextDocumentLayout>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QImage>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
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
constexpr qreal kMarginMm = 20;
// Room under the text of each page for its number, in points.
constexpr qreal kFooterPt = 24;
// Blank device pixels at the top and foot of each page of text.
constexpr qreal kPageBand = 6;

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

// Where a block's first line stands in the document: a block whose first line does not fit on a
// page keeps its own top on that page, while the line itself moves to the next.
qreal firstLineTop(QAbstractTextDocumentLayout* layout, const QTextBlock& block) {
    const qreal top = layout->blockBoundingRect(block).top();
    const QTextLayout* lines = block.layout();
    return lines && lines->lineCount() > 0 ? top + lines->lineAt(0).y() : top;
}

// A heading never ends a page: when the block after it starts on the next page, the heading goes
// there too. Done in document order, so each move is seen by the headings after it.
void keepHeadingsWithNext(QTextDocument& doc) {
    QAbstractTextDocumentLayout* layout = doc.documentLayout();
    const qreal pageHeight = doc.pageSize().height();
    const auto pageOf = [pageHeight](qreal y) { return static_cast<int>(y / pageHeight); };
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
        if (block.blockFormat().headingLevel() == 0 || !block.next().isValid()) continue;
        if (pageOf(firstLineTop(layout, block)) == pageOf(firstLineTop(layout, block.next()))) {
            continue;
        }
        QTextBlockFormat format = block.blockFormat();
        format.setPageBreakPolicy(QTextFormat::PageBreak_AlwaysBefore);
        QTextCursor(block).setBlockFormat(format);
    }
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
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                         QMarginsF(kMarginMm, kMarginMm, kMarginMm, kMarginMm),
                                         QPageLayout::Millimeter));
        writer.setTitle(doc.metaInformation(QTextDocument::DocumentTitle));
        writer.setCreator(QStringLiteral("VELMO"));

        // The text is laid out for the writer itself, so point sizes and the pictures' inches
        // come out as on screen, and paged by hand to keep headings with what follows them.
        const QRectF paper = writer.pageLayout().paintRectPixels(writer.resolution());
        const qreal footer = kFooterPt * writer.resolution() / 72.0;
        doc.documentLayout()->setPaintDevice(&writer);
        // A thin band at the top and foot of every page, so that no edge of the next page's
        // first picture or table reaches into this page's clip.
        doc.setDocumentMargin(kPageBand);
        doc.setPageSize(QSizeF(paper.width(), paper.height() - footer));
        keepHeadingsWithNext(doc);

        QPainter painter(&writer);
        const QFont number = doc.defaultFont();
        const qreal pageHeight = doc.pageSize().height();
        for (int page = 0; page < doc.pageCount(); ++page) {
            if (page > 0) writer.newPage();
            painter.save();
            painter.translate(0, -page * pageHeight);
            doc.drawContents(&painter, QRectF(0, page * pageHeight, paper.width(), pageHeight));
            painter.restore();
            painter.setFont(number);
            painter.drawText(QRectF(0, pageHeight, paper.width(), footer),
                             Qt::AlignRight | Qt::AlignBottom, QString::number(page + 1));
        }
        if (!painter.end()) {
            std::fprintf(stderr, "manual: cannot write %s\n", setup.output.c_str());
            return false;
        }
    }
    if (!fs::is_regular_file(setup.output, ec) || fs::file_size(setup.output, ec) == 0) {
        std::fprintf(stderr, "manual: %s was not written\n", setup.output.c_str());
        return false;
    }
    return true;
}

}  // namespace manual
