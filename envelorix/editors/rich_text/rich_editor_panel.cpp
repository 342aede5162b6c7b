// The panel itself: building the toolbar and the two views, and keeping them in step.

#include "envelorix/editors/rich_text/rich_editor_panel.h"

#include "envelorix/lang/translation.h"
#include "envelorix/widgets/field_room.h"
#include "envelorix/widgets/wrapping_row.h"

#include <QComboBox>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStyle>
#include <QTextDocument>
#include <QToolButton>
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

namespace {

// The views show the mail as it will look in a mail program: white paper, dark text,
// whatever the window's palette.
const QString kPaperStyle =
    QStringLiteral("background: #ffffff; color: #1f2937; border: 1px solid #d1d5db; padding: 16px;");

}  // namespace

RichEditorPanel::RichEditorPanel(QWidget *parent) : QWidget(parent) {
    _editor = new LinkMarkerTextEdit(
        [this](LinkMarkerTextEdit *, int start, int end) { _edit_link_at_range(start, end); },
        [this](LinkMarkerTextEdit *, int start, int end) { _edit_image_at_range(start, end); }, this);
    _configure_rich_editor();
    _build_panel();
    _editor->installEventFilter(this);
}

bool RichEditorPanel::eventFilter(QObject *watched, QEvent *event) {
    if (watched == _editor && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        if (key->matches(QKeySequence::Bold)) {
            _toggle_weight(QFont::Bold);
            return true;
        }
        if (key->matches(QKeySequence::Italic)) {
            _toggle_italic();
            return true;
        }
        if (key->matches(QKeySequence::Underline)) {
            _toggle_underline();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

QString RichEditorPanel::td(const QString &key, const QString &fallback) const {
    return parent_td(this, key, fallback);
}

RichEditorPanel *RichEditorPanel::panel_for_editor(const QTextEdit *editor) {
    for (QObject *object = editor ? editor->parent() : nullptr; object; object = object->parent()) {
        if (auto *panel = qobject_cast<RichEditorPanel *>(object)) return panel->_editor == editor ? panel : nullptr;
    }
    return nullptr;
}

void RichEditorPanel::_configure_rich_editor() {
    QTextDocument *document = _editor->document();
    QFont font(DEFAULT_EMAIL_FONT);
    font.setPointSize(DEFAULT_EMAIL_FONT_SIZE);
    document->setDefaultFont(font);
    // Links are underlined by their own character format only, so removing a link also
    // removes its underline.
    document->setDefaultStyleSheet(QStringLiteral("a { text-decoration: none; }"));
    document->setBaseUrl(_template_images_base_url());
    QPalette palette = _editor->palette();
    palette.setColor(QPalette::Base, QColor(QStringLiteral("#ffffff")));
    palette.setColor(QPalette::Window, QColor(QStringLiteral("#ffffff")));
    palette.setColor(QPalette::Text, QColor(QStringLiteral("#1f2937")));
    palette.setColor(QPalette::WindowText, QColor(QStringLiteral("#1f2937")));
    _editor->setPalette(palette);
    _editor->viewport()->setAutoFillBackground(true);
    _editor->setStyleSheet(QStringLiteral("QTextEdit { ") + kPaperStyle +
                           QStringLiteral(" } QTextEdit > QWidget { background: #ffffff; color: #1f2937; }"));
}

QToolButton *RichEditorPanel::_tool_button(const QString &tooltip, const QIcon &icon, const QString &text,
                                           bool checkable) {
    auto *button = new QToolButton(this);
    button->setAutoRaise(true);
    button->setToolTip(tooltip);
    button->setAccessibleName(tooltip);
    button->setCheckable(checkable);
    if (!icon.isNull()) {
        button->setIcon(icon);
        button->setIconSize(QSize(18, 18));
        button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    } else {
        button->setText(text);
        button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    }
    return button;
}

void RichEditorPanel::_build_panel() {
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    // The toolbar's colours are light on dark; the strip behind them keeps the buttons
    // readable under light and dark palettes alike.
    auto *toolbar = new QWidget(this);
    toolbar->setObjectName(QStringLiteral("rich_editor_toolbar"));
    toolbar->setAttribute(Qt::WA_StyledBackground, true);
    const QString icon = TOOLBAR_ICON_COLOR.name();
    toolbar->setStyleSheet(
        QStringLiteral("#rich_editor_toolbar { background: #24302e; border-radius: 4px; }"
                       "QToolButton { color: %1; background: transparent; border: 1px solid transparent;"
                       " border-radius: 4px; padding: 3px; font-weight: 700; }"
                       "QToolButton:hover { background: %2; border: 1px solid %3; }"
                       "QToolButton:checked { color: %1; background: %4; border: 1px solid %5; }"
                       "QToolButton:disabled { color: #6b7d79; }")
            .arg(icon, TOOLBAR_HOVER_BACKGROUND.name(), TOOLBAR_HOVER_BORDER.name(), TOOLBAR_CHECKED_BACKGROUND.name(),
                 TOOLBAR_CHECKED_BORDER.name()));
    // On a narrow window, at a large font or under a roomy style the tools go onto a second line.
    auto *row = new WrappingRowLayout(toolbar, 2);
    row->setContentsMargins(4, 4, 4, 4);

    font_combo = _font_choice_combo(QFontDatabase::families(),
                                    td(QStringLiteral("mail_template.safe_email_fonts"), QStringLiteral("Safe email fonts")),
                                    td(QStringLiteral("mail_template.local_system_fonts"), QStringLiteral("Local system fonts")),
                                    toolbar);
    font_combo->setMinimumWidth(220);
    size_spin = new QSpinBox(toolbar);
    keep_spin_box_whole(size_spin);
    size_spin->setRange(8, 48);
    size_spin->setValue(DEFAULT_EMAIL_FONT_SIZE);
    const auto tip = [this](const char *key, const char *english) {
        return td(QString::fromLatin1(key), QString::fromLatin1(english));
    };
    // Neither has a visible label; the toolbar's tooltips carry their names.
    font_combo->setToolTip(tip("mail_template.font", "Font"));
    font_combo->setAccessibleName(font_combo->toolTip());
    size_spin->setToolTip(tip("mail_template.font_size", "Font size"));
    size_spin->setAccessibleName(size_spin->toolTip());
    undo_button = _tool_button(tip("mail_template.undo", "Undo"), style()->standardIcon(QStyle::SP_ArrowBack), {}, false);
    redo_button =
        _tool_button(tip("mail_template.redo", "Redo"), style()->standardIcon(QStyle::SP_ArrowForward), {}, false);
    bold_button = _tool_button(tip("mail_template.bold", "Bold"), {}, QStringLiteral("B"), true);
    italic_button = _tool_button(tip("mail_template.italic", "Italic"), {}, QStringLiteral("I"), true);
    underline_button = _tool_button(tip("mail_template.underline", "Underline"), {}, QStringLiteral("U"), true);
    text_color_button =
        _tool_button(tip("mail_template.text_color", "Text color"), _toolbar_icon(QStringLiteral("text_color")), {}, false);
    fill_color_button = _tool_button(tip("mail_template.background_color", "Background color"),
                                     _toolbar_icon(QStringLiteral("fill_color")), {}, false);
    align_left_button =
        _tool_button(tip("mail_template.align_left", "Align left"), _toolbar_icon(QStringLiteral("align_left")), {}, true);
    align_center_button = _tool_button(tip("mail_template.align_center", "Align center"),
                                       _toolbar_icon(QStringLiteral("align_center")), {}, true);
    align_right_button = _tool_button(tip("mail_template.align_right", "Align right"),
                                      _toolbar_icon(QStringLiteral("align_right")), {}, true);
    insert_link_button =
        _tool_button(tip("mail_template.insert_link", "Insert link"), _toolbar_icon(QStringLiteral("link")), {}, false);
    insert_image_button =
        _tool_button(tip("template.insert_image", "Insert image"), _toolbar_icon(QStringLiteral("image")), {}, false);
    mode_combo = new QComboBox(toolbar);
    mode_combo->addItem(tip("mail_template.mode_design", "Design"), MODE_DESIGN);
    mode_combo->addItem(tip("mail_template.mode_html", "HTML"), MODE_HTML);
    mode_combo->setToolTip(tip("mail_template.mode", "Editor mode"));
    mode_combo->setAccessibleName(mode_combo->toolTip());

    row->addWidget(font_combo);
    row->addWidget(size_spin);
    for (QToolButton *button : {undo_button, redo_button, bold_button, italic_button, underline_button,
                                text_color_button, fill_color_button, align_left_button, align_center_button,
                                align_right_button, insert_link_button, insert_image_button}) {
        button->setParent(toolbar);
        row->addWidget(button);
    }
    row->addWidget(mode_combo);
    layout->addWidget(toolbar);

    source = new QPlainTextEdit(this);
    source->setTabChangesFocus(false);
    source->setStyleSheet(QStringLiteral("QPlainTextEdit { ") + kPaperStyle + QStringLiteral(" }"));
    stack = new QStackedWidget(this);
    stack->addWidget(_editor);
    stack->addWidget(source);
    layout->addWidget(stack, 1);
    _editor->document()->setBaseUrl(_template_images_base_url());

    connect(font_combo, &QComboBox::currentIndexChanged, this, [this] { _apply_selected_font(); });
    connect(size_spin, &QSpinBox::valueChanged, this, [this](int value) { _apply_font_size(value); });
    connect(undo_button, &QToolButton::clicked, _editor, &QTextEdit::undo);
    connect(redo_button, &QToolButton::clicked, _editor, &QTextEdit::redo);
    connect(bold_button, &QToolButton::clicked, this, [this] { _toggle_weight(QFont::Bold); });
    connect(italic_button, &QToolButton::clicked, this, [this] { _toggle_italic(); });
    connect(underline_button, &QToolButton::clicked, this, [this] { _toggle_underline(); });
    connect(text_color_button, &QToolButton::clicked, this, [this] { _choose_text_color(); });
    connect(fill_color_button, &QToolButton::clicked, this, [this] { _choose_fill_color(); });
    connect(align_left_button, &QToolButton::clicked, this, [this] { _set_alignment(Qt::AlignLeft); });
    connect(align_center_button, &QToolButton::clicked, this, [this] { _set_alignment(Qt::AlignHCenter); });
    connect(align_right_button, &QToolButton::clicked, this, [this] { _set_alignment(Qt::AlignRight); });
    connect(insert_link_button, &QToolButton::clicked, this, [this] { _insert_link(); });
    connect(insert_image_button, &QToolButton::clicked, this, [this] { _insert_image(); });
    connect(mode_combo, &QComboBox::currentIndexChanged, this, [this] { _set_rich_editor_mode(mode()); });

    connect(_editor, &QTextEdit::currentCharFormatChanged, this, [this] { _request_toolbar_sync(); });
    connect(_editor, &QTextEdit::cursorPositionChanged, this, [this] { _request_toolbar_sync(); });
    connect(_editor, &QTextEdit::copyAvailable, this, [this] { _request_toolbar_sync(); });
    connect(_editor, &QTextEdit::textChanged, this, [this] { _on_rich_editor_text_changed(); });
    connect(source, &QPlainTextEdit::textChanged, this, [this] { _on_rich_editor_source_changed(); });
    connect(_editor, &QTextEdit::undoAvailable, undo_button, &QToolButton::setEnabled);
    connect(_editor, &QTextEdit::redoAvailable, redo_button, &QToolButton::setEnabled);
    undo_button->setEnabled(false);
    redo_button->setEnabled(false);

    _sync_rich_editor_to_source();
    _request_toolbar_sync();
}

// --- Sections ------------------------------------------------------------------------------

void RichEditorPanel::load_section_html(const QString &html) {
    _editor->clear_link_overlays();
    _editor->setHtml(html);
    _set_rich_editor_source_html(html);
    _reset_rich_editor_cursor();
    _editor->schedule_link_overlays();
    _request_toolbar_sync();
}

QString RichEditorPanel::_rich_editor_current_html() const { return _clean_editor_html(source->toPlainText()); }

void RichEditorPanel::_set_rich_editor_source_html(const QString &html) {
    const QSignalBlocker blocker(source);
    source->setPlainText(_clean_editor_html(html));
}

void RichEditorPanel::_sync_rich_editor_to_source() {
    const QSignalBlocker blocker(source);
    source->setPlainText(_clean_editor_html(_editor->toHtml()));
}

void RichEditorPanel::_sync_rich_editor_from_source() {
    _editor->clear_link_overlays();
    {
        const QSignalBlocker blocker(_editor);
        _editor->setHtml(_prepare_editor_html(source->toPlainText()));
    }
    // The availability signals were blocked with the rest; take it from the document.
    undo_button->setEnabled(_editor->document()->isUndoAvailable());
    redo_button->setEnabled(_editor->document()->isRedoAvailable());
    _editor->schedule_link_overlays();
}

void RichEditorPanel::_sync_all_rich_editors_from_source(const QWidget *root) {
    if (!root) return;
    QList<RichEditorPanel *> panels = root->findChildren<RichEditorPanel *>();
    if (auto *self = qobject_cast<RichEditorPanel *>(const_cast<QWidget *>(root))) panels.prepend(self);
    for (RichEditorPanel *panel : panels) {
        if (panel->mode() == MODE_HTML) panel->_sync_rich_editor_from_source();
    }
}

QString RichEditorPanel::mode() const {
    const QString value = mode_combo->currentData().toString();
    return value.isEmpty() ? MODE_DESIGN : value;
}

void RichEditorPanel::_set_rich_editor_mode(const QString &mode) {
    const int index = mode_combo->findData(mode == MODE_HTML ? MODE_HTML : MODE_DESIGN);
    if (mode_combo->currentIndex() != index) {
        const QSignalBlocker blocker(mode_combo);
        mode_combo->setCurrentIndex(index);
    }
    if (mode == MODE_HTML) {
        _sync_rich_editor_to_source();
        stack->setCurrentIndex(1);
    } else {
        _sync_rich_editor_from_source();
        stack->setCurrentIndex(0);
    }
}

void RichEditorPanel::_reset_rich_editor_cursor() {
    QTextCursor cursor = _editor->textCursor();
    cursor.movePosition(QTextCursor::Start);
    _editor->setTextCursor(cursor);
}

void RichEditorPanel::_on_rich_editor_text_changed() {
    _sync_rich_editor_to_source();
    Q_EMIT preview_requested();
}

void RichEditorPanel::_on_rich_editor_source_changed() { Q_EMIT preview_requested(); }

void RichEditorPanel::_after_edit() {
    _sync_rich_editor_to_source();
    _editor->update_link_overlays();
    Q_EMIT preview_requested();
}

}  // namespace envelorix
