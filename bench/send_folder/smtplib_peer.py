"""Peer for bench/send_folder/run: mails each file of a folder with smtplib and the email
package, the same message shape as the program (plain and HTML alternatives, the file
attached). By default one connection per mail (EHLO, STARTTLS, EHLO, AUTH, MAIL, RCPT,
DATA, QUIT); with --reuse one connection and one login for all mails (MAIL, RCPT, DATA per
mail, QUIT at the end). Prints mails=... seconds=... for the send loop alone (interpreter
start not counted).
Usage: smtplib_peer.py [--reuse] FILES_DIR PORT CA_FILE USER PASSWORD
"""

import mimetypes
import os
import smtplib
import ssl
import sys
import time
from email.message import EmailMessage
from email.utils import formatdate, make_msgid


def main():
    args = sys.argv[1:]
    reuse = args[:1] == ["--reuse"]
    if reuse:
        args = args[1:]
    files_dir, port, ca_file, user, password = args[:5]
    port = int(port)
    names = sorted(n for n in os.listdir(files_dir) if os.path.isfile(os.path.join(files_dir, n)))
    context = ssl.create_default_context(cafile=ca_file)

    def connect():
        client = smtplib.SMTP("localhost", port, timeout=30)
        client.starttls(context=context)
        client.login(user, password)
        return client

    start = time.perf_counter()
    shared = connect() if reuse else None
    for name in names:
        path = os.path.join(files_dir, name)
        base = os.path.splitext(name)[0]
        message = EmailMessage()
        message["From"] = "Shop Team <shop@example.test>"
        message["To"] = "client@example.test"
        message["Subject"] = f"File {name}"
        message["Date"] = formatdate(localtime=True)
        message["Message-ID"] = make_msgid(domain="example.test")
        message.set_content(f"Hello, here is {base}.\n")
        message.add_alternative(f"<p>Hello, here is {base}.</p>\n", subtype="html")
        kind = mimetypes.guess_type(name)[0] or "application/octet-stream"
        maintype, subtype = kind.split("/", 1)
        with open(path, "rb") as handle:
            message.add_attachment(handle.read(), maintype=maintype, subtype=subtype, filename=name)
        if shared:
            shared.send_message(message)
        else:
            with connect() as client:
                client.send_message(message)
    if shared:
        shared.quit()
    seconds = time.perf_counter() - start
    print(f"mails={len(names)} seconds={seconds:.6f}")


if __name__ == "__main__":
    main()
