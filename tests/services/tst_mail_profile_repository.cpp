#include "envelorix/core/errors.h"
#include "envelorix/services/mail_profile_repository.h"
#include "envelorix/services/provider_preset_service.h"
#include "envelorix/store/storage.h"
#include "tests/support/temp_data_dir.h"

#include <QTest>

using namespace envelorix;

namespace {

SMTPAccount smtp(const QString &name, const QString &description = QString(), bool is_default = false) {
    SMTPAccount account;
    account.name = name;
    account.profile_description = description;
    account.host = "smtp.example.com";
    account.is_default = is_default;
    return account;
}

IMAPAccount imap(const QString &name, const QString &description = QString(), bool is_default = false) {
    IMAPAccount account;
    account.name = name;
    account.profile_description = description;
    account.host = "imap.example.com";
    account.is_default = is_default;
    return account;
}

QStringList names(const std::vector<MailProfileRecord> &profiles) {
    QStringList out;
    for (const MailProfileRecord &profile : profiles) out << profile.profile_name;
    return out;
}

}  // namespace

class MailProfileRepositoryTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void listing_groups_and_sorts();
    void descriptions_and_labels();
    void name_exists_first_match();
    void save_keeps_one_default();
    void save_checks_both_names_first();
    void delete_removes_both_halves();
    void default_accounts();
    void provider_presets();
    void detect_provider_data();
    void detect_provider();

private:
    std::unique_ptr<test::TempDataDir> _data;
    std::shared_ptr<Storage> _storage;
    std::unique_ptr<MailProfileRepository> _repository;
};

void MailProfileRepositoryTest::init() {
    _data = std::make_unique<test::TempDataDir>();
    QVERIFY(_data->is_valid());
    _storage = _data->open_storage();
    _repository = std::make_unique<MailProfileRepository>(*_storage);
}

void MailProfileRepositoryTest::cleanup() {
    _repository.reset();
    _storage.reset();
    _data.reset();
}

void MailProfileRepositoryTest::listing_groups_and_sorts() {
    for (const char *name : {"beta", "Alpha", "alpha 2", "Zeta"}) _storage->save_smtp_account(smtp(name));
    _storage->save_imap_account(imap("Alpha"));
    _storage->save_imap_account(imap("beta "));
    _storage->save_imap_account(imap("zeta"));
    const std::vector<MailProfileRecord> profiles = _repository->list_profiles();
    // Code-point order; "beta " joins "beta" after trimming; "zeta" is not "Zeta".
    QCOMPARE(names(profiles), QStringList({"Alpha", "Zeta", "alpha 2", "beta", "zeta"}));
    QVERIFY(profiles[0].has_smtp() && profiles[0].has_imap());
    QVERIFY(profiles[3].has_smtp() && profiles[3].has_imap());
    QVERIFY(profiles[4].has_imap() && !profiles[4].has_smtp());
}

void MailProfileRepositoryTest::descriptions_and_labels() {
    _storage->save_smtp_account(smtp("Sales", "  "));
    _storage->save_imap_account(imap("Sales", " From IMAP "));
    _storage->save_smtp_account(smtp("Both", "From SMTP"));
    _storage->save_imap_account(imap("Both", "From IMAP"));
    _storage->save_smtp_account(smtp("Out"));
    const std::vector<MailProfileRecord> profiles = _repository->list_profiles();
    QCOMPARE(names(profiles), QStringList({"Both", "Out", "Sales"}));
    QCOMPARE(profiles[0].profile_description, QStringLiteral("From SMTP"));
    QCOMPARE(profiles[2].profile_description, QStringLiteral("From IMAP"));
    QCOMPARE(profiles[0].mode_label, QStringLiteral("Outgoing + Incoming"));
    QCOMPARE(profiles[1].mode_label, QStringLiteral("Outgoing only"));
    _storage->save_imap_account(imap("In"));
    QCOMPARE(_repository->list_profiles()[1].mode_label, QStringLiteral("Incoming only"));

    // The label is looked up at listing time.
    MailProfileRepository translated(*_storage, [](const QString &key, const QString &fallback) {
        return key == QLatin1String("mail_profile.mode_outgoing_only") ? QStringLiteral("Nur Ausgang") : fallback;
    });
    QCOMPARE(translated.list_profiles()[2].mode_label, QStringLiteral("Nur Ausgang"));
}

void MailProfileRepositoryTest::name_exists_first_match() {
    const qint64 smtp_id = _storage->save_smtp_account(smtp("Sales"));
    const qint64 imap_id = _storage->save_imap_account(imap("Sales"));
    QVERIFY(!_repository->profile_name_exists(" SALES ", smtp_id, imap_id));
    QVERIFY(_repository->profile_name_exists(" SALES "));
    QVERIFY(_repository->profile_name_exists("sales", smtp_id, std::nullopt));
    QVERIFY(!_repository->profile_name_exists("Other"));

    // Two profiles that differ only in case: only the first in listing order finds itself.
    _storage->delete_record(TABLE_IMAP_ACCOUNTS, imap_id);
    const qint64 lower_id = _storage->save_imap_account(imap("sales"));
    QCOMPARE(names(_repository->list_profiles()), QStringList({"Sales", "sales"}));
    QVERIFY(!_repository->profile_name_exists("sales", smtp_id, std::nullopt));
    QVERIFY(_repository->profile_name_exists("sales", std::nullopt, lower_id));
}

