// Recipients, address-book rows, template variants, attachments and the one template mail
// that every mail-sending runner uses.

#include "envelorix/core/errors.h"
#include "envelorix/engine/shared/message_rules.h"
#include "envelorix/engine/shared/recipient_fields.h"
#include "envelorix/engine/shared/run_address_books.h"
#include "envelorix/engine/shared/schedule_helper.h"
#include "envelorix/mail/mail_errors.h"
#include "envelorix/services/address_book_service.h"
#include "envelorix/store/logging_service.h"
#include "envelorix/services/mail_template_service.h"
#include "envelorix/services/workflow_config_rules.h"
#include "envelorix/store/storage.h"
#include "envelorix/engine/shared/runner_services.h"
#include "envelorix/core/utils.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QSet>

namespace envelorix {

namespace {

// A fixed empty object lets _send_template_email bind its context reference to an object without
// copying a context that is not an object.
const Json EMPTY_CONTEXT = Json::object();

// A missing key gives an empty text; any present value, whatever its type, goes through
// value_text.
QString json_key(const Json &object, const char *key) {
    auto it = object.find(key);
    return it == object.end() ? QString() : value_text(*it);
}

AppError check_error(const QString &message) { return AppError(message, ErrorKind::Check); }

// A NUL is refused along with CR and LF, since any of them could end or split a header line.
bool has_line_break(const QString &value) {
    return value.contains(QLatin1Char('\r')) || value.contains(QLatin1Char('\n')) || value.contains(QChar(0));
}

// Used for the value shown in a refusal message, so the refused text cannot break the message over
// lines.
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
    // An id of 0 means no book was chosen, the same as an absent key.
    if (id == 0) return std::nullopt;
    return id;
}

bool address_book_mode(const Json &recipients) {
    // The mode is matched after trimming and lowering, so " Address_Book " also selects the
    // address-book mode.
    return json_key(recipients, "mode").trimmed().toLower() == QLatin1String("address_book");
}

bool template_variant_has_content(const MailTemplate &template_model) {
    // A part made only of whitespace counts as empty. A variant with nothing but such parts is
    // passed over for a default that has content.
    for (const QString *part : {&template_model.subject_template, &template_model.heading_html,
                                &template_model.body_html, &template_model.signature_html,
                                &template_model.plain_text_template})
        if (!part->trimmed().isEmpty()) return true;
    return false;
}

bool attachment_pattern_matches(const QString &file_path, const QString &relative_path, const QRegularExpression &pattern) {
    // A pattern may name the bare file name or the path under the chosen folder; either match
    // selects the file.
    return pattern.match(QFileInfo(file_path).fileName()).hasMatch() || pattern.match(relative_path).hasMatch();
}

}  // namespace

// --- Addresses -------------------------------------------------------------------------------

// An envelope token is a bare address or one "Display Name <address>"; anything that a
// mail library could read as several recipients, or as extra header lines, is refused.
void RunnerServices::_check_envelope(const Recipients &recipients) const {
    // refuse always throws, so the first bad token ends the check.
    auto refuse = [this](const QString &value) {
        throw check_error(_format_translation(QStringLiteral("workflow.runtime.invalid_recipient_address"),
                                              QStringLiteral("Recipient '{value}' is not one valid email address."),
                                              {{QStringLiteral("value"), one_line(value)}}));
    };
    for (const QStringList *list : {&recipients.to, &recipients.cc, &recipients.bcc}) {
        for (const QString &token : *list) {
            // Every to, cc and bcc token must be one valid address without line breaks. reply_to
            // below is only checked for line breaks.
            if (has_line_break(token) || !workflow_rules::is_valid_recipient_token(token)) refuse(token);
        }
    }
    if (has_line_break(recipients.reply_to)) refuse(recipients.reply_to);
}

// --- Recipient fields ------------------------------------------------------------------------

