"""SMTP server for the mail tests, on free loopback ports.

Listeners: "plain" (no TLS, no STARTTLS), "starttls" (STARTTLS required before MAIL),
"implicit" (TLS from the first byte), the same two TLS kinds with an untrusted
certificate, "idle_starttls": STARTTLS with a session that the server ends (421)
after IDLE_SECONDS in which the client sent nothing (bytes of a message count as activity,
so a long message that streams in is never cut off), and "pipelining" (no TLS) and
"pipelining_starttls" whose EHLO offers PIPELINING (RFC 2920), so a client may send MAIL,
RCPT and DATA together. AUTH PLAIN, LOGIN and CRAM-MD5; the recipient
refused@example.test is refused with 550; a message to hangup@example.test is accepted,
then the server drops the connection; a message to slow@example.test is stored, and
answered only after SLOW_SECONDS (as a server scanning a large attachment); a message to
dropped@example.test is stored, then the connection is closed before the final "." is
answered, and one to unanswered@example.test is stored and its final "." never answered;
the recipient closing@example.test is answered 421 and the connection closed; a message to
cut@example.test gets its DATA answered 354, the first bytes of its content read and the
connection dropped before its end, the first time since the last clear: cut.begun is written
before the 354 and cut.done once the connection is shut, and while they are there a message
to it is taken as any other; the user
"nocram" fails CRAM-MD5 but may log in otherwise. A message to rejected@example.test is
refused at the end of its data (554), as a server's content filter does, and not stored. A session logged in as the user "limited" has a recipient limit of one: every RCPT
after the first of a message is answered 452, as a provider's per-message limit does; the
recipient full@example.test is always answered 452 (mailbox full). Every received message is written as JSON into the message folder (temporary
name, then renamed) with the client port it came from, every login attempt is appended to
auth.log and every new connection to connections.log there. Messages over 32 MB are refused
(552 after their data) unless --data-size-limit says otherwise (0: no limit); with
--data-to-files each message's data goes, as it arrives, into msg-NNNNN.eml beside its record
(whose "data" is then empty) instead of being held, so a message of gigabytes costs the server
no memory. Prints the ports as one JSON line, then serves until its standard input closes.
"""

import argparse
import asyncio
import base64
import hmac
import json
import os
import socket
import ssl
import sys
import threading

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

REFUSED = "refused@example.test"
HANGUP = "hangup@example.test"
SLOW = "slow@example.test"
SLOW_SECONDS = 2
RECIPIENT_LIMITED = "limited"
FULL = "full@example.test"
IDLE_SECONDS = 1.5

# A message the server takes without confirming it: stored, then the connection dropped before
# the answer to the final ".", or that answer never given.
DROPPED = "dropped@example.test"
UNANSWERED = "unanswered@example.test"


# A message the server refuses once it has read it all: 554 to the final ".".
REJECTED = "rejected@example.test"


# A server shutting down: 421 to the recipient, then the connection closes.
CLOSING = "closing@example.test"

# A server that drops the connection in the middle of a message, once (see cuts.log).
CUT = "cut@example.test"


def closing_reply(server, address):
    if address.lower() != CLOSING:
        return None
    server.loop.call_soon(server.transport.close)
    return "421 4.3.2 Service shutting down"


async def leave_unconfirmed(server, envelope):
    recipients = {address.lower() for address in envelope.rcpt_tos}
    if DROPPED in recipients:
        server.transport.close()
    if DROPPED in recipients or UNANSWERED in recipients:
        # Until the connection goes, which cancels this wait.
        await asyncio.Event().wait()


