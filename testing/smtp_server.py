#!/usr/bin/python3
# A real SMTP server for the tests, on aiosmtpd from Debian: started by testing/smtp_server.cc
# with a configuration file it writes, listening on a free loopback port that this script
# picks and reports, and stopped by its pid. It speaks one of three ways:
#   starttls  STARTTLS offered and required before anything else; AUTH only after it
#   tls       TLS from the first byte (smtps)
#   plain     no TLS at all, yet AUTH offered in the clear: the server a client must refuse
# Recipients whose address starts with "nobody@" are refused (550).
# Every message it takes is recorded in the record directory as msg-<n>.eml (the data as
# received, dots already undone) and msg-<n>.json (envelope, whether TLS and a login were in
# force, and the subject and body as Python's own e-mail parser decodes them). Bytes that
# arrived in the clear are appended to cleartext.log, logins to auth.log, and every QUIT left
# unanswered to quit.log.
#
# Two files in the record directory change its behaviour while it runs, read at every use:
#   data_reply  the reply to the end of the data (default "250 OK")
#   stall       "data": never answer the end of the data; "quit": never answer QUIT
import asyncio
import email
import email.policy
import json
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def read_control(record, name, default):
    try:
        with open(os.path.join(record, name), encoding="utf-8") as f:
            return f.read().strip() or default
    except FileNotFoundError:
        return default


def write_atomic(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.rename(tmp, path)


def append(path, data):
    with open(path, "ab") as f:
        f.write(data)


async def forever():
    await asyncio.Event().wait()


class Recorder:
    def __init__(self, record, implicit_tls):
        self.record = record
        self.implicit_tls = implicit_tls
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        # A mailbox that does not exist, for a refused recipient.
        if address.startswith("nobody@"):
            return "550 5.1.1 no such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        n = self.count
        content = envelope.original_content
        parsed = email.message_from_bytes(content, policy=email.policy.default)
        body = parsed.get_content() if not parsed.is_multipart() else ""
        # The one line break that ends the text; the text itself ends in "%)".
        if body.endswith("\n"):
            body = body[:-1]
            if body.endswith("\r"):
                body = body[:-1]
        stall = read_control(self.record, "stall", "")
        answer = "(none)" if stall == "data" else read_control(self.record, "data_reply", "250 OK")
        login = session.auth_data.login.decode("utf-8", "replace") if session.authenticated else ""
        meta = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": ",".join(envelope.rcpt_tos),
            "tls": self.implicit_tls or server.tls_active,
            "login": login,
            "subject": str(parsed["subject"]) if parsed["subject"] is not None else "",
            "body": body,
            "answer": answer,
        }
        path = os.path.join(self.record, "msg-%04d" % n)
        write_atomic(path + ".eml", content)
        write_atomic(path + ".json", json.dumps(meta).encode())
        if stall == "data":
            await forever()
        return answer


class Server(SMTP):
    def __init__(self, *args, record, implicit_tls, **kwargs):
        self.record = record
        self.implicit_tls = implicit_tls
        self.tls_active = False
        super().__init__(*args, **kwargs)

    def data_received(self, data):
        # Before STARTTLS these are the bytes on the wire; afterwards the TLS layer hands over
        # what it decrypted, which is not cleartext on the wire.
        if self._tls_protocol is None and not self.implicit_tls:
            append(os.path.join(self.record, "cleartext.log"), data)
        super().data_received(data)

    async def smtp_STARTTLS(self, arg):
        await super().smtp_STARTTLS(arg)
        self.tls_active = self._tls_protocol is not None

    async def smtp_QUIT(self, arg):
        if read_control(self.record, "stall", "") == "quit":
            append(os.path.join(self.record, "quit.log"), b"QUIT\n")
            await forever()
        await super().smtp_QUIT(arg)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cfg = json.load(f)
    mode = cfg["mode"]
    record = cfg["record"]
    users = cfg.get("users", {})

    context = None
    if mode in ("starttls", "tls"):
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(cfg["cert"], cfg["key"])

    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = isinstance(auth_data, LoginPassword) and users.get(auth_data.login.decode("utf-8", "replace")) == \
            auth_data.password.decode("utf-8", "replace")
        login = auth_data.login.decode("utf-8", "replace") if isinstance(auth_data, LoginPassword) else "?"
        append(os.path.join(record, "auth.log"), ("%s %s %s\n" % (mechanism, login, "ok" if ok else "refused")).encode())
        # handled=False: aiosmtpd then answers a refusal with its 535 itself.
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    recorder = Recorder(record, mode == "tls")

    def factory():
        return Server(
            recorder,
            record=record,
            implicit_tls=mode == "tls",
            hostname="mail.test",
            tls_context=context if mode == "starttls" else None,
            require_starttls=mode == "starttls",
            auth_required=bool(users),
            # On "tls" the whole connection is encrypted, which aiosmtpd does not see as TLS.
            auth_require_tls=mode == "starttls",
            authenticator=authenticate,
            loop=loop,
        )

    server = loop.run_until_complete(
        loop.create_server(factory, host="127.0.0.1", port=0, ssl=context if mode == "tls" else None))
    port = server.sockets[0].getsockname()[1]
    write_atomic(cfg["ready"], str(port).encode())
    loop.run_forever()


if __name__ == "__main__":
    main()
