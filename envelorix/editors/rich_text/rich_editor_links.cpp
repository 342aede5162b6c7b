// Link and image editing in the design view.

#include "envelorix/editors/rich_text/rich_editor_html.h"
#include "envelorix/editors/rich_text/rich_editor_panel.h"
#include "envelorix/editors/rich_text/template_image_dialog.h"

#include "envelorix/core/errors.h"
#include "envelorix/widgets/dialog_service.h"

#include <QDir>
#include <QInputDialog>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextDocumentFragment>
#include <QTextImageFormat>
#include <cmath>

namespace envelorix {

namespace {

// One colour for both the link text and its underline.
const QColor kLinkColor(QStringLiteral("#1a73e8"));

// Runs a one-line text question through the dialog service; nothing when cancelled.
std::optional<QString> ask_text(QWidget *parent, const QString &title, const QString &label, const QString &preset) {
    QInputDialog dialog(parent);
    dialog.setInputMode(QInputDialog::TextInput);
    dialog.setWindowTitle(title);
    dialog.setLabelText(label);
    dialog.setTextValue(preset);
    if (dialog_service().exec(dialog) != QDialog::Accepted) return std::nullopt;
    return dialog.textValue();
}

// The width stored in the first image format within the cursor's selection.
int selected_image_format_width(const QTextCursor &cursor) {
    const QTextDocument *document = cursor.document();
    // Walks blocks from the one holding the selection start until a block begins at or past the
    // selection end.
    for (QTextBlock block = document->findBlock(cursor.selectionStart()); block.isValid(); block = block.next()) {
        if (block.position() >= cursor.selectionEnd()) break;
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            // Fragments wholly outside the selection are skipped; one that only overlaps it still
            // counts.
            if (!fragment.isValid() || fragment.position() + fragment.length() <= cursor.selectionStart() ||
                fragment.position() >= cursor.selectionEnd())
                continue;
            const QTextCharFormat format = fragment.charFormat();
            // A width of 0 means none is set. The width is rounded, so 119.6 gives 120.
            if (format.isImageFormat() && format.toImageFormat().width() > 0)
                return int(std::nearbyint(format.toImageFormat().width()));
        }
    }
    return 0;
}

}  // namespace

QTextCharFormat _link_format(const QString &href) {
    QTextCharFormat format;
    format.setAnchor(true);
    format.setAnchorHref(href);
    format.setUnderlineStyle(QTextCharFormat::SingleUnderline);
    format.setForeground(kLinkColor);
    format.setUnderlineColor(kLinkColor);
    return format;
}

QTextCharFormat _image_link_format(const QString &href) {
    QTextCharFormat format;
    format.setAnchor(true);
    // No colour or underline is set, so a linked image is not tinted or underlined the way text
    // links are.
    format.setAnchorHref(href);
    format.setFontUnderline(false);
    return format;
}

QString _selection_html(const QTextCursor &cursor) {
    if (!cursor.hasSelection()) return QString();
    return cursor.selection().toHtml();
}

QString RichEditorPanel::_current_link_href() const {
    const QTextCharFormat format = _editor->currentCharFormat();
    // The caret's anchor comes first. Otherwise the first href in the selection's exported HTML is
    // used, so a selection that covers a link presets its URL.
    if (format.isAnchor()) return format.anchorHref().trimmed();
    return first_attribute_value(_selection_html(_editor->textCursor()), QStringLiteral("href")).trimmed();
}

void RichEditorPanel::_edit_link_at_range(int start, int end) {
    QTextCursor cursor(_editor->document());
    cursor.setPosition(start);
    cursor.setPosition(end, QTextCursor::KeepAnchor);
    // Selecting the range first lets the normal toolbar flow treat it as the current selection.
    _editor->setTextCursor(cursor);
    _insert_link();
}

void RichEditorPanel::_edit_image_at_range(int start, int end) {
    QTextCursor cursor(_editor->document());
    cursor.setPosition(start);
    cursor.setPosition(end, QTextCursor::KeepAnchor);
    _editor->setTextCursor(cursor);
    _insert_image();
}

// Clears the anchor, href and underline at end (or at the caret) and makes that the typing format.
// This way, text typed right after a link does not join it.
void RichEditorPanel::_reset_post_link_typing_state(std::optional<int> end) {
    QTextCursor cursor = _editor->textCursor();
    cursor.setPosition(end.value_or(cursor.position()));
    QTextCharFormat format = cursor.charFormat();
    format.setAnchor(false);
    format.setAnchorHref(QString());
    format.setFontUnderline(false);
    cursor.setCharFormat(format);
    _editor->setTextCursor(cursor);
    _editor->setCurrentCharFormat(format);
}

void RichEditorPanel::_remove_link_from_selection() {
    QTextCursor cursor = _editor->textCursor();
    if (!cursor.hasSelection()) {
        // With no selection, the word at the caret is unlinked. In white space no word is
        // selected, so nothing changes.
        cursor.select(QTextCursor::WordUnderCursor);
        _editor->setTextCursor(cursor);
    }
    if (!cursor.hasSelection()) return;
    QTextCharFormat format;
    format.setAnchor(false);
    format.setAnchorHref(QString());
    format.setFontUnderline(false);
    cursor.mergeCharFormat(format);
    _reset_post_link_typing_state(cursor.selectionEnd());
}

