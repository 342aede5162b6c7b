#include "envelorix/editors/rich_text/rich_editor_panel.h"

#include "envelorix/lang/translation.h"

#include <QComboBox>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace envelorix {

const QStringList RichEditorPanel::SAFE_EMAIL_FONTS = {
    QStringLiteral("Arial"),   QStringLiteral("Helvetica"),       QStringLiteral("Verdana"),
    QStringLiteral("Tahoma"),  QStringLiteral("Trebuchet MS"),    QStringLiteral("Georgia"),
    QStringLiteral("Times New Roman"), QStringLiteral("Courier New")};
const QString RichEditorPanel::DEFAULT_EMAIL_FONT = QStringLiteral("Arial");
const QColor RichEditorPanel::TOOLBAR_ICON_COLOR = QColor(QStringLiteral("#d6efe9"));
const QColor RichEditorPanel::TOOLBAR_HOVER_BACKGROUND = QColor(QStringLiteral("#314744"));
const QColor RichEditorPanel::TOOLBAR_HOVER_BORDER = QColor(QStringLiteral("#587770"));
const QColor RichEditorPanel::TOOLBAR_CHECKED_BACKGROUND = QColor(QStringLiteral("#45635d"));
const QColor RichEditorPanel::TOOLBAR_CHECKED_BORDER = QColor(QStringLiteral("#8eb5ad"));
const QString RichEditorPanel::MODE_DESIGN = QStringLiteral("design");
const QString RichEditorPanel::MODE_HTML = QStringLiteral("html");

RichEditorPanel::RichEditorPanel(QWidget *parent) : QWidget(parent) {
    _editor = new LinkMarkerTextEdit(
        [this](LinkMarkerTextEdit *, int start, int end) { _edit_link_at_range(start, end); },
        [this](LinkMarkerTextEdit *, int start, int end) { _edit_image_at_range(start, end); }, this);
    source = new QPlainTextEdit(this);
    stack = new QStackedWidget(this);
    stack->addWidget(_editor);
    stack->addWidget(source);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(stack);
}

RichEditorPanel *RichEditorPanel::panel_for_editor(const QTextEdit *) { return nullptr; }
void RichEditorPanel::load_section_html(const QString &html) {
    _editor->setHtml(html);
    _set_rich_editor_source_html(html);
}
QString RichEditorPanel::_rich_editor_current_html() const { return _clean_editor_html(source->toPlainText()); }
void RichEditorPanel::_set_rich_editor_source_html(const QString &html) { source->setPlainText(html); }
void RichEditorPanel::_sync_rich_editor_to_source() {}
void RichEditorPanel::_sync_rich_editor_from_source() {}
void RichEditorPanel::_sync_all_rich_editors_from_source(const QWidget *) {}
QString RichEditorPanel::mode() const { return MODE_DESIGN; }
void RichEditorPanel::_set_rich_editor_mode(const QString &) {}
void RichEditorPanel::_reset_rich_editor_cursor() {}
QString RichEditorPanel::_clean_editor_html(const QString &html) { return html.trimmed(); }
QString RichEditorPanel::_prepare_editor_html(const QString &html) { return html; }
QUrl RichEditorPanel::_template_images_base_url() { return QUrl(); }
void RichEditorPanel::_request_toolbar_sync() {}
void RichEditorPanel::_sync_toolbar_from_editor() {}
RichEditorPanel::FormatSnapshot RichEditorPanel::_editor_format_snapshot() { return {}; }
QTextCursor RichEditorPanel::_selection_probe_cursor() const { return _editor->textCursor(); }
QComboBox *RichEditorPanel::_font_choice_combo(const QStringList &, const QString &, const QString &, QWidget *parent) {
    return new QComboBox(parent);
}
void RichEditorPanel::_apply_selected_font() {}
void RichEditorPanel::_toggle_weight(int) {}
void RichEditorPanel::_toggle_italic() {}
void RichEditorPanel::_toggle_underline() {}
void RichEditorPanel::_apply_font_size(int) {}
void RichEditorPanel::_merge_char_format(const QTextCharFormat &) {}
void RichEditorPanel::_choose_text_color() {}
void RichEditorPanel::_choose_fill_color() {}
void RichEditorPanel::_set_alignment(Qt::Alignment) {}
QIcon RichEditorPanel::_toolbar_icon(const QString &, const QColor &) { return QIcon(); }
RichEditorPanel::LinkUrlResult RichEditorPanel::_normalize_link_url(const QString &) const { return {}; }
QTextCharFormat RichEditorPanel::_link_format(const QString &) { return {}; }
QTextCharFormat RichEditorPanel::_image_link_format(const QString &) { return {}; }
QString RichEditorPanel::_selection_html(const QTextCursor &) { return {}; }
QString RichEditorPanel::_current_link_href() const { return {}; }
void RichEditorPanel::_edit_link_at_range(int, int) {}
void RichEditorPanel::_edit_image_at_range(int, int) {}
void RichEditorPanel::_remove_link_from_selection() {}
void RichEditorPanel::_reset_post_link_typing_state(std::optional<int>) {}
std::optional<QTextCursor> RichEditorPanel::_find_selected_image_cursor() const { return std::nullopt; }
void RichEditorPanel::_insert_link() {}
void RichEditorPanel::_insert_image() {}
QString RichEditorPanel::_stored_template_image_src(const QString &path) { return path; }
QString RichEditorPanel::_collect_template_image_paths(const QStringList &) { return QStringLiteral("[]"); }
QString RichEditorPanel::td(const QString &key, const QString &fallback) const { return parent_td(this, key, fallback); }
void RichEditorPanel::_configure_rich_editor() {}
void RichEditorPanel::_build_panel() {}
QToolButton *RichEditorPanel::_tool_button(const QString &, const QIcon &, const QString &, bool) { return nullptr; }
void RichEditorPanel::_on_rich_editor_text_changed() {}
void RichEditorPanel::_on_rich_editor_source_changed() {}
void RichEditorPanel::_after_edit() {}

}  // namespace envelorix
