#pragma once

// General helpers of the workflow runners: paths as the run memory keys them, attachment
// paths, address lists, the fixed English texts the engine stores, and how a failure of the
// store or the account around a send reads. The file-name patterns live in file_patterns.h.

#include "envelorix/engine/shared/file_patterns.h"
#include "envelorix/lang/translation.h"

#include <QString>
#include <QStringList>
#include <exception>

namespace envelorix {

// The absolute path with links resolved as far as the path exists.
QString resolved_path(const QString &path);
// "~" and "~/..." in the user's home folder; any other path as it is.
QString expand_user(const QString &path);
// The paths of existing files, each file once however many paths lead to it, in order.
QStringList dedupe_attachment_paths(const QStringList &paths);

// Addresses separated by "," or ";" as an address list is read (a separator inside a quoted
// name, a comment or angle brackets separates nothing), blanks cut; empty pieces and lone
// "{placeholder}"s dropped.
QStringList split_addresses(const QString &value);

// A fixed English text the engine stores (history, events); never looked up in a table.
QString english_format(const QString &fallback, const FormatArgs &values);

// Whether the error is the store refusing a write or a read.
bool is_store_failure(const std::exception &error);
// Whether a failure of a mail belongs to the account or the server (no connection, TLS, the
// login, the server closing the session) rather than to the mail. Runners end the run on
// such a failure instead of counting it against the item.
bool is_account_failure(const std::exception &error);
// Whether the message went over and the server never confirmed it (no answer in time, a
// dropped connection, an answer that could not be read): it may have been delivered.
bool is_unconfirmed_send(const std::exception &error);
// The user hears that an item (a file, a row, a message) found noted and not recorded may
// already have been mailed and is not mailed again; `hint` says what to do about it.
QString possibly_sent_detail(const QString &hint = QString());

}  // namespace envelorix
