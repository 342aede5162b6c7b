#pragma once

// The list-plus-detail widget of the four record pages: stored records on the left, the
// detail pane of the current row on the right.

#include "envelorix/shell/app_presenters.h"
#include "envelorix/widgets/elided_text.h"

#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <vector>

class QGroupBox;
class QHBoxLayout;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;

namespace envelorix {

// Colours of the five tones: status line, badge text and border, badge background.
struct ToneColors {
    QString status;
    QString badge_text;
    QString badge_background;
};
ToneColors tone_colors(const QString &tone);

class RecordBrowser : public QWidget {
    Q_OBJECT
public:
    using BadgeClickHandler = std::function<void(const QString &action, const QString &action_value)>;

    RecordBrowser(const QString &heading_title, const QString &subtitle, const QString &add_label,
                  QWidget *parent = nullptr, const QString &list_title = QString(),
                  const QString &detail_title = QString());

    QString td(const QString &key, const QString &fallback) const;
    QString _format_translation(const QString &key, const QString &fallback, const FormatArgs &values) const;
    void retranslate_ui();

    QPushButton *add_extra_button(const QString &label);
    QPushButton *add_detail_button(const QString &label);
    void set_badge_click_handler(BadgeClickHandler handler);

    // Fills the list (an empty colour keeps the list's text colour) and makes row 0 current.
    void set_records(const std::vector<BrowserEntry> &entries);
    // Copies of the records as the last fill stored them.
    std::optional<BrowserRecord> selected_record() const;
    std::vector<BrowserRecord> selected_records() const;
    // The lines of a row's text as its row shows them: those the row holds wholly.
    QStringList row_lines(int row) const;

    // The titles of the selected rows and the list's scroll position, taken before a refill.
    struct SelectionMemory {
        QStringList selected_titles;
        int scroll = 0;
    };
    SelectionMemory remember_selection() const;
    // After a refill: selects again, beside the current row, every row whose title equals a
    // remembered one (trimmed, without regard to case), and scrolls back.
    void restore_selection(const SelectionMemory &memory);

    void set_detail_status(const QString &text, const QString &tone = QStringLiteral("neutral"));
    void set_detail_badges(const std::vector<DetailBadge> &badges);
    void clear_detail(const QString &hint);
    void set_detail(const QString &title, const QString &hint, const QString &body,
                    const QString &status_text = QString(), const QString &status_tone = QStringLiteral("neutral"),
                    const std::vector<DetailBadge> &badges = {});

    // Texts applied on every retranslation; owners may set the first two before one.
    QString add_label;
    QString list_title;
    QString heading_title;
    QString subtitle_text;
    QString detail_title_text;

    QPushButton *add_button = nullptr;
    QHBoxLayout *extra_buttons = nullptr;
    QListWidget *list_widget = nullptr;
    QLabel *item_count_label = nullptr;
    QGroupBox *left_group = nullptr;
    QGroupBox *right_group = nullptr;
    ElidedLabel *detail_title = nullptr;
    QHBoxLayout *detail_badges = nullptr;
    QLabel *detail_hint = nullptr;
    QLabel *detail_status = nullptr;
    QHBoxLayout *action_row = nullptr;
    QPushButton *edit_button = nullptr;
    QPushButton *delete_button = nullptr;
    QPlainTextEdit *detail_text = nullptr;
    QLabel *heading = nullptr;
    QLabel *subtitle = nullptr;

protected:
    void changeEvent(QEvent *event) override;

private:
    void _set_count(int count);
    // The status line in its tone's colour, readable on the current palette.
    void _style_status_line();

    std::map<int, BrowserRecord> _records;
    BadgeClickHandler _badge_click_handler;
    QString _status_tone = QStringLiteral("neutral");
};

}  // namespace envelorix
