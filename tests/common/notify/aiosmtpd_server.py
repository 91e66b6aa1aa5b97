"""A real SMTP server for the mail test: aiosmtpd with STARTTLS (required)
and AUTH PLAIN (required, only after STARTTLS) on 127.0.0.1.

Arguments: output folder, certificate, key, user, password. Once it listens
it writes its port to the file "port" in the folder; each accepted mail is
written there as message.eml (the bytes received after DATA, dot removed) and
envelope.json."""
import asyncio
import json
import os
import ssl
import sys
import logging

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

outdir, cert, key, user, password = sys.argv[1:6]
# aiosmtpd logs a warning about its own use of a deprecated session field.
logging.getLogger("mail.log").setLevel(logging.ERROR)


class Keep:
    async def handle_DATA(self, server, session, envelope):
        with open(os.path.join(outdir, "message.eml"), "wb") as f:
            f.write(envelope.original_content)
        with open(os.path.join(outdir, "envelope.json"), "w") as f:
            json.dump({"from": envelope.mail_from, "to": envelope.rcpt_tos,
                       "tls": session.ssl is not None,
                       "login": session.auth_data}, f)
        return "250 accepted"


def authenticate(server, session, envelope, mechanism, data):
    ok = (mechanism == "PLAIN" and isinstance(data, LoginPassword)
          and data.login == user.encode() and data.password == password.encode())
    # handled=False: the server itself answers a refusal with 535.
    return AuthResult(success=ok, handled=False, auth_data=user if ok else None)


async def main():
    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(cert, key)
    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: SMTP(Keep(), hostname="kovo-test", tls_context=tls, require_starttls=True,
                     auth_required=True, authenticator=authenticate),
        "127.0.0.1", 0)
    # Whole or not at all: the test waits for the file.
    with open(os.path.join(outdir, "port.new"), "w") as f:
        f.write(str(server.sockets[0].getsockname()[1]))
    os.rename(os.path.join(outdir, "port.new"), os.path.join(outdir, "port"))
    await server.serve_forever()


asyncio.run(main())