void MailProfileRepositoryTest::save_keeps_one_default() {
    _storage->save_smtp_account(smtp("A", {}, true));
    _storage->save_imap_account(imap("A", {}, true));
    _repository->save_profile(smtp("B", {}, true), std::nullopt);
    int smtp_defaults = 0;
    for (const SMTPAccount &account : _storage->list_smtp_accounts())
        if (account.is_default) {
            ++smtp_defaults;
            QCOMPARE(account.name, QStringLiteral("B"));
        }
    QCOMPARE(smtp_defaults, 1);
    QVERIFY(_storage->list_imap_accounts().front().is_default);
}

void MailProfileRepositoryTest::save_checks_both_names_first() {
    SMTPAccount mine = smtp("Mine");
    mine.id = _storage->save_smtp_account(mine);
    _storage->save_imap_account(imap("Taken"));
    mine.name = "Taken";
    try {
        _repository->save_profile(mine, imap(" taken "));
        QFAIL("a taken IMAP name was accepted");
    } catch (const AppError &error) {
        QCOMPARE(error.message(), QStringLiteral("An IMAP account named 'taken' already exists."));
    }
    // The SMTP half was not renamed.
    QCOMPARE(_storage->list_smtp_accounts().front().name, QStringLiteral("Mine"));

    QVERIFY_THROWS_EXCEPTION(AppError, _repository->save_profile(smtp("  "), std::nullopt));
    // Renaming a half to its own name in another case is its own name.
    mine.name = "MINE";
    _repository->save_profile(mine, std::nullopt);
    QCOMPARE(_storage->list_smtp_accounts().front().name, QStringLiteral("MINE"));
}

void MailProfileRepositoryTest::delete_removes_both_halves() {
    _repository->save_profile(smtp("Sales"), imap("Sales"));
    _repository->save_profile(smtp("Keep"), std::nullopt);
    const std::vector<MailProfileRecord> profiles = _repository->list_profiles();
    _repository->delete_profile(profiles[1]);
    QCOMPARE(names(_repository->list_profiles()), QStringList({"Keep"}));
    _repository->delete_profile(MailProfileRecord{"Keep", {}, smtp("Keep"), std::nullopt, {}});
    QCOMPARE(names(_repository->list_profiles()), QStringList({"Keep"}));
}

void MailProfileRepositoryTest::default_accounts() {
    _storage->save_smtp_account(smtp("A"));
    _storage->save_imap_account(imap("A"));
    QVERIFY(!_repository->default_profile_smtp_account());
    QVERIFY(!_repository->default_imap_account());

    // A profile that is default only through its IMAP half supplies its SMTP half.
    _storage->save_smtp_account(smtp("B"));
    _storage->save_imap_account(imap("B", {}, true));
    _storage->save_imap_account(imap("0 incoming", {}, true));
    QCOMPARE(_repository->default_profile_smtp_account()->name, QStringLiteral("B"));
    QCOMPARE(_repository->default_imap_account()->name, QStringLiteral("0 incoming"));
}

void MailProfileRepositoryTest::provider_presets() {
    const ProviderPresetService presets;
    QStringList keys;
    for (const auto &[key, label] : presets.choices()) keys << key;
    QCOMPARE(keys, QStringList({"outlook", "gmail", "strato", "custom"}));
    QCOMPARE(presets.label_for("outlook"), QStringLiteral("Outlook / Microsoft 365"));
    QCOMPARE(presets.label_for("nope"), QStringLiteral("Custom"));
    const ProviderPreset fallback = presets.defaults_for("nope");
    QCOMPARE(fallback.key, QStringLiteral("custom"));
    QVERIFY(fallback.smtp.host.isEmpty() && fallback.imap.host.isEmpty());
    QCOMPARE(fallback.smtp.port, 587);
    QCOMPARE(fallback.imap.port, 993);
    QCOMPARE(fallback.smtp.security, QStringLiteral("starttls"));
    QCOMPARE(fallback.imap.security, QStringLiteral("ssl_tls"));
    QCOMPARE(presets.defaults_for("gmail").smtp.host, QStringLiteral("smtp.gmail.com"));
}

void MailProfileRepositoryTest::detect_provider_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("key");
    QTest::newRow("gmail") << " Ana@GMail.com " << "gmail";
    QTest::newRow("second gmail domain") << "ana@googlemail.com" << "gmail";
    QTest::newRow("sub-domain") << "ana@eu.gmail.com" << "gmail";
    QTest::newRow("look-alike suffix") << "ana@notgmail.com" << "custom";
    QTest::newRow("outlook") << "bo@hotmail.com" << "outlook";
    QTest::newRow("business tenant") << "bo@contoso.onmicrosoft.com" << "outlook";
    QTest::newRow("strato") << "cy@strato.de" << "strato";
    QTest::newRow("no at sign") << "gmail.com" << "custom";
    QTest::newRow("other") << "a@example.com" << "custom";
}

void MailProfileRepositoryTest::detect_provider() {
    QFETCH(QString, address);
    QFETCH(QString, key);
    QCOMPARE(ProviderPresetService().detect_from_email(address), key);
}

QTEST_GUILESS_MAIN(MailProfileRepositoryTest)
#include "tst_mail_profile_repository.moc"
