#pragma once

// The window builds a page when it is first opened. Tests that reach the controls of pages
// they have not opened build them first, as if the user had visited each page once; the
// current page stays where it was.

#include "envelorix/shell/app.h"

#include <QTest>

namespace envelorix::test {

inline void build_every_page(EnvelorixApp &window) {
    for (const QString &key : EnvelorixApp::PAGE_KEYS) window._page(key);
}

// Imports read and store their file on a worker: true once the window has taken the outcome.
inline bool finish_import(EnvelorixApp &window, int timeout_ms = 30000) {
    return QTest::qWaitFor([&window] { return !window.import_in_flight(); }, timeout_ms);
}

}  // namespace envelorix::test
