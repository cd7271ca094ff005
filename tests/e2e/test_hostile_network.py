"""Answers and networks that mean harm or simply fail: JSON nested without end
or without size, compressed answers nobody asked for, redirects that leave
HTTPS, proxies that want credentials or are not there, and the certificate
variables users of Python tools set."""
from __future__ import annotations

import unittest

from harness import ToolTestCase
from sandbox_cloud import Sandbox

CORE = "https://core.cloud.zvknumerics.com/v1/license"
EXAMPLES = "Available examples: \nzvk-sample-app-examples\n"


class HostileNetworkTest(ToolTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.cloud = Sandbox()
        self.cloud.start()
        self.addCleanup(self.cloud.stop)
        self.write_profile()

    def run_tool(self, *args, env=None):
        environ = dict(self.cloud.env)
        environ.update(env or {})
        return self.keelbox(*args, env=environ)

    def list_examples(self, env=None, fresh=True):
        if fresh:  # nothing from an earlier run: every answer is asked for again
            for cache in self.user.root.glob("xdg-cache/Keelbox/cache.sqlite*"):
                cache.unlink()
        return self.run_tool("download-examples", "--list-available", env=env)

    def test_deeply_nested_answer_is_an_error_not_a_crash(self):
        self.cloud.set_override("packages", status=200, body="[" * 100_000 + "]" * 100_000)
        r = self.list_examples()
        self.assertEqual(r.returncode, 1, r)
        self.assertEqual(r.stderr, "keelbox: ParseError: package list answer is nested deeper than 512 levels\n")

    def test_oversized_answer_is_refused(self):
        self.cloud.set_override("entitlements", pad_body=65 * 1024 * 1024)
        r = self.list_examples()
        self.assertEqual(r.returncode, 1, r)
        self.assertEqual(r.stderr, f"keelbox: TransportError: GET {CORE}/entitlements failed: "
                                   "the answer is larger than 64 MiB\n")

    def test_compressed_answers_are_read(self):
        self.cloud.set_override("token", encoding="gzip")
        self.cloud.set_override("entitlements", encoding="gzip", chunked=True)
        self.cloud.set_override("packages", encoding="deflate")
        r = self.list_examples()
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.stdout, EXAMPLES)

    def test_redirects_away_from_https_are_refused(self):
        plain = f"http://127.0.0.1:{self.cloud.port}/v1/license/entitlements"
        self.cloud.set_override("entitlements", status=302, headers=[["Location", plain]])
        r = self.list_examples()
        self.assertEqual(r.returncode, 1, r)
        self.assertEqual(r.stderr, f"keelbox: TransportError: GET {CORE}/entitlements failed: redirected to "
                                   f"{plain}, which is not HTTPS; only HTTPS is followed\n")
        # The token service redirecting to plain HTTP: no token is taken or kept.
        self.cloud.set_override("entitlements")
        self.cloud.set_override("token", status=308, headers=[["Location", plain]])
        r = self.list_examples()
        self.assertEqual(r.returncode, 1, r)
        self.assertIn("redirected to " + plain, r.stderr)
        self.cloud.set_override("token")
        r = self.list_examples(fresh=False)
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(len(self.cloud.requests(path="/oauth/token")), 3)

    def test_a_proxy_that_wants_credentials_says_so(self):
        self.cloud.update(proxy_credentials="proxy-user:proxy-secret")
        r = self.list_examples()
        self.assertEqual(r.returncode, 1, r)
        self.assertIn(f"the proxy {self.cloud.proxy_url} wants credentials: put them in HTTPS_PROXY, "
                      "as user:password@ before the proxy's host (407 Proxy Authentication Required)",
                      r.stderr)
        with_credentials = f"http://proxy-user:proxy-secret@127.0.0.1:{self.cloud.port}"
        r = self.list_examples(env={"HTTPS_PROXY": with_credentials, "https_proxy": with_credentials})
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.stdout, EXAMPLES)

    def test_an_unreachable_proxy_is_named(self):
        gone = "http://proxy-user:proxy-secret@127.0.0.1:1"
        r = self.list_examples(env={"HTTPS_PROXY": gone, "https_proxy": gone})
        self.assertEqual(r.returncode, 1, r)
        self.assertIn("could not reach the proxy http://proxy-user:****@127.0.0.1:1: ", r.stderr)
        self.assertNotIn("proxy-secret", r.stderr + r.stdout)

    def test_certificates_from_the_variables_python_users_set(self):
        ca = str(self.cloud.ca_file)
        for env in ({"SSL_CERT_FILE": None, "REQUESTS_CA_BUNDLE": ca},
                    {"SSL_CERT_FILE": None, "CURL_CA_BUNDLE": ca}):
            with self.subTest(env=env):
                r = self.list_examples(env=env)
                self.assertEqual(r.returncode, 0, r)
                self.assertEqual(r.stdout, EXAMPLES)
        r = self.list_examples(env={"SSL_CERT_FILE": None})
        self.assertEqual(r.returncode, 1, r)
        for name in ("SSL_CERT_FILE", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "SSL_CERT_DIR"):
            self.assertIn(name, r.stderr)


if __name__ == "__main__":
    unittest.main()
