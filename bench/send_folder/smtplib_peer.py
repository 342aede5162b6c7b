"""Peer for bench/send_folder/run: mails each file of a folder with smtplib and the email
package, one connection per mail (EHLO, STARTTLS, EHLO, AUTH, MAIL, RCPT, DATA, QUIT),
the same message shape as the program (plain and HTML alternatives, the file attached).
Prints mails=... seconds=... for the send loop alone (interpreter start not counted).
Usage: smtplib_peer.py FILES_DIR PORT CA_FILE USER PASSWORD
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
    files_dir, port, ca_file, user, password = sys.argv[1:6]
    port = int(port)
    names = sorted(n for n in os.listdir(files_dir) if os.path.isfile(os.path.join(files_dir, n)))
    context = ssl.create_default_context(cafile=ca_file)
    start = time.perf_counter()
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
        with smtplib.SMTP("localhost", port, timeout=30) as client:
            client.starttls(context=context)
            client.login(user, password)
            client.send_message(message)
    seconds = time.perf_counter() - start
    print(f"mails={len(names)} seconds={seconds:.6f}")


if __name__ == "__main__":
    main()