class Handler:
    def __init__(self, folder, users, data_to_files=False):
        self.folder = folder
        self.users = users
        self.data_to_files = data_to_files
        self.counter = 0
        self.lock = threading.Lock()

    def next_name(self):
        with self.lock:
            self.counter += 1
            return f"msg-{self.counter:05d}"

    def write_record(self, name, session, envelope, data, data_file=""):
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            # auth_data, not the deprecated login_data: that warns on stderr with every mail,
            # and a parent that does not read stderr would stall the server once its pipe is full.
            "login": login_of(session),
            "data": base64.b64encode(data).decode(),
            "data_file": data_file,
            "peer_port": session.peer[1] if session.peer else 0,
        }
        temporary = os.path.join(self.folder, name + ".tmp")
        with open(temporary, "w", encoding="utf-8") as out:
            json.dump(record, out)
        os.rename(temporary, os.path.join(self.folder, name + ".json"))

    def log_connection(self, peer):
        with self.lock, open(os.path.join(self.folder, "connections.log"), "a", encoding="utf-8") as log:
            log.write(f"{peer[1] if peer else 0}\n")

    def to_cut(self, rcpt_tos):
        """Whether this message is to be cut: it is to CUT, and none was since the last clear."""
        return CUT in (address.lower() for address in rcpt_tos) and not os.path.exists(
            os.path.join(self.folder, "cut.begun"))

    def note_cut(self, stage):
        with self.lock, open(os.path.join(self.folder, "cut." + stage), "w", encoding="utf-8") as note:
            note.write(CUT + "\n")

    def log_auth(self, mechanism, login, ok):
        with self.lock, open(os.path.join(self.folder, "auth.log"), "a", encoding="utf-8") as log:
            log.write(f"{mechanism} {login} {'ok' if ok else 'fail'}\n")

    def authenticate(self, server, session, envelope, mechanism, auth_data):
        if not isinstance(auth_data, LoginPassword):
            return AuthResult(success=False, handled=False)
        login = auth_data.login.decode("utf-8", "replace")
        password = auth_data.password.decode("utf-8", "replace")
        ok = self.users.get(login) == password
        self.log_auth(mechanism, login, ok)
        # handled=False lets the server answer 535 itself.
        return AuthResult(success=ok, handled=False, auth_data=auth_data)

    async def auth_CRAM__MD5(self, server, args):
        challenge = f"<{os.getpid()}.{id(server)}@localhost>".encode()
        response = await server.challenge_auth(challenge)
        if not isinstance(response, bytes) or b" " not in response:
            return AuthResult(success=False, handled=False)
        login, digest = response.rsplit(b" ", 1)
        name = login.decode("utf-8", "replace")
        password = self.users.get(name)
        expected = None
        if password is not None and name != "nocram":
            expected = hmac.new(password.encode(), challenge, "md5").hexdigest().encode()
        ok = expected is not None and hmac.compare_digest(expected, digest)
        self.log_auth("CRAM-MD5", name, ok)
        return AuthResult(success=ok, handled=False, auth_data=LoginPassword(login, b""))

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if login_of(session) == RECIPIENT_LIMITED and envelope.rcpt_tos:
            return "452 4.5.3 Too many recipients"
        if closing := closing_reply(server, address):
            return closing
        if address.lower() == REFUSED:
            return "550 5.1.1 No such user here"
        if address.lower() == FULL:
            return "452 4.2.2 Mailbox full"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if REJECTED in (address.lower() for address in envelope.rcpt_tos):
            return "554 5.7.1 Message refused by the content filter"
        self.write_record(self.next_name(), session, envelope, envelope.original_content or envelope.content)
        await leave_unconfirmed(server, envelope)
        if SLOW in (address.lower() for address in envelope.rcpt_tos):
            await asyncio.sleep(SLOW_SECONDS)
        if HANGUP in (address.lower() for address in envelope.rcpt_tos):
            # After the reply below went out: closing flushes what was written.
            server.loop.call_soon(server.transport.close)
        return "250 Message accepted"


def login_of(session):
    login = getattr(session.auth_data, "login", None)
    return login.decode("utf-8", "replace") if login else ""