Recipients RunnerServices::_resolve_recipients(const Workflow &workflow, Json &context, const Json *chosen_row,
                                                RunAddressBooks *books) const {
    // A context that is not an object is replaced, so that address-book columns can be merged into
    // it.
    if (!context.is_object()) context = Json::object();
    const Json recipients_config = config_section(workflow.config, "recipients");
    // These rendered recipients are the fallback, used when address-book mode is off, no book is
    // set, the book is not found or a lookup outside Send from Folder matches nothing.
    Recipients rendered = render_recipient_config(recipients_config, context);
    if (!address_book_mode(recipients_config)) return rendered;
    // A row the caller already chose wins over any lookup, and no book is read.
    if (chosen_row) return recipients_from_row(recipients_config, context, *chosen_row);
    const auto book_id = address_book_id(recipients_config);
    if (!book_id) return rendered;
    std::optional<RunAddressBooks> own;
    // Without shared books, this call loads its own. They live in own until the function returns,
    // and books points into them.
    if (!books) books = &own.emplace(*_storage);
    const AddressBook *book = books->book(*book_id);
    if (!book) return rendered;

    const bool send_folder = workflow.category == CATEGORY_SEND_FOLDER;
    const QString lookup_variable = json_key(recipients_config, "lookup_variable").trimmed();
    const QString lookup_column = json_key(recipients_config, "address_book_column").trimmed();
    std::vector<std::pair<QString, QString>> candidates;
    // Send from Folder tries each filename placeholder as both context key and column, then the
    // configured variable and column. At least one placeholder must carry a value, or the run
    // fails.
    if (send_folder) {
        const QStringList selectors = filename_placeholder_keys(workflow.config);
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
        const QString inferred = infer_filename_lookup_key(workflow.config);
        // Other runners use one pair. The configured variable and column each default to the key
        // inferred from the filename pattern, or to "customer_id" when none is inferred.
        const QString fallback = inferred.isEmpty() ? QStringLiteral("customer_id") : inferred;
        candidates.emplace_back(lookup_variable.isEmpty() ? fallback : lookup_variable,
                                lookup_column.isEmpty() ? fallback : lookup_column);
    }

    std::vector<AddressBookRow> rows;
    QString tried_column, tried_value;
    // Candidates with a blank value or column are skipped, and the first that yields rows wins.
    // tried_column and tried_value keep the last pair tried, for the ambiguity message.
    for (const auto &[key, column] : candidates) {
        const QString value = json_key(context, key.toStdString().c_str()).trimmed();
        if (value.isEmpty() || column.trimmed().isEmpty()) continue;
        tried_column = column;
        tried_value = value;
        rows = books->rows_matching(*book_id, value, column);
        if (!rows.empty()) break;
    }
    // No matching row is an error for Send from Folder; other runners fall back to the rendered
    // recipients.
    if (rows.empty()) {
        if (send_folder)
            throw check_error(td(QStringLiteral("workflow.runtime.send_folder_lookup_no_match"),
                                 QStringLiteral("Send from Folder could not resolve an address-book row from "
                                                "triggering filename placeholders.")));
        return rendered;
    }
    // Two or more rows with the same value are refused rather than guessed between.
    if (rows.size() > 1)
        throw check_error(_format_translation(
            QStringLiteral("workflow.address_book_lookup_ambiguous"),
            QStringLiteral("Address-book lookup is ambiguous for workflow '{workflow_name}'. Column '{column}' "
                           "contains duplicate value '{value}'."),
            {{QStringLiteral("workflow_name"), workflow.name},
             {QStringLiteral("column"), tried_column},
             {QStringLiteral("value"), tried_value}}));

    const AddressBookRow &row = rows.front();
    // The row's columns are copied to the context's top level, overwriting keys of the same name.
    // They are also stored under Addressbook.<book name>, so templates can name the book.
    for (auto it = row.begin(); it != row.end(); ++it) context[it.key()] = it.value();
    Json &by_book = context["Addressbook"];
    if (!by_book.is_object()) by_book = Json::object();
    by_book[book->name.toStdString()] = row;

    // Send from Folder renders the recipients config again over the enriched context; others take
    // the addresses from the row.
    if (send_folder) return render_recipient_config(recipients_config, context);
    return recipients_from_row(recipients_config, context, row);
}

