#pragma once

// Everything the window works with that is not a widget: the settings and the translation
// table, the store with its cipher, the services and the automation loop. The entry builds
// it once and hands it to the window; tests build their own on a temporary data folder.

#include "envelorix/core/models.h"
#include "envelorix/lang/translation.h"
#include "envelorix/shell/pages/auto_start.h"

#include <QProcessEnvironment>
#include <QString>
#include <memory>
#include <mutex>

namespace envelorix {

class AddressBookService;
class AutomationService;
class LoggingService;
class MailProfileRepository;
class MailService;
class MailTemplateService;
class ManagerTransferService;
class Storage;
class TranslationsWarmUp;
class WorkflowService;

// Where the auto-start entries go; tests point them into temporary folders.
struct AutoStartTarget {
    AutoStartPlatform platform = current_auto_start_platform();
    QString home;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
};

class AppServices {
public:
    // Settings, store, translations and services of the data folder, in that order; the
    // automation loop is built but not started. Raises the store's or the key's error. The
    // translation table is taken from `translations` when given. The engine reads received
    // mail with the reader `reader_program` (envelorix-reader).
    static std::shared_ptr<AppServices> open(TranslationsWarmUp *translations = nullptr,
                                             const QString &reader_program = {});
    ~AppServices();
    AppServices(const AppServices &) = delete;
    AppServices &operator=(const AppServices &) = delete;

    // The table and settings, readable from any thread.
    QString td(const QString &key, const QString &fallback) const;
    QString format(const QString &key, const QString &fallback, const FormatArgs &values) const;
    TranslateFn translate_fn() const;
    FormatTranslationFn format_translation_fn() const;
    AppSettings app_settings() const;
    void set_app_settings(const AppSettings &settings);
    void load_translations(const QString &language_code);

    // Services, built once in this order.
    std::shared_ptr<Storage> storage;
    std::shared_ptr<LoggingService> logger;
    std::unique_ptr<MailTemplateService> mail_template_service;
    std::unique_ptr<MailService> mail_service;
    std::unique_ptr<MailProfileRepository> mail_profile_repository;
    std::unique_ptr<AddressBookService> address_book_service;
    std::unique_ptr<ManagerTransferService> manager_transfer_service;
    std::shared_ptr<WorkflowService> workflow_service;
    std::unique_ptr<AutomationService> automation_service;

    AutoStartTarget auto_start;
    // How long a full-configuration import waits for runs in flight to end.
    int import_wait_for_runs_ms = 120000;

private:
    AppServices();
    void _set_translations(TranslationTable table);

    // The table and settings, swapped whole under the mutex. Services and their threads read
    // them through callables that share this state, so a run still ending after the window
    // is gone reads nothing freed.
    struct LiveState {
        std::mutex mutex;
        std::shared_ptr<const TranslationTable> translations;
        std::shared_ptr<const AppSettings> settings;
        QString td(const QString &key, const QString &fallback);
        // td, then the named values filled in; the unfilled text when they do not fit.
        QString format(const QString &key, const QString &fallback, const FormatArgs &values);
        AppSettings app_settings();
    };
    std::shared_ptr<LiveState> _live = std::make_shared<LiveState>();
};

}  // namespace envelorix
