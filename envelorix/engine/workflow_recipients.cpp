// Recipients, address-book rows, template variants, attachments and the one template mail
// that every mail-sending runner uses.

#include "envelorix/core/errors.h"
#include "envelorix/engine/run_address_books.h"
#include "envelorix/engine/schedule_helper.h"
#include "envelorix/mail/mail_errors.h"
#include "envelorix/services/address_book_service.h"
#include "envelorix/store/logging_service.h"
#include "envelorix/services/mail_template_service.h"
#include "envelorix/services/workflow_config_rules.h"
#include "envelorix/store/storage.h"
#include "envelorix/engine/workflow_service.h"
#include "envelorix/core/utils.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

namespace envelorix {

namespace {

const QRegularExpression &brace_placeholder() {
    static const QRegularExpression pattern(QStringLiteral("\\{([^{}|]+)(\\|[^{}]*)?\\}"));
    return pattern;
}

QString normalized_key(const QString &key) {
    QString out = key.toLower();
    for (QChar &c : out)
        if (c.isSpace() || c == QLatin1Char('-')) c = QLatin1Char('_');
    return out;
}

QString json_key(const Json &object, const char *key) {
    auto it = object.find(key);
    return it == object.end() ? QString() : value_text(*it);
}

// Case-insensitive comparison of a row key with a wanted column, blanks around ignored.
bool same_column(const QString &key, const QString &wanted) {
    return key.trimmed().toLower() == wanted.trimmed().toLower();
}

AppError check_error(const QString &message) { return AppError(message, ErrorKind::Check); }

bool has_line_break(const QString &value) {
    return value.contains(QLatin1Char('\r')) || value.contains(QLatin1Char('\n')) || value.contains(QChar(0));
}

QString one_line(QString value) {
    value.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    return value.remove(QChar(0));
}

// The address-book id of the recipients section; none when absent, empty or 0. Text that
// does not spell a whole number is an error.
std::optional<qint64> address_book_id(const Json &recipients) {
    auto it = recipients.find("address_book_id");
    if (it == recipients.end()) return std::nullopt;
    const qint64 id = json_whole_number(*it, 0, QStringLiteral("address_book_id"));
    if (id == 0) return std::nullopt;
    return id;
}

bool address_book_mode(const Json &recipients) {
    return json_key(recipients, "mode").trimmed().toLower() == QLatin1String("address_book");
}

}  // namespace

// --- Brace renderer ----------------------------------------------------------------------------

QString WorkflowService::_render_brace_template(const QString &value, const Json &context) {
    if (value.isEmpty()) return QString();
    std::map<QString, QString> table;
    if (context.is_object()) {
        for (auto it = context.begin(); it != context.end(); ++it) {
            const QString key = QString::fromStdString(it.key()).trimmed();
            if (key.isEmpty()) continue;
            const QString text = value_text(it.value());
            table[key] = text;
            table.try_emplace(key.toLower(), text);
            table.try_emplace(normalized_key(key), text);
        }
    }
    auto lookup = [&table](const QString &raw) -> QString {
        const QString key = raw.trimmed();
        for (const QString &candidate : {key, key.toLower(), normalized_key(key)}) {
            auto it = table.find(candidate);
            if (it != table.end()) return it->second;
        }
        return QString();
    };
    QString out;
    qsizetype last = 0;
    auto matches = brace_placeholder().globalMatch(value);
    while (matches.hasNext()) {
        const auto match = matches.next();
        out += value.mid(last, match.capturedStart() - last);
        last = match.capturedEnd();
        const QString found = lookup(match.captured(1));
        if (!found.isEmpty())
            out += found;
        else if (match.capturedStart(2) >= 0)
            out += match.captured(2).mid(1);
        else
            out += match.captured(0);
    }
    out += value.mid(last);
    return out;
}

Json WorkflowService::_base_context() { return build_datetime_template_context(); }

// --- Addresses -------------------------------------------------------------------------------


QString WorkflowService::_join_addresses(const Json &value) {
    if (value.is_null()) return QString();
    if (value.is_array()) {
        QStringList items;
        for (const Json &item : value) {
            const QString text = value_text(item).trimmed();
            if (!text.isEmpty()) items << text;
        }
        return items.join(QStringLiteral(", "));
    }
    return value_text(value).trimmed();
}

QString WorkflowService::_first_non_empty(std::initializer_list<Json> values) {
    for (const Json &value : values) {
        const QString text = _join_addresses(value);
        if (!text.trimmed().isEmpty()) return text;
    }
    return QString();
}

QString WorkflowService::_recipient_field_value(const Json &row, const QString &field_name) {
    if (!row.is_object()) return QString();
    auto exact = row.find(field_name.toStdString());
    if (exact != row.end()) {
        const QString text = _join_addresses(*exact);
        if (!text.trimmed().isEmpty()) return text;
    }
    for (auto it = row.begin(); it != row.end(); ++it) {
        if (!same_column(QString::fromStdString(it.key()), field_name)) continue;
        const QString text = _join_addresses(it.value());
        if (!text.trimmed().isEmpty()) return text;
    }
    return QString();
}

QString WorkflowService::_extract_email_address(const QString &value) {
    static const QRegularExpression angle(QStringLiteral("<([^>]+)>"));
    const auto match = angle.match(value);
    if (match.hasMatch()) return match.captured(1).trimmed();
    return value.trimmed();
}

// An envelope token is a bare address or one "Display Name <address>"; anything that a
// mail library could read as several recipients, or as extra header lines, is refused.
void WorkflowService::_check_envelope(const Recipients &recipients) const {
    static const QRegularExpression named(QStringLiteral("^(?:\"[^\"]*\"|[^\"<>@]*)\\s*<([^<>]+)>$"));
    auto refuse = [this](const QString &value) {
        throw check_error(_format_translation(QStringLiteral("workflow.runtime.invalid_recipient_address"),
                                              QStringLiteral("Recipient '{value}' is not one valid email address."),
                                              {{QStringLiteral("value"), one_line(value)}}));
    };
    for (const QStringList *list : {&recipients.to, &recipients.cc, &recipients.bcc}) {
        for (const QString &token : *list) {
            if (has_line_break(token)) refuse(token);
            const QString trimmed = token.trimmed();
            const auto match = named.match(trimmed);
            const QString address = match.hasMatch() ? match.captured(1) : trimmed;
            if (!workflow_rules::is_valid_email_token(address) || address.contains(QLatin1Char(','))) refuse(token);
        }
    }
    if (has_line_break(recipients.reply_to)) refuse(recipients.reply_to);
}

// --- Recipient fields ------------------------------------------------------------------------

Json WorkflowService::_recipient_render_context(const Json &context) {
    Json out = context.is_object() ? context : Json::object();
    const Json dates = _base_context();
    for (auto it = dates.begin(); it != dates.end(); ++it) out.erase(it.key());
    return out;
}

Recipients WorkflowService::_render_recipient_config(const Json &recipient_config, const Json &context) {
    const Json config = recipient_config.is_object() ? recipient_config : Json::object();
    const Json render_context = _recipient_render_context(context);
    auto field = [&](const char *key) {
        auto it = config.find(key);
        return _render_brace_template(it == config.end() ? QString() : _join_addresses(*it), render_context);
    };
    Recipients out;
    out.to = split_addresses(field("to"));
    out.cc = split_addresses(field("cc"));
    out.bcc = split_addresses(field("bcc"));
    out.reply_to = field("reply_to").trimmed();
    return out;
}

QString WorkflowService::_infer_filename_lookup_key(const Json &config) {
    const QStringList keys = _filename_placeholder_keys(config);
    return keys.isEmpty() ? QString() : keys.first();
}

QStringList WorkflowService::_filename_placeholder_keys(const Json &config) {
    QString pattern = json_key(config_section(config, "filters"), "filename_pattern").trimmed();
    if (pattern.isEmpty()) pattern = QStringLiteral("*");
    return workflow_rules::filename_lookup_keys(pattern);
}

Recipients WorkflowService::_recipients_from_row(const Json &recipient_config, const Json &context, const Json &row) {
    Recipients rendered = _render_recipient_config(recipient_config, context);
    if (rendered.to.isEmpty())
        rendered.to = split_addresses(_first_non_empty(
            {Json(_recipient_field_value(row, QStringLiteral("to"))), Json(_recipient_field_value(row, QStringLiteral("email")))}));
    if (rendered.cc.isEmpty()) rendered.cc = split_addresses(_recipient_field_value(row, QStringLiteral("cc")));
    if (rendered.bcc.isEmpty()) rendered.bcc = split_addresses(_recipient_field_value(row, QStringLiteral("bcc")));
    if (rendered.reply_to.isEmpty()) rendered.reply_to = _recipient_field_value(row, QStringLiteral("reply_to")).trimmed();
    return rendered;
}

Recipients WorkflowService::_resolve_recipients(const Workflow &workflow, Json &context, const Json *chosen_row,
                                                RunAddressBooks *books) const {
    if (!context.is_object()) context = Json::object();
    const Json recipients_config = config_section(workflow.config, "recipients");
    Recipients rendered = _render_recipient_config(recipients_config, context);
    if (!address_book_mode(recipients_config)) return rendered;
    if (chosen_row) return _recipients_from_row(recipients_config, context, *chosen_row);
    const auto book_id = address_book_id(recipients_config);
    if (!book_id) return rendered;
    std::optional<RunAddressBooks> own;
    if (!books) books = &own.emplace(*_storage);
    const AddressBook *book = books->book(*book_id);
    if (!book) return rendered;

    const bool send_folder = workflow.category == CATEGORY_SEND_FOLDER;
    const QString lookup_variable = json_key(recipients_config, "lookup_variable").trimmed();
    const QString lookup_column = json_key(recipients_config, "address_book_column").trimmed();
    std::vector<std::pair<QString, QString>> candidates;
    if (send_folder) {
        const QStringList selectors = _filename_placeholder_keys(workflow.config);
        bool any_value = false;
        for (const QString &key : selectors)
            if (!json_key(context, key.toStdString().c_str()).trimmed().isEmpty()) any_value = true;
        if (!selectors.isEmpty() && !any_value)
            throw check_error(td(QStringLiteral("workflow.runtime.send_folder_lookup_selector_missing"),
                                 QStringLiteral("Send from Folder could not extract an address-book selector value "
                                                "from the triggering filename.")));
        for (const QString &key : selectors) candidates.emplace_back(key, key);
        if (!lookup_variable.isEmpty() && !lookup_column.isEmpty())
            candidates.emplace_back(lookup_variable, lookup_column);
    } else {
        const QString inferred = _infer_filename_lookup_key(workflow.config);
        const QString fallback = inferred.isEmpty() ? QStringLiteral("customer_id") : inferred;
        candidates.emplace_back(lookup_variable.isEmpty() ? fallback : lookup_variable,
                                lookup_column.isEmpty() ? fallback : lookup_column);
    }

    std::vector<AddressBookRow> rows;
    QString tried_column, tried_value;
    for (const auto &[key, column] : candidates) {
        const QString value = json_key(context, key.toStdString().c_str()).trimmed();
        if (value.isEmpty() || column.trimmed().isEmpty()) continue;
        tried_column = column;
        tried_value = value;
        rows = books->rows_matching(*book_id, value, column);
        if (!rows.empty()) break;
    }
    if (rows.empty()) {
        if (send_folder)
            throw check_error(td(QStringLiteral("workflow.runtime.send_folder_lookup_no_match"),
                                 QStringLiteral("Send from Folder could not resolve an address-book row from "
                                                "triggering filename placeholders.")));
        return rendered;
    }
    if (rows.size() > 1)
        throw check_error(_format_translation(
            QStringLiteral("workflow.address_book_lookup_ambiguous"),
            QStringLiteral("Address-book lookup is ambiguous for workflow '{workflow_name}'. Column '{column}' "
                           "contains duplicate value '{value}'."),
            {{QStringLiteral("workflow_name"), workflow.name},
             {QStringLiteral("column"), tried_column},
             {QStringLiteral("value"), tried_value}}));

    const AddressBookRow &row = rows.front();
    for (auto it = row.begin(); it != row.end(); ++it) context[it.key()] = it.value();
    Json &by_book = context["Addressbook"];
    if (!by_book.is_object()) by_book = Json::object();
    by_book[book->name.toStdString()] = row;

    if (send_folder) return _render_recipient_config(recipients_config, context);
    return _recipients_from_row(recipients_config, context, row);
}

// --- Address-book checks before a run -----------------------------------------------------------

std::vector<std::pair<QString, QStringList>> WorkflowService::_recipient_columns_from_config(const Json &recipients) {
    std::vector<std::pair<QString, QStringList>> out;
    for (const char *field : {"to", "cc", "bcc", "reply_to"}) {
        auto it = recipients.is_object() ? recipients.find(field) : recipients.end();
        const QString text = it == recipients.end() ? QString() : _join_addresses(*it);
        out.emplace_back(QString::fromLatin1(field), workflow_rules::placeholder_columns_in_value(text.trimmed()));
    }
    return out;
}

// The same column rules as the editors' mail check, over the book as stored when the run starts.
void WorkflowService::_validate_runtime_address_book_recipient_fields(const Workflow &workflow,
                                                                      bool require_to_non_empty,
                                                                      RunAddressBooks *books) const {
    const Json recipients = config_section(workflow.config, "recipients");
    if (!address_book_mode(recipients)) return;
    const auto book_id = address_book_id(recipients);
    if (!book_id)
        throw check_error(td(QStringLiteral("workflow.runtime.address_book_required_for_mode"),
                             QStringLiteral("Recipient mode 'address_book' requires selecting an address book.")));
    std::optional<RunAddressBooks> own;
    if (!books) books = &own.emplace(*_storage);
    const std::vector<AddressBookRow> &rows = books->rows(*book_id);
    if (rows.empty()) return;
    std::vector<workflow_rules::RecipientField> fields;
    for (const char *field : {"to", "cc", "bcc", "reply_to"}) {
        auto it = recipients.find(field);
        const QString text = it == recipients.end() ? QString() : _join_addresses(*it);
        const bool is_to = QLatin1String(field) == QLatin1String("to");
        fields.push_back({QString::fromLatin1(field), text, QStringLiteral("The address-book field"),
                          is_to && require_to_non_empty});
    }
    if (const auto failure = workflow_rules::check_recipient_placeholder_columns(fields, rows))
        throw check_error(failure->message.text(format_translation_fn()));
}

// --- Template variant ----------------------------------------------------------------------------

bool WorkflowService::_template_variant_has_content(const MailTemplate &template_model) {
    for (const QString *part : {&template_model.subject_template, &template_model.heading_html,
                                &template_model.body_html, &template_model.signature_html,
                                &template_model.plain_text_template})
        if (!part->trimmed().isEmpty()) return true;
    return false;
}

std::optional<MailTemplate> WorkflowService::_resolve_template_variant(
    const std::optional<MailTemplate> &template_model, const Json &template_config, const Json &context,
    const std::vector<MailTemplate> *templates) const {
    if (!template_model) return std::nullopt;
    const QString set_name = template_model->name.trimmed().toLower();
    std::vector<MailTemplate> stored;
    if (!templates) templates = &(stored = _storage->list_mail_templates());
    std::vector<MailTemplate> variants;
    for (const MailTemplate &candidate : *templates)
        if (candidate.name.trimmed().toLower() == set_name) variants.push_back(candidate);
    if (variants.empty()) variants.push_back(*template_model);
    MailTemplate default_variant = *template_model;
    for (const MailTemplate &variant : variants) {
        if (variant.is_default_language) {
            default_variant = variant;
            break;
        }
    }

    const QString mode = json_key(template_config, "language_mode");
    if (mode.isEmpty()) return template_model;
    QString wanted = mode.trimmed().toLower();
    if (wanted == QLatin1String("address_book_lang"))
        wanted = json_key(context, "lang_code").trimmed().toLower();
    if (wanted.isEmpty()) return default_variant;
    MailTemplate chosen = default_variant;
    for (const MailTemplate &variant : variants) {
        if (variant.lang_code.trimmed().toLower() == wanted) {
            chosen = variant;
            break;
        }
    }
    if (chosen.id != default_variant.id && !_template_variant_has_content(chosen) &&
        _template_variant_has_content(default_variant))
        return default_variant;
    return chosen;
}

// --- Template mail --------------------------------------------------------------------------------

std::vector<std::pair<QString, QString>> WorkflowService::_thread_headers_for_message(const FetchedMessage &message) {
    // A folded header keeps its line breaks as received; the id itself never holds one.
    const QString id = one_line(message.internet_message_id).simplified();
    if (id.isEmpty()) return {};
    return {{QStringLiteral("In-Reply-To"), id}, {QStringLiteral("References"), id}};
}

RenderedBundle WorkflowService::_compose_forward_email(const FetchedMessage &message) {
    const QString subject = message.subject.trimmed(), from = message.from.trimmed(), to = message.to.trimmed(),
                  date = message.date.trimmed(), text_body = message.body.trimmed(),
                  html_body = message.html_body.trimmed();
    RenderedBundle out;
    out.subject = subject.isEmpty() ? QStringLiteral("Forwarded message") : subject;
    if (!out.subject.toLower().startsWith(QLatin1String("fwd:"))) out.subject.prepend(QStringLiteral("Fwd: "));

    const std::vector<std::pair<QString, QString>> headers = {
        {QStringLiteral("From:"), from}, {QStringLiteral("Date:"), date}, {QStringLiteral("Subject:"), subject},
        {QStringLiteral("To:"), to}};
    QStringList lines = {QStringLiteral("---------- Forwarded message ----------")};
    QString block = QStringLiteral("<hr><p><strong>Forwarded message</strong></p>");
    for (const auto &[label, value] : headers) {
        if (value.isEmpty()) continue;
        lines << label + QLatin1Char(' ') + value;
        block += QStringLiteral("<p><strong>%1</strong> %2</p>").arg(label, html_escape_text(value));
    }
    out.text = lines.join(QLatin1Char('\n'));
    if (!text_body.isEmpty()) out.text += QStringLiteral("\n\n") + text_body;

    const QString fragment = MailService::_extract_html_body_fragment(html_body).trimmed();
    if (!fragment.isEmpty())
        out.html = QStringLiteral("<html><body>") + block + fragment + QStringLiteral("</body></html>");
    else if (!text_body.isEmpty())
        out.html = QStringLiteral("<html><body>") + block +
                   QStringLiteral("<pre style=\"white-space:pre-wrap; font-family:Arial, Helvetica, sans-serif;\">") +
                   html_escape_text(text_body) + QStringLiteral("</pre></body></html>");
    else
        out.html = QStringLiteral("<html><body>") + block + QStringLiteral("</body></html>");
    return out;
}

bool WorkflowService::_is_account_failure(const std::exception &error) {
    // A message that went over and was never confirmed failed alone: counted against it, so
    // it is not offered again on every pass.
    if (dynamic_cast<const SmtpUnconfirmedError *>(&error)) return false;
    if (dynamic_cast<const MailAccountError *>(&error) || dynamic_cast<const MailConnectionError *>(&error))
        return true;
    // 421: the server is closing the session, whatever command it answered.
    const auto *command = dynamic_cast<const SmtpCommandError *>(&error);
    return command && command->code() == 421;
}

const std::vector<SMTPAccount> &RunMailer::smtp_accounts() {
    if (!_accounts) _accounts = _storage.list_smtp_accounts();
    return *_accounts;
}

const std::vector<MailTemplate> &RunMailer::mail_templates() {
    if (!_templates) _templates = _storage.list_mail_templates();
    return *_templates;
}

void WorkflowService::_send_template_email(const Workflow &workflow, const Json &given_context,
                                           const Recipients &recipients, const QStringList &attachments,
                                           const FetchedMessage *message, const QString &action_mode,
                                           RunMailer *mailer) const {
    std::optional<RunMailer> own;
    if (!mailer) mailer = &own.emplace(*_mail_service, *_storage);
    Json context = given_context.is_object() ? given_context : Json::object();
    context["workflow_name"] = workflow.name;
    context["WorkflowName"] = workflow.name;
    Json workflow_map = Json{{"name", workflow.name}};
    if (given_context.is_object() && given_context.contains("workflow") && given_context["workflow"].is_object())
        for (auto it = given_context["workflow"].begin(); it != given_context["workflow"].end(); ++it)
            workflow_map[it.key()] = it.value();
    context["workflow"] = workflow_map;

    std::optional<SMTPAccount> account;
    for (const SMTPAccount &candidate : mailer->smtp_accounts())
        if (workflow.smtp_account_id && candidate.id == workflow.smtp_account_id) account = candidate;
    if (!account)
        throw check_error(td(QStringLiteral("workflow.smtp_required_runtime"),
                             QStringLiteral("Workflow requires an SMTP account")));
    // Templates read the account's sender variables as {sender.<name>}.
    context["sender"] = build_sender_template_context(normalize_sender_template_fields(account->sender_fields_json),
                                                      account->sender_display_name, account->sender_email,
                                                      account->reply_to)["sender"];

    const Json template_config = config_section(workflow.config, "template");
    std::optional<MailTemplate> selected;
    if (auto it = template_config.find("template_id"); it != template_config.end()) {
        if (const auto template_id = json_optional_id(*it)) {
            for (const MailTemplate &candidate : mailer->mail_templates())
                if (candidate.id == template_id) selected = candidate;
        }
    }
    const auto variant = _resolve_template_variant(selected, template_config, context, &mailer->mail_templates());
    if (!variant && (action_mode == QLatin1String("send") || action_mode == QLatin1String("reply"))) {
        const QString action = action_mode == QLatin1String("reply")
                                   ? td(QStringLiteral("respond.mode_reply"), QStringLiteral("Reply to sender"))
                                   : td(QStringLiteral("respond.mode_send"), QStringLiteral("Send mail"));
        throw check_error(_format_translation(
            QStringLiteral("respond.template_required_for_action"),
            QStringLiteral("Respond to Emails workflow action '{action}' requires a selected mail template."),
            {{QStringLiteral("action"), action}}));
    }

    const RenderedBundle rendered = _mail_template_service->render_bundle(variant, context);
    OutgoingEmail email;
    email.subject = rendered.subject.isEmpty() ? workflow.name : rendered.subject;
    email.html_body = rendered.html;
    email.text_body = rendered.text;
    const QString body_format = json_key(template_config, "body_format");
    // A forward carries the incoming message's images instead (below).
    const bool forwarding = message && action_mode == QLatin1String("forward");
    if (!forwarding && !rendered.html.isEmpty() && body_format.trimmed().toLower() != QLatin1String("text_only")) {
        const MailTemplateService::MailImages images =
            _mail_template_service->template_images_for_mail(variant, rendered.html);
        // A mail whose image the recipient could never see is not sent.
        if (!images.missing.isEmpty())
            throw check_error(_format_translation(QStringLiteral("workflow.runtime.template_image_missing"),
                                                  QStringLiteral("The template image '{file}' is missing."),
                                                  {{QStringLiteral("file"), images.missing.first()}}));
        email.inline_image_paths = images.paths;
    }
    if (message) {
        email.extra_headers = _thread_headers_for_message(*message);
        // Marks the answer as automatic (RFC 3834), so other responders leave it alone, and as
        // ours, so this responder never answers it when it comes back.
        email.extra_headers.emplace_back(QStringLiteral("Auto-Submitted"), QStringLiteral("auto-replied"));
        email.extra_headers.emplace_back(QStringLiteral("X-Envelorix-Generated"), QStringLiteral("responder"));
        if (action_mode == QLatin1String("forward")) {
            email.inline_image_paths.clear();
            for (const QString &path : message->inline_image_paths) email.inline_image_paths << expand_user(path);
            const RenderedBundle forward = _compose_forward_email(*message);
            email.subject = forward.subject;
            email.html_body = forward.html;
            email.text_body = forward.text;
        } else if (action_mode == QLatin1String("reply") && rendered.subject.trimmed().isEmpty() &&
                   !message->subject.trimmed().isEmpty()) {
            const QString incoming = message->subject.trimmed();
            email.subject = incoming.toLower().startsWith(QLatin1String("re:")) ? incoming
                                                                                 : QStringLiteral("Re: ") + incoming;
        }
    }

    email.to_addresses = recipients.to;
    email.cc_addresses = recipients.cc;
    email.bcc_addresses = recipients.bcc;
    email.reply_to = recipients.reply_to.trimmed().isEmpty() ? account->reply_to : recipients.reply_to;
    _check_envelope(Recipients{email.to_addresses, email.cc_addresses, email.bcc_addresses, email.reply_to});
    for (const QString &path : attachments)
        if (!path.isEmpty()) email.attachment_paths << path;
    email.body_format = json_key(template_config, "body_format");
    if (email.body_format.isEmpty()) email.body_format = QStringLiteral("multipart");

    mailer->session().send_email(*account, email);
    // The mail is out: a store that refuses the event must not make it look unsent.
    _record_send(SendRecord::AfterSend, [&] {
        _logger->log_event(QStringLiteral("success"), QStringLiteral("email_send"),
                           english_format(QStringLiteral("Sent email for workflow {workflow_name}"),
                                           {{QStringLiteral("workflow_name"), workflow.name}}),
                           workflow.id, account->id, recipients.to.join(QStringLiteral(", ")));
    });
}

// --- Extra attachments --------------------------------------------------------------------------

bool WorkflowService::_attachment_pattern_matches(const QString &file_path, const QString &relative_path,
                                                  const QString &pattern) {
    return wildcard_match(QFileInfo(file_path).fileName(), pattern) || wildcard_match(relative_path, pattern);
}

QStringList WorkflowService::_dedupe_attachment_paths(const QStringList &paths) {
    QStringList out;
    QSet<QString> seen;
    for (const QString &path : paths) {
        const QFileInfo info(path);
        if (!info.exists() || !info.isFile()) continue;
        const QString resolved = resolved_path(path);
        if (seen.contains(resolved)) continue;
        seen.insert(resolved);
        out << path;
    }
    return out;
}

QStringList WorkflowService::_selected_attachment_files(const Json &config, const Json &context) const {
    const Json attachments = config_section(config, "attachments");
    std::vector<std::pair<QString, QString>> candidates;  // path, root folder
    auto fixed = attachments.find("fixed_files");
    if (fixed != attachments.end()) {
        const Json entries = fixed->is_array() ? *fixed : Json::array({*fixed});
        for (const Json &entry : entries) {
            const QString text = value_text(entry);
            if (text.trimmed().isEmpty()) continue;
            const QString path = expand_user(text);
            const QFileInfo info(path);
            if (info.isFile()) {
                candidates.emplace_back(path, info.absolutePath());
            } else if (info.isDir()) {
                QStringList files;
                QDirIterator walk(path, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
                while (walk.hasNext()) files << walk.next();
                files.sort();
                for (const QString &file : files) candidates.emplace_back(file, path);
            }
        }
    }

    const QString rendered_pattern =
        _render_brace_template(json_key(attachments, "related_pattern").trimmed(), context).trimmed();
    QStringList selected;
    if (rendered_pattern.isEmpty()) {
        for (const auto &[path, root] : candidates) selected << path;
    } else {
        QStringList patterns;
        for (const QString &piece : rendered_pattern.split(QLatin1Char(',')))
            if (!piece.trimmed().isEmpty()) patterns << piece.trimmed();
        if (patterns.isEmpty()) patterns << QStringLiteral("*");
        for (const auto &[path, root] : candidates) {
            const QString relative = QDir(root).relativeFilePath(path);
            for (const QString &pattern : patterns) {
                if (_attachment_pattern_matches(path, relative, pattern)) {
                    selected << path;
                    break;
                }
            }
        }
    }
    return _dedupe_attachment_paths(selected);
}

}  // namespace envelorix