// --- Address-book checks before a run -----------------------------------------------------------

// The same column rules as the editors' mail check, over the book as stored when the run starts.
void RunnerServices::_validate_runtime_address_book_recipient_fields(const Workflow &workflow,
                                                                      bool require_to_non_empty,
                                                                      RunAddressBooks *books) const {
    const Json recipients = config_section(workflow.config, "recipients");
    // Outside address-book mode there is nothing to check.
    if (!address_book_mode(recipients)) return;
    const auto book_id = address_book_id(recipients);
    if (!book_id)
        throw check_error(td(QStringLiteral("workflow.runtime.address_book_required_for_mode"),
                             QStringLiteral("Recipient mode 'address_book' requires selecting an address book.")));
    std::optional<RunAddressBooks> own;
    if (!books) books = &own.emplace(*_storage);
    const std::vector<AddressBookRow> &rows = books->rows(*book_id);
    // An empty book has no columns to check against, so it passes here.
    if (rows.empty()) return;
    std::vector<workflow_rules::RecipientField> fields;
    for (const char *field : {"to", "cc", "bcc", "reply_to"}) {
        auto it = recipients.find(field);
        const QString text = it == recipients.end() ? QString() : join_addresses(*it);
        const bool is_to = QLatin1String(field) == QLatin1String("to");
        // Each of to, cc, bcc and reply_to is joined into one text. Only "to" can be required to
        // be non-empty, and only when the caller asks for it.
        fields.push_back({QString::fromLatin1(field), text,
                          td(QStringLiteral("workflow.address_book_field_label"), QStringLiteral("The address-book field")),
                          is_to && require_to_non_empty});
    }
    if (const auto failure = workflow_rules::check_recipient_placeholder_columns(fields, rows))
        throw check_error(failure->message.text(format_translation_fn()));
}

// --- Template variant ----------------------------------------------------------------------------

std::optional<MailTemplate> RunnerServices::_resolve_template_variant(
    const std::optional<MailTemplate> &template_model, const Json &template_config, const Json &context,
    const std::vector<MailTemplate> *templates) const {
    // With no template selected there is no variant.
    if (!template_model) return std::nullopt;
    const QString set_name = template_model->name.trimmed().toLower();
    std::vector<MailTemplate> stored;
    // Without a given list, the templates are read from storage once into stored, which outlives
    // the loops below.
    if (!templates) templates = &(stored = _storage->list_mail_templates());
    std::vector<MailTemplate> variants;
    // The variants are the templates whose names match the selected one, ignoring case and
    // surrounding spaces. If none match, the selected template stands alone.
    for (const MailTemplate &candidate : *templates)
        if (candidate.name.trimmed().toLower() == set_name) variants.push_back(candidate);
    if (variants.empty()) variants.push_back(*template_model);
    MailTemplate default_variant = *template_model;
    // The default is the first variant flagged as default language. If none is flagged, it is the
    // selected template itself.
    for (const MailTemplate &variant : variants) {
        if (variant.is_default_language) {
            default_variant = variant;
            break;
        }
    }

    const QString mode = json_key(template_config, "language_mode");
    // Without a language_mode, the selected template is used as it is, even when it is not the
    // default variant.
    if (mode.isEmpty()) return template_model;
    QString wanted = mode.trimmed().toLower();
    // address_book_lang reads the language from the context's lang_code, which a merged
    // address-book row may have set. An empty code gives the default variant.
    if (wanted == QLatin1String("address_book_lang"))
        wanted = json_key(context, "lang_code").trimmed().toLower();
    if (wanted.isEmpty()) return default_variant;
    // The first variant whose lang_code matches wins; no match keeps the default.
    MailTemplate chosen = default_variant;
    for (const MailTemplate &variant : variants) {
        if (variant.lang_code.trimmed().toLower() == wanted) {
            chosen = variant;
            break;
        }
    }
    // An empty translation yields to a default that has content. A chosen variant with every part
    // blank therefore sends the default text instead of an empty mail.
    if (chosen.id != default_variant.id && !template_variant_has_content(chosen) &&
        template_variant_has_content(default_variant))
        return default_variant;
    return chosen;
}

