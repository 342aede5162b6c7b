#pragma once

// The rich HTML editor panel of one template section (Heading, Body or Footer): a
// formatting toolbar above two views of the same section, the design view (a
// LinkMarkerTextEdit) and the source view (its HTML as text). The panel keeps the source
// view equal to the cleaned HTML of the design view while the user works in Design mode,
// and gives its owner the section's HTML in the cleaned form that is stored.
//
// How the template wizard uses a panel:
//   - build it with a parent inside the wizard (its texts are looked up through the
//     parent walk, so the wizard's td must be reachable at construction), put
//     `panel` on the tab; `editor()` is the design view (variable picker, focus);
//   - show a section: `load_section_html(html)` (badges off, design view filled, source
//     view := cleaned HTML, caret to the start, badges and toolbar sync requested);
//   - read a variant: `RichEditorPanel::_sync_all_rich_editors_from_source(wizard)` once,
//     then `_rich_editor_current_html()` of each panel;
//   - listen to `preview_requested()` to restart the preview timer;
//   - `_clean_editor_html` to test a section for content, `_collect_template_image_paths`
//     for image_paths_json, `_template_images_base_url` for the preview's base URL.
//
// Every dialog (link, image, colour, warnings) runs through dialog_service().

#include "envelorix/editors/rich_text/link_marker_text_edit.h"
#include "envelorix/editors/rich_text/rich_editor_html.h"
#include "envelorix/editors/rich_text/rich_editor_toolbar.h"

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QString>
#include <QStringList>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QUrl>
#include <QWidget>
#include <optional>

class QComboBox;
class QPlainTextEdit;
class QSpinBox;
class QStackedWidget;
class QToolButton;

namespace envelorix {

class RichEditorPanel : public QWidget {
    Q_OBJECT
public:
    static const QStringList SAFE_EMAIL_FONTS;
    static const QString DEFAULT_EMAIL_FONT;
    static constexpr int DEFAULT_EMAIL_FONT_SIZE = 12;
    static const QColor TOOLBAR_ICON_COLOR;
    static const QColor TOOLBAR_HOVER_BACKGROUND;
    static const QColor TOOLBAR_HOVER_BORDER;
    static const QColor TOOLBAR_CHECKED_BACKGROUND;
    static const QColor TOOLBAR_CHECKED_BORDER;
    static const QString MODE_DESIGN;  // "design"
    static const QString MODE_HTML;    // "html"

    // Format at the probe position, as the toolbar shows it.
    struct FormatSnapshot {
        QString font_family;
        double font_size = 0;
        int font_weight = 400;
        bool italic = false;
        bool underline = false;
        Qt::Alignment alignment;
        QColor text_color;
        QColor fill_color;  // transparent when the text has no background brush
    };

    // Result of the link URL rules: `url` is empty when the entry was blank or refused;
    // `message` is empty unless refused.
    struct LinkUrlResult {
        QString url;
        QString message;
    };

    explicit RichEditorPanel(QWidget *parent = nullptr);

    LinkMarkerTextEdit *editor() const { return _editor; }
    // The panel that owns a design view, or nullptr.
    static RichEditorPanel *panel_for_editor(const QTextEdit *editor);

    // --- Sections ------------------------------------------------------------------------
    void load_section_html(const QString &html);
    QString _rich_editor_current_html() const;
    void _set_rich_editor_source_html(const QString &html);
    void _sync_rich_editor_to_source();
    void _sync_rich_editor_from_source();
    // Pushes the source view into the design view of every panel under `root` in HTML mode.
    static void _sync_all_rich_editors_from_source(const QWidget *root);
    QString mode() const;
    void _set_rich_editor_mode(const QString &mode);
    void _reset_rich_editor_cursor();


    // --- Toolbar -------------------------------------------------------------------------
    void _request_toolbar_sync();
    void _sync_toolbar_from_editor();
    FormatSnapshot _editor_format_snapshot();
    QTextCursor _selection_probe_cursor() const;
    void _apply_selected_font();
    void _toggle_weight(int weight = QFont::Bold);
    void _toggle_italic();
    void _toggle_underline();
    void _apply_font_size(int points);
    void _merge_char_format(const QTextCharFormat &format);
    void _choose_text_color();
    void _choose_fill_color();
    void _set_alignment(Qt::Alignment alignment);

    // --- Links and images ----------------------------------------------------------------
    LinkUrlResult _normalize_link_url(const QString &entered) const;
    QString _current_link_href() const;
    void _edit_link_at_range(int start, int end);
    void _edit_image_at_range(int start, int end);
    void _remove_link_from_selection();
    void _reset_post_link_typing_state(std::optional<int> end = std::nullopt);
    std::optional<QTextCursor> _find_selected_image_cursor() const;
    void _insert_link();
    void _insert_image();

    QString td(const QString &key, const QString &fallback) const;

    // --- Controls (the panel's state) ------------------------------------------------------
    QComboBox *font_combo = nullptr;
    QSpinBox *size_spin = nullptr;
    QToolButton *undo_button = nullptr;
    QToolButton *redo_button = nullptr;
    QToolButton *bold_button = nullptr;
    QToolButton *italic_button = nullptr;
    QToolButton *underline_button = nullptr;
    QToolButton *text_color_button = nullptr;
    QToolButton *fill_color_button = nullptr;
    QToolButton *align_left_button = nullptr;
    QToolButton *align_center_button = nullptr;
    QToolButton *align_right_button = nullptr;
    QToolButton *insert_link_button = nullptr;
    QToolButton *insert_image_button = nullptr;
    QComboBox *mode_combo = nullptr;
    QStackedWidget *stack = nullptr;
    QPlainTextEdit *source = nullptr;

protected:
    // Ctrl+B, Ctrl+I and Ctrl+U in the design view act as the toolbar's buttons.
    bool eventFilter(QObject *watched, QEvent *event) override;

Q_SIGNALS:
    // The section changed (either view, a link or an image): restart the preview timer.
    void preview_requested();

private:
    void _configure_rich_editor();
    void _build_panel();
    QToolButton *_tool_button(const QString &tooltip, const QIcon &icon, const QString &text, bool checkable);
    void _on_rich_editor_text_changed();
    void _on_rich_editor_source_changed();
    void _after_edit();

    LinkMarkerTextEdit *_editor = nullptr;
};

}  // namespace envelorix