std::optional<QTextCursor> RichEditorPanel::_find_selected_image_cursor() const {
    const QTextCursor cursor = _editor->textCursor();
    // A selection counts only when its exported HTML holds an img tag.
    if (cursor.hasSelection()) {
        if (html_has_img_tag(_selection_html(cursor))) return cursor;
        return std::nullopt;
    }
    // Without a selection, the caret's format must be an image; the character after the caret is
    // then selected and checked.
    if (!_editor->currentCharFormat().isImageFormat()) return std::nullopt;
    QTextCursor next = cursor;
    next.movePosition(QTextCursor::NextCharacter, QTextCursor::KeepAnchor);
    if (html_has_img_tag(_selection_html(next))) return next;
    return std::nullopt;
}

void RichEditorPanel::_insert_link() {
    const std::optional<QTextCursor> image = _find_selected_image_cursor();
    if (image) _editor->setTextCursor(*image);
    const QString title = td(QStringLiteral("mail_template.insert_link"), QStringLiteral("Insert link"));
    QString preset = _current_link_href();
    QString url;
    // Keeps asking, with the refused text preset, until a link is valid, the dialog is cancelled
    // or the field is left empty.
    for (;;) {
        const std::optional<QString> entered = ask_text(
            this, title, td(QStringLiteral("mail_template.url_or_remove"), QStringLiteral("URL (leave empty to remove)")),
            preset);
        if (!entered) return;
        if (entered->trimmed().isEmpty()) {
            // A blank entry unlinks and returns without _after_edit, only requesting a preview.
            _remove_link_from_selection();
            Q_EMIT preview_requested();
            return;
        }
        const LinkUrlResult result = _normalize_link_url(*entered);
        if (result.message.isEmpty() && !result.url.isEmpty()) {
            url = result.url;
            break;
        }
        dialog_service().message(this, QMessageBox::Warning, title, result.message);
        preset = *entered;
    }

    QTextCursor cursor = _editor->textCursor();
    if (cursor.hasSelection()) {
        // A selected image gets the image-link format, so it is not coloured or underlined.
        cursor.mergeCharFormat(image ? _image_link_format(url) : _link_format(url));
        _editor->setTextCursor(cursor);
        _reset_post_link_typing_state(cursor.selectionEnd());
    } else {
        const std::optional<QString> text =
            ask_text(this, title, td(QStringLiteral("mail_template.link_text"), QStringLiteral("Link text")), url);
        if (!text) return;
        // Blank link text shows the URL itself.
        const QString shown = text->trimmed().isEmpty() ? url : text->trimmed();
        const int start = cursor.position();
        cursor.insertText(shown);
        // Selects the text just inserted so the link format covers exactly it.
        cursor.setPosition(start);
        cursor.setPosition(start + int(shown.size()), QTextCursor::KeepAnchor);
        cursor.mergeCharFormat(_link_format(url));
        _editor->setTextCursor(cursor);
        _reset_post_link_typing_state(cursor.selectionEnd());
    }
    _after_edit();
}

void RichEditorPanel::_insert_image() {
    const std::optional<QTextCursor> image = _find_selected_image_cursor();
    if (image) _editor->setTextCursor(*image);
    QTextCursor cursor = _editor->textCursor();
    const QString link = _current_link_href();
    const QString html = _selection_html(cursor);
    const QString preset_src = first_attribute_value(html, QStringLiteral("src"));
    // An edited image keeps the width it has, however the export wrote it.
    int width = int(std::nearbyint(exported_image_width(html)));
    // If the export gave no width, the image format in the selection is tried, then the caret's
    // image format.
    if (width <= 0 && cursor.hasSelection()) width = selected_image_format_width(cursor);
    if (width <= 0 && _editor->currentCharFormat().isImageFormat() &&
        _editor->currentCharFormat().toImageFormat().width() > 0)
        width = int(std::nearbyint(_editor->currentCharFormat().toImageFormat().width()));
    TemplateImageDialog dialog(this, preset_src, width > 0 ? std::optional<int>(width) : std::nullopt);
    if (dialog_service().exec(dialog) != QDialog::Accepted) return;
    QString src = local_image_source(dialog.selected_image_src());
    // An absolute path is copied into the template images folder and replaced by its relative src.
    // Relative sources and URLs are used as given.
    if (QDir::isAbsolutePath(src)) {
        try {
            src = _stored_template_image_src(src);
        } catch (const std::exception &error) {
            dialog_service().message(this, QMessageBox::Warning,
                                     td(QStringLiteral("template.insert_image"), QStringLiteral("Insert image")),
                                     error_text(error));
            // A failed copy warns and leaves the document unchanged.
            return;
        }
    }

    QTextImageFormat format;
    format.setName(src);
    format.setWidth(dialog.selected_width());
    cursor = _editor->textCursor();
    // Removing the old image and inserting the new one form a single undo step.
    cursor.beginEditBlock();
    if (cursor.hasSelection()) cursor.removeSelectedText();
    cursor.insertImage(format);
    cursor.endEditBlock();
    _editor->setTextCursor(cursor);
    // Only a replaced image that had a link gets it back. The new image is the character just
    // before the cursor.
    if (image && !link.isEmpty()) {
        QTextCursor inserted = _editor->textCursor();
        inserted.setPosition(cursor.position() - 1);
        inserted.setPosition(cursor.position(), QTextCursor::KeepAnchor);
        inserted.mergeCharFormat(_image_link_format(link));
        _editor->setTextCursor(inserted);
        _reset_post_link_typing_state(inserted.selectionEnd());
    }
    _after_edit();
}

}  // namespace envelorix