class CountingSMTP(SMTP):
    """Notes every new connection (not the TLS upgrade of one) in connections.log, and says
    421 before it closes an idle session. With pipelining, its EHLO offers PIPELINING; the
    library reads the commands one by one from its stream, so commands sent together are
    answered in order."""

    def __init__(self, *args, pipelining=False, **kwargs):
        self.pipelining = pipelining
        super().__init__(*args, **kwargs)

    def data_received(self, data):
        # The library restarts its session time-out at each command only, so a message whose
        # data streams in for longer than the time-out would be cut off in the middle as if
        # the client had gone quiet. Any bytes from the client are activity.
        if self.transport is not None:
            self._reset_timeout()
        super().data_received(data)

    async def smtp_EHLO(self, hostname):
        if not self.pipelining:
            return await super().smtp_EHLO(hostname)
        # The library's EHLO, with PIPELINING among the extensions before the last line.
        pushed = []
        push = self.push

        async def collect(line):
            pushed.append(line)

        self.push = collect
        try:
            await super().smtp_EHLO(hostname)
        finally:
            self.push = push
        if len(pushed) > 1 and pushed[0].startswith("250-"):
            pushed.insert(len(pushed) - 1, "250-PIPELINING")
        for line in pushed:
            await push(line)

    def connection_made(self, transport):
        first = self.transport is None
        super().connection_made(transport)
        if first:
            self.event_handler.log_connection(transport.get_extra_info("peername"))

    def _timeout_cb(self):
        # As common servers do: a 421 reply, then the connection closes.
        self.transport.write(b"421 4.4.2 localhost Error: timeout exceeded\r\n")
        super()._timeout_cb()

    async def cut_in_content(self):
        """Takes DATA, reads what comes first of the content and drops the connection: a client
        that has the 354 finds cut.begun, and the close is on its way to it before cut.done."""
        self.event_handler.note_cut("begun")
        await self.push("354 End data with <CR><LF>.<CR><LF>")
        await self._reader.read(1 << 16)
        self.transport.get_extra_info("socket").shutdown(socket.SHUT_RDWR)
        self.event_handler.note_cut("done")
        self.transport.abort()

    async def smtp_DATA(self, arg):
        # Recipients were taken, so the session is greeted and logged in as it must be.
        if not arg and self.envelope.rcpt_tos and self.event_handler.to_cut(self.envelope.rcpt_tos):
            return await self.cut_in_content()
        if not self.event_handler.data_to_files:
            return await super().smtp_DATA(arg)
        if await self.check_helo_needed() or await self.check_auth_needed("DATA"):
            return
        if not self.envelope.rcpt_tos:
            await self.push("503 Error: need RCPT command")
            return
        await self.push("354 End data with <CR><LF>.<CR><LF>")
        handler = self.event_handler
        name = handler.next_name()
        path = os.path.join(handler.folder, name + ".eml")
        received = 0
        done = False
        try:
            with open(path, "wb") as out:
                # Starts as if after a line end, so the first line is undone like every other.
                pending = b"\r\n"
                skip = 2
                while True:
                    chunk = await self._reader.read(1 << 20)
                    if not chunk:
                        return  # the connection closed before the end: nothing is delivered
                    pending += chunk
                    end = pending.find(b"\r\n.\r\n")
                    # Complete lines only: a line end split across reads is judged whole.
                    cut = end + 2 if end >= 0 else pending.rfind(b"\r\n", 0, max(0, len(pending) - 4))
                    if cut > 0:
                        part = pending[:cut].replace(b"\r\n..", b"\r\n.")[skip:]
                        skip = 0
                        received += len(part)
                        out.write(part)
                        pending = pending[cut:]
                    if end >= 0:
                        break
            limit = self.data_size_limit
            if limit and received > limit:
                await self.push("552 Error: Too much mail data")
                return
            handler.write_record(name, self.session, self.envelope, b"", data_file=path)
            done = True
        finally:
            if not done and os.path.exists(path):
                os.remove(path)
            self._set_post_data_state()
        await self.push("250 Message accepted")


def context(cert, key):
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)
    return ctx


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--untrusted-cert", required=True)
    parser.add_argument("--untrusted-key", required=True)
    parser.add_argument("--user", action="append", default=[], help="name:password")
    parser.add_argument("--data-size-limit", type=int, default=None, help="bytes; 0: no limit")
    parser.add_argument("--data-to-files", action="store_true")
    args = parser.parse_args()
    users = dict(item.split(":", 1) for item in args.user)
    handler = Handler(args.folder, users, args.data_to_files)
    size_options = {} if args.data_size_limit is None else {"data_size_limit": args.data_size_limit or None}
    trusted = context(args.cert, args.key)
    untrusted = context(args.untrusted_cert, args.untrusted_key)

    def factory(tls_context=None, require_starttls=False, auth_require_tls=True, timeout=60, pipelining=False):
        return lambda: CountingSMTP(handler, hostname="localhost", tls_context=tls_context,
                                    require_starttls=require_starttls, auth_require_tls=auth_require_tls,
                                    authenticator=handler.authenticate, timeout=timeout, pipelining=pipelining,
                                    **size_options)

    loop = asyncio.get_running_loop()
    listeners = {
        "plain": (factory(auth_require_tls=False), None),
        "starttls": (factory(trusted, True), None),
        "implicit": (factory(auth_require_tls=False), trusted),
        "untrusted_starttls": (factory(untrusted, True), None),
        "untrusted_implicit": (factory(auth_require_tls=False), untrusted),
        "idle_starttls": (factory(trusted, True, timeout=IDLE_SECONDS), None),
        "pipelining": (factory(auth_require_tls=False, pipelining=True), None),
        "pipelining_starttls": (factory(trusted, True, pipelining=True), None),
    }
    ports = {}
    servers = []
    for name, (protocol_factory, server_ssl) in listeners.items():
        server = await loop.create_server(protocol_factory, host="127.0.0.1", port=0, ssl=server_ssl)
        servers.append(server)
        ports[name] = server.sockets[0].getsockname()[1]
    print(json.dumps(ports), flush=True)
    await loop.run_in_executor(None, sys.stdin.read)
    for server in servers:
        server.close()


if __name__ == "__main__":
    asyncio.run(main())
