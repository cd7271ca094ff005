"""KEELBOX_LOG: the diagnostic trace on standard error. Every flow runs with the
trace on; the trace must name what it promises and never a secret."""
from __future__ import annotations

import io
import re
import tarfile
import unittest

from harness import ToolTestCase
from test_modules import SAMPLE_APP, CatalogueFixture

TOKEN_ID, SECRET, ACCESS = "tid-7f3a9c", "tok-secret-91b2", "access-token-55d1e0"
PROXY_PASSWORD, INDEX_PASSWORD = "proxy-pw-3e8f", "index-pw-c41d"
SECRETS = (SECRET, ACCESS, PROXY_PASSWORD, INDEX_PASSWORD, TOKEN_ID)
LINE = re.compile(r"\[ *\d+\.\d{3}s\] [a-z]+: ")


def refused_archive() -> bytes:
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for name in ("ok.txt", "../escaped.txt"):
            info = tarfile.TarInfo(name)
            info.size = 1
            tar.addfile(info, io.BytesIO(b"x"))
    return buf.getvalue()


class TraceTest(CatalogueFixture, ToolTestCase):

    def setUp(self) -> None:
        super().setUp()
        self.user.config_file.unlink()
        index = self.index.url.replace("://", f"://index-user:{INDEX_PASSWORD}@", 1)
        self.sandbox.update(
            credentials=[{"token_id": TOKEN_ID, "secret": SECRET, "access_token": ACCESS}],
            pip_location=index,
            proxy_credentials=f"proxy-user:{PROXY_PASSWORD}",
            packages=[{"key": "zvk-sample-app"}, {"key": "zvk-sample-app-examples"}])
        self.sandbox.add_example_archive("zvk_sample_app", refused_archive())
        self.proxy = f"http://proxy-user:{PROXY_PASSWORD}@127.0.0.1:{self.sandbox.port}"
        self.traces = ""

    def run_traced(self, *args, level="debug", env=None, **kw):
        env = {**self.env, "HTTPS_PROXY": self.proxy, "https_proxy": self.proxy,
               "KEELBOX_LOG": level, **(env or {})}
        r = self.keelbox(*args, env=env, **kw)
        for secret in SECRETS:
            self.assertNotIn(secret, r.stdout + r.stderr, f"{args}: {r}")
        traces = [line for line in r.stderr.splitlines() if LINE.match(line)]
        self.traces += "\n".join(traces) + "\n"
        return r, "\n".join(traces)

    def assert_traced(self, trace: str, *patterns: str) -> None:
        for pattern in patterns:
            self.assertRegex(trace, pattern)

    def test_every_flow_traced_without_a_secret(self):
        r, t = self.run_traced("init", "--token-id", TOKEN_ID, "--token", SECRET)
        self.assertEqual(r.returncode, 0, r)
        self.assert_traced(t, r"config: profile written to \S+keelbox\.toml: token id tid-\.\.\.")

        r, t = self.run_traced("modules")
        self.assertEqual(r.returncode, 0, r)
        self.assert_traced(
            t, r"config: profile from \S+keelbox\.toml: token id tid-\.\.\., cloud environment cloud",
            r"tls: certificate authorities from SSL_CERT_FILE \(",
            r"proxy: token\.cloud\.\S+ through http://\*\*\*@127\.0\.0\.1:",
            r"token: no access token cached for token id tid-\.\.\.",
            r"http: POST https://token\.cloud\.\S+/oauth/token -> 200, \d+ bytes, \d+ ms, "
            r"(new|reused) connection",
            r"http: GET https://core\.cloud\.\S+/entitlements -> 200",
            r"process: \S+uv pip show zvk-sample-app -> exit status \d+, \d+ ms")

        r, t = self.run_traced("install", "zvk_sample_app", "--yes")
        self.assertEqual(r.returncode, 0, r)
        self.assert_traced(
            t, r"token: cached access token used for token id tid-\.\.\.",
            r"http: GET https://core\.cloud\.\S+/pip -> 303",
            r"process: \S+uv pip install .*--index-url http://\*\*\*@127\.0\.0\.1:\d+/\S* "
            r"-> exit status 0")

        r, t = self.run_traced("download-examples", "--download-dir", str(self.user.root))
        self.assertEqual(r.returncode, 1, r)
        self.assert_traced(
            t, r"http: GET https://core\.cloud\.\S+/artifacts/examples/zvk_sample_app\.tar\.gz -> 200",
            r"extract: \S+zvk-sample-app-examples: \d+ members, 1 bytes, \d+ ms, ended by: "
            r"Refused archive member '\.\./escaped\.txt'")

        # A profile from the environment says so (a fresh cache: the run must sign in).
        self.user.config_file.unlink()
        for cache in self.user.root.glob("xdg-cache/Keelbox/cache.sqlite*"):
            cache.unlink()
        r, t = self.run_traced("download-examples", "--list-available", level="info",
                               env={"KEELBOX_TOKEN_ID": TOKEN_ID, "KEELBOX_TOKEN": SECRET})
        self.assertEqual(r.returncode, 0, r)
        self.assert_traced(t, r"config: profile from the environment: KEELBOX_TOKEN_ID tid-\.\.\.")
        self.assertNotRegex(t, r"proxy: |tls: ")  # details only at debug

    def test_failures_traced_without_a_secret(self):
        self.write_profile(token_id=TOKEN_ID, token=SECRET)
        wrong = f"http://proxy-user:{PROXY_PASSWORD}x@127.0.0.1:{self.sandbox.port}"
        r, t = self.run_traced("modules", env={"HTTPS_PROXY": wrong, "https_proxy": wrong})
        self.assertEqual(r.returncode, 1, r)
        self.assert_traced(t, r"http: POST https://token\.\S+ -> failed \(.*407")

        r, t = self.run_traced("modules", env={"SSL_CERT_FILE": None})
        self.assertEqual(r.returncode, 1, r)
        self.assert_traced(t, r"tls: certificate authorities of the system",
                           r"http: POST https://token\.\S+ -> failed \(.*certificate")

        r, t = self.run_traced("modules", env={"NO_PROXY": "127.0.0.1,.cloud.zvknumerics.com",
                                               "no_proxy": "127.0.0.1,.cloud.zvknumerics.com"})
        self.assert_traced(t, r"proxy: token\.cloud\.\S+ direct \(NO_PROXY entry \"\.cloud\.")

    def test_unset_or_unknown_prints_no_trace(self):
        self.write_profile(token_id=TOKEN_ID, token=SECRET)
        env = {**self.env, "HTTPS_PROXY": self.proxy, "https_proxy": self.proxy}
        plain = self.keelbox("modules", env=env)
        self.assertEqual(plain.returncode, 0, plain)
        for level in ("", "verbose", "DEBUG"):
            r = self.keelbox("modules", env={**env, "KEELBOX_LOG": level})
            self.assertEqual((r.returncode, r.stdout, r.stderr),
                             (plain.returncode, plain.stdout, plain.stderr))


if __name__ == "__main__":
    unittest.main()