// --- Template mail --------------------------------------------------------------------------------

const std::vector<SMTPAccount> &RunMailer::smtp_accounts() {
    // Accounts and templates are read from storage on first use and kept for the rest of this
    // mailer's life.
    if (!_accounts) _accounts = _storage.list_smtp_accounts();
    return *_accounts;
}

const std::vector<MailTemplate> &RunMailer::mail_templates() {
    if (!_templates) _templates = _storage.list_mail_templates();
    return *_templates;
}

SMTPAccount RunnerServices::_template_mail_account(const Workflow &workflow, RunMailer &mailer) const {
    // A workflow without an account id, or whose account no longer exists, is a check error.
    for (const SMTPAccount &candidate : mailer.smtp_accounts())
        if (workflow.smtp_account_id && candidate.id == workflow.smtp_account_id) return candidate;
    throw check_error(td(QStringLiteral("workflow.smtp_required_runtime"), QStringLiteral("Workflow requires an SMTP account")));
}

std::optional<MailTemplate> RunnerServices::_template_mail_template(const Workflow &workflow, const QString &action_mode,
                                                                    RunMailer &mailer) const {
    const Json template_config = config_section(workflow.config, "template");
    // A template_id that names no stored template is treated as no template being set.
    if (auto it = template_config.find("template_id"); it != template_config.end()) {
        if (const auto template_id = json_optional_id(*it)) {
            for (const MailTemplate &candidate : mailer.mail_templates())
                if (candidate.id == template_id) return candidate;
        }
    }
    // Only send and reply require a template; other modes go on without one.
    if (action_mode == QLatin1String("send") || action_mode == QLatin1String("reply")) {
        const QString action = action_mode == QLatin1String("reply")
                                   ? td(QStringLiteral("respond.mode_reply"), QStringLiteral("Reply to sender"))
                                   : td(QStringLiteral("respond.mode_send"), QStringLiteral("Send mail"));
        throw check_error(_format_translation(
            QStringLiteral("respond.template_required_for_action"),
            QStringLiteral("Respond to Emails workflow action '{action}' requires a selected mail template."),
            {{QStringLiteral("action"), action}}));
    }
    return std::nullopt;
}

