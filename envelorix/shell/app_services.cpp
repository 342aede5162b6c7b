#include "envelorix/shell/app_services.h"

#include "envelorix/core/utils.h"
#include "envelorix/engine/automation_service.h"
#include "envelorix/engine/workflow_service.h"
#include "envelorix/services/address_book_service.h"
#include "envelorix/services/mail_profile_repository.h"
#include "envelorix/services/mail_service.h"
#include "envelorix/services/mail_template_service.h"
#include "envelorix/services/manager_transfer_service.h"
#include "envelorix/shell/startup_warm_up.h"
#include "envelorix/store/installation_cipher.h"
#include "envelorix/store/logging_service.h"
#include "envelorix/store/storage.h"

#include <QDir>

// Resources of a static library are registered by name, outside any namespace.
static void init_envelorix_assets() { Q_INIT_RESOURCE(assets); }

namespace envelorix {

namespace {

const std::vector<QString> PRESET_TEMPLATE_IMAGES = {QStringLiteral("brand_company_logo.png")};

}  // namespace

AppServices::AppServices() { auto_start.home = QDir::homePath(); }

AppServices::~AppServices() = default;

std::shared_ptr<AppServices> AppServices::open(TranslationsWarmUp *translations, const QString &reader_program) {
    init_envelorix_assets();
    std::shared_ptr<AppServices> services(new AppServices());
    AppServices &s = *services;
    for (const QString &name : PRESET_TEMPLATE_IMAGES) ensure_bundled_template_image(name);
    s.set_app_settings(load_settings(settings_path()));
    const TranslateFn translate = s.translate_fn();
    const FormatTranslationFn format_translation = s.format_translation_fn();
    // Opened before the table is taken, which may still be read meanwhile: the store reads
    // its texts when it reports a record's error, never while it opens.
    s.storage = std::make_shared<Storage>(database_path(), open_installation_cipher(database_path(), cipher_key_path()),
                                          translate, format_translation);
    const QString language = s.app_settings().ui_language;
    if (translations) s._set_translations(translations->take(language));
    else s.load_translations(language);
    s.logger = std::make_shared<LoggingService>(*s.storage);
    s.mail_template_service = std::make_unique<MailTemplateService>();
    MailServiceOptions mail_options;
    mail_options.reader_program = reader_program;
    s.mail_service = std::make_unique<MailService>(translate, format_translation, mail_options);
    s.mail_profile_repository = std::make_unique<MailProfileRepository>(*s.storage, translate);
    s.address_book_service = std::make_unique<AddressBookService>();
    s.manager_transfer_service = std::make_unique<ManagerTransferService>(translate, format_translation);
    WorkflowServiceOptions engine_options;
    engine_options.mail.reader_program = reader_program;
    s.workflow_service = std::make_shared<WorkflowService>(
        s.storage, s.logger, [live = s._live] { return live->app_settings().ui_language; }, std::move(engine_options));
    s.automation_service = std::make_unique<AutomationService>(
        s.storage, s.workflow_service, [live = s._live] { return live->app_settings().default_log_retention_days; });
    return services;
}

// --- Translation and settings -----------------------------------------------------------------

QString AppServices::LiveState::td(const QString &key, const QString &fallback) {
    std::shared_ptr<const TranslationTable> table;
    {
        std::lock_guard lock(mutex);
        table = translations;
    }
    return table ? td_map(*table, key, fallback) : fallback;
}

QString AppServices::LiveState::format(const QString &key, const QString &fallback, const FormatArgs &values) {
    const QString text = td(key, fallback);
    return values.empty() ? text : format_text(text, values, td(PLURAL_RULE_KEY, QString()));
}

AppSettings AppServices::LiveState::app_settings() {
    std::lock_guard lock(mutex);
    return settings ? *settings : AppSettings();
}

QString AppServices::td(const QString &key, const QString &fallback) const { return _live->td(key, fallback); }

QString AppServices::format(const QString &key, const QString &fallback, const FormatArgs &values) const {
    return _live->format(key, fallback, values);
}

TranslateFn AppServices::translate_fn() const {
    return [live = _live](const QString &key, const QString &fallback) { return live->td(key, fallback); };
}

FormatTranslationFn AppServices::format_translation_fn() const {
    return [live = _live](const QString &key, const QString &fallback, const FormatArgs &values) {
        return live->format(key, fallback, values);
    };
}

AppSettings AppServices::app_settings() const { return _live->app_settings(); }

void AppServices::set_app_settings(const AppSettings &settings) {
    auto replacement = std::make_shared<const AppSettings>(settings);
    std::lock_guard lock(_live->mutex);
    _live->settings = std::move(replacement);
}

void AppServices::load_translations(const QString &language_code) { _set_translations(get_translations(language_code)); }

void AppServices::_set_translations(TranslationTable table) {
    auto shared = std::make_shared<const TranslationTable>(std::move(table));
    std::lock_guard lock(_live->mutex);
    _live->translations = std::move(shared);
}

}  // namespace envelorix
