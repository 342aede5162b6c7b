// Plays the input as everything an IMAP server says, over as many connections as are opened,
// while the mail service reads a folder the way the responder does, lists the folders and
// searches, and then the client streams a batch of messages the way the backup does. The
// first byte sets how many bytes each read receives, so answers arrive whole or split at
// any point.

#include "envelorix/core/errors.h"
#include "envelorix/engine/respond/selection.h"
#include "envelorix/mail/imap_client.h"
#include "envelorix/mail/mail_errors.h"
#include "envelorix/services/mail_service.h"

#include <algorithm>
#include <cstdint>
#include <memory>

using namespace envelorix;

namespace {

struct ServerBytes {
    QByteArray bytes;
    qsizetype position = 0;
    qsizetype chunk = 1;
};

class FuzzTransport : public MailTransport {
public:
    explicit FuzzTransport(std::shared_ptr<ServerBytes> server) : _server(std::move(server)) {}
    void open(const QString &, quint16, bool, int) override {
        if (_server->position >= _server->bytes.size()) throw MailConnectionError(QStringLiteral("refused"));
    }
    void start_tls(const QString &, int) override {}
    QByteArray read_some(int) override {
        if (_server->position >= _server->bytes.size()) throw MailConnectionError(QStringLiteral("closed"));
        const QByteArray some = _server->bytes.mid(_server->position, _server->chunk);
        _server->position += some.size();
        return some;
    }
    qint64 bytes_pending() override { return 0; }
    void write_all(const QByteArray &, int) override {}
    void close() noexcept override {}

private:
    std::shared_ptr<ServerBytes> _server;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    auto server = std::make_shared<ServerBytes>();
    server->chunk = std::max<qsizetype>(1, data[0]);
    server->bytes = QByteArray(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    MailServiceOptions options;
    options.transport_factory = [server] { return std::make_unique<FuzzTransport>(server); };
    const MailService service({}, {}, options);
    IMAPAccount account;
    account.name = QStringLiteral("Fuzz");
    account.host = QStringLiteral("imap.example.test");
    account.port = 993;
    account.encryption_mode = QStringLiteral("ssl_tls");
    account.username = QStringLiteral("user");
    account.password = QStringLiteral("secret");
    account.folder = QStringLiteral("INBOX");
    try {
        service.fetch_chosen_messages(account, false, QString(),
                                      [](std::optional<quint64>, const std::vector<quint64> &found) {
                                          return choose_unexamined(found, UidSet(), 0, 3);
                                      });
    } catch (const AppError &) {
    }
    try {
        service.list_imap_folders(account);
    } catch (const AppError &) {
    }
    try {
        service.search_message_ids(account, QString(), true, 5);
    } catch (const AppError &) {
    }
    try {
        ImapClient client(options.transport_factory(), 1000);
        client.open(account.host, 993, true);
        client.login(account.username, account.password);
        if (uid_validity(client.select(account.folder))) client.capabilities();
        qsizetype held = 0;
        client.uid_fetch_each({3, 7}, "(UID BODY.PEEK[])", [&held](const ImapLine &line) {
            // The backup takes each line apart by its items.
            for (const FetchItem &item : fetch_items(line).items) held += item.value.value_or(QByteArray()).size();
            if (fetch_answer_uid(line)) held += fetch_item(line, "BODY[]").value_or(QByteArray()).size();
        });
        client.logout();
    } catch (const AppError &) {
    }
    return 0;
}