std::vector<SmtpRefusedRecipient> RunnerServices::_send_template_email(
    const Workflow &workflow, const Json &given_context, const Recipients &recipients,
    const MailAttachments &attachments, FetchedMessage *message, const QString &action_mode,
    RunMailer *mailer) const {
    std::optional<RunMailer> own;
    // Without a shared mailer, one is made for this call alone.
    if (!mailer) mailer = &own.emplace(*_mail_service, *_storage);
    // What the mail adds to the context, set over it when the template is rendered: the context
    // itself is not copied, for it may hold a message's body.
    const Json &context = given_context.is_object() ? given_context : EMPTY_CONTEXT;
    Json added = Json::object();
    added["workflow_name"] = workflow.name;
    added["WorkflowName"] = workflow.name;
    // The workflow map starts with the name, and then the context's own workflow object is laid
    // over it, which may replace the name.
    Json workflow_map = Json{{"name", workflow.name}};
    if (given_context.is_object() && given_context.contains("workflow") && given_context["workflow"].is_object())
        for (auto it = given_context["workflow"].begin(); it != given_context["workflow"].end(); ++it)
            workflow_map[it.key()] = it.value();
    added["workflow"] = workflow_map;

    // The account lookup throws when there is none, so nothing is rendered or sent without an
    // account.
    const std::optional<SMTPAccount> account = _template_mail_account(workflow, *mailer);
    // Templates read the account's sender variables as {sender.<name>}.
    added["sender"] = build_sender_template_context(normalize_sender_template_fields(account->sender_fields_json),
                                                      account->sender_display_name, account->sender_email,
                                                      account->reply_to)["sender"];

    const Json template_config = config_section(workflow.config, "template");
    const std::optional<MailTemplate> selected = _template_mail_template(workflow, action_mode, *mailer);
    // A selected template always gives a variant.
    const auto variant = _resolve_template_variant(selected, template_config, context, &mailer->mail_templates());

    const RenderedBundle rendered = _mail_template_service->render_bundle(variant, context, added);
    OutgoingEmail email;
    // An empty rendered subject falls back to the workflow's name.
    email.subject = rendered.subject.isEmpty() ? workflow.name : rendered.subject;
    email.html_body = rendered.html;
    email.text_body = rendered.text;
    const QString body_format = json_key(template_config, "body_format");
    // A forward carries the incoming message's images instead (below).
    const bool forwarding = message && action_mode == QLatin1String("forward");
    // Template images are only attached for an HTML body that is not text_only, and never for a
    // forward.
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
        // The thread headers tie the answer to the incoming message.
        email.extra_headers = thread_headers_for_message(*message);
        // Marks the answer as automatic (RFC 3834), so other responders leave it alone, and as
        // ours, so this responder never answers it when it comes back.
        email.extra_headers.emplace_back(QStringLiteral("Auto-Submitted"), QStringLiteral("auto-replied"));
        email.extra_headers.emplace_back(QStringLiteral("X-Envelorix-Generated"), QStringLiteral("responder"));
        if (action_mode == QLatin1String("forward")) {
            email.inline_image_paths.clear();
            // The forward carries the incoming message's own images, with the user's home expanded
            // in their paths, instead of the template's.
            for (const QString &path : message->inline_image_paths) email.inline_image_paths << expand_user(path);
            // The message's texts go into the forward: it is not read after this.
            const RenderedBundle forward = compose_forward_email(std::move(*message));
            email.subject = forward.subject;
            email.html_body = forward.html;
            email.text_body = forward.text;
        } else if (action_mode == QLatin1String("reply") && rendered.subject.trimmed().isEmpty() &&
                   !message->subject.trimmed().isEmpty()) {
            const QString incoming = message->subject.trimmed();
            // The prefix check ignores case, so "RE: Invoice" stays as it is and "Invoice" becomes
            // "Re: Invoice".
            email.subject = incoming.toLower().startsWith(QLatin1String("re:")) ? incoming
                                                                                 : QStringLiteral("Re: ") + incoming;
        }
    }

    email.to_addresses = recipients.to;
    email.cc_addresses = recipients.cc;
    email.bcc_addresses = recipients.bcc;
    // A blank reply-to falls back to the account's reply-to.
    email.reply_to = recipients.reply_to.trimmed().isEmpty() ? account->reply_to : recipients.reply_to;
    // The check runs on the final addresses, after the reply-to fallback.
    _check_envelope(Recipients{email.to_addresses, email.cc_addresses, email.bcc_addresses, email.reply_to});
    email.attachment_files = attachments.files();
    // Paths not yet opened are opened now. A missing file gives no attachment and the mail goes on
    // without it.
    for (const QString &path : attachments.unopened()) {
        if (path.isEmpty()) continue;
        try {
            if (AttachedFile file = _open_attachment(workflow, path)) email.attachment_files.push_back(std::move(file));
        } catch (const AppError &error) {
            // A part of the message forwarded that cannot be opened is that message's failure: it
            // is set aside, named, and the run goes on with the others.
            if (!forwarding || error.kind() != ErrorKind::Io) throw;
            throw MailError(error.message());
        }
    }
    // The body format defaults to multipart when the template config does not set one.
    email.body_format = json_key(template_config, "body_format");
    if (email.body_format.isEmpty()) email.body_format = QStringLiteral("multipart");

    std::vector<SmtpRefusedRecipient> refused;
    // Recipients the server refused are collected here and returned to the caller, since the rest
    // of the mail was sent.
    mailer->session().send_email(*account, email, &refused);
    // The mail is out: a store that refuses the event must not make it look unsent.
    _record_send(SendRecord::AfterSend, [&] {
        _logger->log_event(QStringLiteral("success"), QStringLiteral("email_send"),
                           english_format(QStringLiteral("Sent email for workflow {workflow_name}"),
                                           {{QStringLiteral("workflow_name"), workflow.name}}),
                           workflow.id, account->id, recipients.to.join(QStringLiteral(", ")));
    });
    return refused;
}

