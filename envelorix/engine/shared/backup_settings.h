#pragma once

// How a backup workflow's settings read, for its runner and for the texts that tell of a run
// that failed before it could say what kind of run it was.

#include "envelorix/core/json.h"

#include <QString>

namespace envelorix::backup_run {

// Trimmed and lower-cased; the fallback when that leaves nothing.
QString setting_word(const Json &section, const char *key, const QString &fallback);
// An incremental run saves only what came since the last one. A local backup that replaces its
// output cannot: the output it replaces holds the earlier messages, so it saves its whole
// selection every time.
bool incremental_mode(const Json &backup);

}  // namespace envelorix::backup_run
