// Renders one manual from its HTML source to an A4 PDF with Qt's own text layout, so the manuals
// need nothing at build time beyond Qt and two fonts. The document is laid out as one long page
// and cut into pages between lines and table rows, never right after a heading.
#pragma once

#include <QString>
#include <QStringList>
#include <filesystem>
#include <vector>

namespace manual {

struct PdfSetup {
    std::filesystem::path source;  // the HTML source, UTF-8
    std::filesystem::path output;  // the PDF to write
    QString fontFamily;            // the body font, named explicitly (never a fallback)
    // Folders where the source's relative images are looked for, in order.
    std::vector<std::filesystem::path> imageDirs;
    // When given: the text of every paragraph, heading, list item and table cell of the source,
    // one a line, written here for the check that reads the PDF back.
    std::filesystem::path texts;
};

// False, with a line on standard error, when the font is not installed, an image of the source
// cannot be found or read, or the PDF cannot be written.
bool RenderManual(const PdfSetup& setup);

}  // namespace manual
