// The rich editor panel with formatted text, a link and an inline image, under the
// window's palette and under a dark one.

#include "envelorix/core/utils.h"
#include "envelorix/editors/rich_text/rich_editor_panel.h"
#include "tests/shell/screen_samples.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QTest>
#include <QVBoxLayout>
#include <cstdio>

using namespace envelorix;

namespace {

// Draws a 120 by 60 logo and writes it into the template images folder as shot-logo.png, replacing
// any earlier file of that name. It returns the relative path the sample HTML uses as the image
// source.
QString sample_image() {
    QImage image(120, 60, QImage::Format_ARGB32);
    image.fill(QColor(QStringLiteral("#0d6b65")));
    QPainter painter(&image);
    painter.setPen(Qt::white);
    QFont font(QStringLiteral("Arial"));
    font.setPixelSize(22);
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(image.rect(), Qt::AlignCenter, QStringLiteral("ACME"));
    painter.end();
    const QString name = QStringLiteral("shot-logo.png");
    image.save(QDir(template_images_dir()).filePath(name));
    return template_image_relative_path(name);
}

// Each call builds its own host and panel, so the three shots share no editor state. A null
// `palette` keeps whatever application palette is current.
void shoot(const QString &path, const QString &html, const QPalette *palette, bool html_mode) {
    // The application palette, as a dark desktop theme sets it: widgets with a style sheet
    // take their palette from the application, not from their parent.
    const QPalette previous = QApplication::palette();
    if (palette) QApplication::setPalette(*palette);
    QWidget host;
    host.setAutoFillBackground(true);
    auto *layout = new QVBoxLayout(&host);
    auto *panel = new RichEditorPanel(&host);
    layout->addWidget(panel);
    panel->load_section_html(html);
    if (html_mode) panel->mode_combo->setCurrentIndex(1);
    host.resize(900, 420);
    host.show();
    if (!QTest::qWaitForWindowExposed(&host)) std::fprintf(stderr, "the panel was not exposed\n");
    // The caret in the bold heading, so the toolbar shows its format.
    QTextCursor cursor = panel->editor()->textCursor();
    // Position 3 falls inside the text of the first paragraph, which is the bold 16 pt heading of
    // the sample HTML.
    cursor.setPosition(3);
    panel->editor()->setTextCursor(cursor);
    QTest::qWait(150);
    if (!host.grab().save(path)) std::fprintf(stderr, "could not write %s\n", qPrintable(path));
    else std::printf("%s\n", qPrintable(path));
    // The previous palette goes back only after the grab, so the picture is taken under the
    // palette that was passed in.
    QApplication::setPalette(previous);
}

}  // namespace

void save_rich_text_shots(const QString &out_dir, int &index) {
    const QString logo = sample_image();
    const QString html =
        QStringLiteral("<p><span style=\"font-size:16pt; font-weight:700; color:#0d6b65;\">Your order has shipped</span></p>"
                       "<p>Dear {FirstName|Customer},</p>"
                       "<p>thank you for your order. You can <i>follow the parcel</i> on "
                       "<a href=\"https://track.example.com\"><span style=\"color:#1a73e8; text-decoration: underline;\">our "
                       "tracking page</span></a>.</p>"
                       "<p align=\"center\"><a href=\"https://www.example.com\"><img src=\"%1\" width=\"120\" /></a></p>"
                       "<p><span style=\"background-color:#fff3b0;\">Questions?</span> Just reply to this mail.</p>")
            .arg(logo);
    // Each call takes the next index, so the three pictures get consecutive two-digit numbers.
    // With index 4 they are 04-rich-text-panel.png, 05-rich-text-panel-dark.png and
    // 06-rich-text-panel-html.png.
    const auto file = [&](const char *name) {
        return QDir(out_dir).filePath(QStringLiteral("%1-%2.png").arg(index++, 2, 10, QLatin1Char('0')).arg(QLatin1String(name)));
    };
    shoot(file("rich-text-panel"), html, nullptr, false);
    const QPalette dark = test::dark_desktop_palette();
    shoot(file("rich-text-panel-dark"), html, &dark, false);
    // The HTML-mode picture is taken only under the dark palette.
    shoot(file("rich-text-panel-html"), html, &dark, true);
}
