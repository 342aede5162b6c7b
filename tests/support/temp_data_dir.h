#pragma once

// A temporary data folder for one test: the program's paths point into it while the
// fixture lives, and a store can be opened in it.

#include "envelorix/lang/translation.h"
#include "envelorix/store/credential_cipher.h"
#include "envelorix/store/storage.h"

#include <QTemporaryDir>
#include <memory>

namespace envelorix::test {

class TempDataDir {
public:
    TempDataDir();
    ~TempDataDir();
    TempDataDir(const TempDataDir &) = delete;
    TempDataDir &operator=(const TempDataDir &) = delete;

    bool is_valid() const { return _dir.isValid(); }
    QString path() const { return _dir.path(); }
    QString file_path(const QString &name) const { return _dir.filePath(name); }

    // The installation cipher of this folder (its key file is created on first use).
    std::shared_ptr<const CredentialCrypto> crypto() const;
    // A store on envelorix.db in this folder; opening it again re-runs the start-up preparation.
    std::shared_ptr<Storage> open_storage(TranslateFn translate = {},
                                          FormatTranslationFn format_translation = {}) const;

private:
    QTemporaryDir _dir;
};

}  // namespace envelorix::test
