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
#include <QTextTable>
#include <QUrl>
#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>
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
// Blank device pixels at the top and foot of the document.
constexpr qreal kPageBand = 6;
// How far inside a page's cut its drawing stops, in device pixels (a tenth of a point).
constexpr qreal kCutMargin = 0.4;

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

// The text of every block of the document as Qt read it from the source (each paragraph,
// heading, list item and table cell), one a line, for the check that reads the PDF back.
bool writeBlockTexts(const QTextDocument& doc, const fs::path& path) {
    QFile out(native(path));
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        std::fprintf(stderr, "manual: cannot write %s\n", path.c_str());
        return false;
    }
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
        QString text = block.text();
        // Pictures stand in the text as object marks; line breaks within a block as separators.
        text.remove(QChar::ObjectReplacementCharacter);
        text.replace(QChar::LineSeparator, u' ');
        text = text.simplified();
        if (!text.isEmpty()) out.write(text.toUtf8() + '\n');
    }
    return out.error() == QFileDevice::NoError;
}

// A stretch of the laid-out document that a page edge does not cut: a block (paragraph, heading,
// list item, picture) or a whole table row with the lines of all its cells. Qt draws a block that
// a page edge cuts on both pages, the line above the edge included (clipped from sight, not from
// the text layer), so pages end between blocks; a block taller than a page is cut between lines.
struct Atom {
    qreal top;
    qreal bottom;
    // A heading or a table's first row: it stays on the page of what follows it.
    bool keepWithNext;
};

struct Layout {
    std::vector<Atom> atoms;
    // The top of every line, for blocks taller than a page.
    std::vector<qreal> lineTops;
};

// The lines of a block in document coordinates: its bounding rectangle is the layout's, moved to
// where the layout stands in the document.
std::vector<std::pair<qreal, qreal>> linesOf(QAbstractTextDocumentLayout* layout,
                                             const QTextBlock& block) {
    std::vector<std::pair<qreal, qreal>> result;
    const QTextLayout* lines = block.layout();
    if (!lines) return result;
    const qreal origin = layout->blockBoundingRect(block).top() - lines->boundingRect().top();
    for (int i = 0; i < lines->lineCount(); ++i) {
        const QTextLine line = lines->lineAt(i);
        result.emplace_back(origin + line.y(), origin + line.y() + line.height());
    }
    return result;
}

Layout layoutOf(QTextDocument& doc) {
    QAbstractTextDocumentLayout* layout = doc.documentLayout();
    Layout result;
    // Each table row becomes one atom over the lines of all its cells and the cells' padding.
    std::map<std::pair<QTextTable*, int>, Atom> rows;
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
        const auto lines = linesOf(layout, block);
        if (lines.empty()) continue;
        for (const auto& line : lines) result.lineTops.push_back(line.first);
        QTextTable* table = QTextCursor(block).currentTable();
        if (!table) {
            result.atoms.push_back({lines.front().first, lines.back().second,
                                    block.blockFormat().headingLevel() > 0});
            continue;
        }
        const int row = table->cellAt(block.position()).row();
        const QTextTableFormat format = table->format();
        const qreal pad = format.cellPadding() + format.border() + format.cellSpacing();
        const Atom cell{lines.front().first - pad, lines.back().second + pad, row == 0};
        auto [it, added] = rows.try_emplace({table, row}, cell);
        it->second.top = std::min(it->second.top, cell.top);
        it->second.bottom = std::max(it->second.bottom, cell.bottom);
    }
    for (const auto& [key, atom] : rows) result.atoms.push_back(atom);
    std::sort(result.atoms.begin(), result.atoms.end(),
              [](const Atom& a, const Atom& b) { return a.top < b.top; });
    std::sort(result.lineTops.begin(), result.lineTops.end());
    return result;
}

// Where each page ends, in document coordinates: as low on the page as possible between atoms,
// and never right after a heading; within an atom taller than the page, between its lines.
std::vector<qreal> pageEnds(const Layout& layout, qreal pageHeight, qreal documentEnd) {
    const std::vector<Atom>& atoms = layout.atoms;
    const auto inside = [&atoms](qreal y) {
        return std::any_of(atoms.begin(), atoms.end(),
                           [y](const Atom& a) { return a.top < y && y < a.bottom; });
    };
    std::vector<qreal> ends;
    qreal start = 0;
    while (documentEnd - start > pageHeight) {
        const qreal limit = start + pageHeight;
        qreal end = start;
        std::size_t next = atoms.size();
        for (std::size_t i = 0; i < atoms.size(); ++i) {
            const qreal y = atoms[i].top;
            if (y <= start || y > limit || inside(y)) continue;
            end = y;
            next = i;
        }
        // The headings (and first rows) right above the cut go to the next page with it, unless
        // that would leave this page empty.
        while (next != atoms.size() && next > 0 && atoms[next - 1].keepWithNext &&
               atoms[next - 1].top > start && !inside(atoms[next - 1].top)) {
            --next;
            end = atoms[next].top;
        }
        if (end <= start) {
            end = limit;
            for (qreal y : layout.lineTops) {
                if (y > start && y <= limit) end = y;
            }
        }
        ends.push_back(end);
        start = end;
    }
    ends.push_back(documentEnd);
    return ends;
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
    if (!setup.texts.empty() && !writeBlockTexts(doc, setup.texts)) return false;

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
        // come out as on screen, and paged by hand: no line or table row is cut by a page edge,
        // and a heading stays with what follows it.
        const QRectF paper = writer.pageLayout().paintRectPixels(writer.resolution());
        const qreal footer = kFooterPt * writer.resolution() / 72.0;
        doc.documentLayout()->setPaintDevice(&writer);
        doc.setDocumentMargin(kPageBand);
        // One long page: the pages are cut from it below, between blocks and table rows.
        doc.setPageSize(QSizeF(paper.width(), -1));
        const qreal pageHeight = paper.height() - footer;
        const std::vector<qreal> ends =
            pageEnds(layoutOf(doc), pageHeight, doc.documentLayout()->documentSize().height());

        QPainter painter(&writer);
        const QFont number = doc.defaultFont();
        qreal top = 0;
        for (std::size_t page = 0; page < ends.size(); ++page) {
            if (page > 0) writer.newPage();
            painter.save();
            painter.translate(0, -top);
            // A hair inside the cut on both sides: a block that starts or ends on the cut is drawn
            // on its own page only, so its text is not in the next page's text layer as well.
            doc.drawContents(&painter, QRectF(0, top + kCutMargin, paper.width(),
                                              ends[page] - top - 2 * kCutMargin));
            painter.restore();
            painter.setFont(number);
            painter.drawText(QRectF(0, pageHeight, paper.width(), footer),
                             Qt::AlignRight | Qt::AlignBottom, QString::number(page + 1));
            top = ends[page];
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
