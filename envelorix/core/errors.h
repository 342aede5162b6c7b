#pragma once

#include <QString>
#include <stdexcept>

namespace envelorix {

// Where code must tell failures apart; the message itself is always for the user.
enum class ErrorKind { General, Storage, Mail, Lookup, NotFound, Check, Io, Cipher, Cancelled };

// The one exception family of the program: what() is exactly the user-facing text.
class AppError : public std::runtime_error {
public:
    explicit AppError(const QString &message, ErrorKind kind = ErrorKind::General)
        : std::runtime_error(message.toStdString()), _message(message), _kind(kind) {}
    const QString &message() const noexcept { return _message; }
    ErrorKind kind() const noexcept { return _kind; }

private:
    QString _message;
    ErrorKind _kind;
};

inline AppError storage_error(const QString &m) { return AppError(m, ErrorKind::Storage); }
inline AppError io_error(const QString &m) { return AppError(m, ErrorKind::Io); }

// Text of any exception caught at a boundary.
inline QString error_text(const std::exception &e) {
    if (auto *app = dynamic_cast<const AppError *>(&e)) return app->message();
    return QString::fromUtf8(e.what());
}

}  // namespace envelorix