// --- Extra attachments --------------------------------------------------------------------------

AttachedFile RunnerServices::_open_attachment(const Workflow &workflow, const QString &path) const {
    auto file = std::make_shared<OpenedFile>(OpenedFile::open(path));
    file->release();  // opened again, checked to be this version, when the mail is built
    if (file->is_open()) return file;
    // A missing file is skipped without a word; any other refusal is logged as a warning.
    if (file->refusal() != FileRefusal::Missing) _warn_refused_file(workflow, path, file->refusal());
    return nullptr;
}

void RunnerServices::_warn_refused_file(const Workflow &workflow, const QString &path, FileRefusal refusal) const {
    // The warning is logged only when _first_notice accepts the key built from the workflow id (0
    // when there is none) and the path.
    if (!_first_notice(QStringLiteral("unread file\n%1\n%2").arg(workflow.id.value_or(0)).arg(path))) return;
    _logger->log_event(
        QStringLiteral("warning"), QStringLiteral("workflow_file_skipped"),
        english_format(QStringLiteral("{workflow_name} did not read {path}: {reason}"),
                       {{QStringLiteral("workflow_name"), workflow.name},
                        {QStringLiteral("path"), path},
                        {QStringLiteral("reason"), file_refusal_reason(refusal)}}),
        workflow.id, std::nullopt, path,
        QStringLiteral("Nothing of it was read or sent. A link is followed only to an ordinary file, never to a "
                       "file of the system (such as /proc or /sys) or to one of the program's own files."));
}

QStringList RunnerServices::_selected_attachment_files(const Json &config, const Json &context) const {
    const Json attachments = config_section(config, "attachments");
    std::vector<std::pair<QString, QString>> candidates;  // path, root folder
    auto fixed = attachments.find("fixed_files");
    if (fixed != attachments.end()) {
        // A single value is treated as a one-entry list.
        const Json entries = fixed->is_array() ? *fixed : Json::array({*fixed});
        for (const Json &entry : entries) {
            const QString text = value_text(entry);
            if (text.trimmed().isEmpty()) continue;
            const QString path = expand_user(text);
            const QFileInfo info(path);
            // A file's root is its own folder. A folder is walked with its subfolders and hidden
            // files, sorted for a stable order, and is the root of each file found. A path that is
            // neither is skipped.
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

    // The pattern's values (a file name, a mail's subject, a book cell) match only themselves:
    // a subject "*" or a file named "x,Z*.pdf" selects no more than a file of that very name.
    // Only a pattern left empty by what the user typed selects every candidate.
    const std::vector<PatternText> pieces =
        split_pattern(render_brace_pattern(json_key(attachments, "related_pattern"), context), QLatin1Char(','));
    QStringList selected;
    if (pieces.empty()) {
        for (const auto &[path, root] : candidates) selected << path;
    } else {
        std::vector<QRegularExpression> patterns;
        // Matching is case-sensitive, so "*.PDF" does not select "x.pdf".
        for (const PatternText &piece : pieces) patterns.push_back(wildcard_expression(piece, Qt::CaseSensitive));
        for (const auto &[path, root] : candidates) {
            const QString relative = QDir(root).relativeFilePath(path);
            for (const QRegularExpression &pattern : patterns) {
                if (attachment_pattern_matches(path, relative, pattern)) {
                    selected << path;
                    break;
                }
            }
        }
    }
    // A file reached through two entries, such as a fixed file that also lies in a fixed folder,
    // is kept once.
    return dedupe_attachment_paths(selected);
}

}  // namespace envelorix
