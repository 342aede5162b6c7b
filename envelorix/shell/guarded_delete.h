#pragma once

// The delete of selected records that workflows may still use: the used ones are named in a
// warning and kept, the others are deleted after one question.

#include "envelorix/core/constants.h"
#include "envelorix/shell/controllers/page_controller.h"

#include <QStringList>
#include <functional>
#include <type_traits>
#include <vector>

namespace envelorix {

struct GuardedDeleteTexts {
    const char *blocked_key;
    const char *blocked;  // followed by one "name: workflows" line per kept record
    const char *question_key;
    const char *question;  // with {count}
};

// `users(record)` names the workflows that use it; `remove(record)` deletes it. `note`, when
// given, tells what else the delete of the deletable records touches, below the question.
// Refreshes every page after deleting.
template <typename Record, typename Name, typename Users, typename Remove>
void delete_unused_records(WindowController &controller, const std::vector<Record> &selected, const GuardedDeleteTexts &texts,
                           Name &&name, Users &&users, Remove &&remove,
                           const std::function<QString(const std::vector<std::type_identity_t<Record>> &)> &note = {}) {
    std::vector<Record> deletable;
    QStringList blocked;
    for (const Record &record : selected) {
        const QStringList used_by = users(record);
        if (used_by.isEmpty())
            deletable.push_back(record);
        else
            blocked << name(record) + QStringLiteral(": ") + used_by.join(QStringLiteral(", "));
    }
    if (!blocked.isEmpty())
        controller.show_warning(controller.td(QLatin1String(texts.blocked_key), QString::fromUtf8(texts.blocked)) +
                                     blocked.join(QLatin1Char('\n')));
    if (deletable.empty()) return;
    QString question = controller.format(QLatin1String(texts.question_key), QString::fromUtf8(texts.question),
                                         {{QStringLiteral("count"), QString::number(deletable.size())}});
    if (const QString told = note ? note(deletable) : QString(); !told.isEmpty()) question += QStringLiteral("\n\n") + told;
    if (!controller.ask_yes_no(APP_NAME, question)) return;
    for (const Record &record : deletable) remove(record);
    controller.refresh_all_pages();
}

}  // namespace envelorix
