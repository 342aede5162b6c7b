#include "tests/support/temp_data_dir.h"

#include "envelorix/core/utils.h"
#include "envelorix/core/worker_jobs.h"

namespace envelorix::test {

TempDataDir::TempDataDir() { set_data_dir_override(_dir.path()); }

// Jobs a test leaves running (a history page read, a connection test) still use this folder,
// and the program's own statics once main returns: they end before either goes, as the
// program's quit waits for them.
TempDataDir::~TempDataDir() {
    WorkerJobs::instance().wait_for_all(WorkerJobs::QUIT_WAIT_MS);
    set_data_dir_override(QString());
}

std::shared_ptr<const CredentialCrypto> TempDataDir::crypto() const {
    return CredentialCrypto::from_key_file(cipher_key_path());
}

std::shared_ptr<Storage> TempDataDir::open_storage(TranslateFn translate,
                                                   FormatTranslationFn format_translation) const {
    return std::make_shared<Storage>(database_path(), crypto(), std::move(translate), std::move(format_translation));
}

}  // namespace envelorix::test
