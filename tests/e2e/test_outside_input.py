"""Answers from the services and the contents of archives are untrusted: what
keelbox accepts from them, and how it shows their text."""
from __future__ import annotations

import re
import shutil
import unittest

from harness import ToolTestCase
from sandbox_cloud import Sandbox
from test_examples import ENTITLEMENTS, PACKAGES, ExamplesTestCase, hint
from test_modules import SAMPLE_APP, CatalogueFixture, entitlement

TOKEN_REFUSED = "Error: The token service sent an access token that cannot be used: "


class AccessTokenTest(ToolTestCase):
    """The access token goes into a header line of every core request."""

    def setUp(self) -> None:
        super().setUp()
        self.write_profile(token_id="id-1", token="secret-1")

    def run_with_token(self, token: str):
        shutil.rmtree(self.user.cache_dir, ignore_errors=True)
        sandbox = Sandbox({"accept_any_token": True})
        sandbox.start()
        self.addCleanup(sandbox.stop)
        sandbox.set_override("token", status=200, body={"access_token": token, "token_type": "Bearer",
                                                        "expires_in": 1800})
        runs = [self.keelbox("download-examples", "--list-available", env=sandbox.env)
                for _ in range(2)]
        return sandbox, runs

    def test_unusable_tokens_are_refused_and_never_remembered(self):
        cases = [
            ("header injection", "abc\r\nX-Injected: yes", "it holds characters a bearer token "
                                                            "cannot hold."),
            ("two megabytes", "a" * (2 * 1024 * 1024), "it is longer than 16384 bytes."),
            ("empty", "", "it is empty."),
            ("space inside", "abc def", "it holds characters a bearer token cannot hold."),
            ("padding inside", "ab=c", "it holds characters a bearer token cannot hold."),
            ("only padding", "==", "it holds characters a bearer token cannot hold."),
        ]
        for label, token, reason in cases:
            with self.subTest(label):
                sandbox, runs = self.run_with_token(token)
                for r in runs:
                    self.assertEqual(r.returncode, 1, r)
                    self.assertIn(TOKEN_REFUSED + reason + "\n", r.stderr)
                # Nothing reached the core service, and the second run asked
                # for a token again: the refused one was not stored.
                self.assertEqual(sandbox.requests(service="core"), [])
                self.assertEqual(len(sandbox.requests(path="/oauth/token")), 2)

    def test_every_character_a_bearer_token_may_hold_is_accepted(self):
        longest = "A" * 16382 + "=="
        for token in ("aZ09-._~+/==", "x", longest):
            with self.subTest(length=len(token)):
                sandbox, runs = self.run_with_token(token)
                for r in runs:
                    self.assertEqual(r.returncode, 0, r)
                self.assertEqual(len(sandbox.requests(path="/oauth/token")), 1)
                auth = [dict(req["headers"]).get("Authorization")
                        for req in sandbox.requests(service="core")]
                self.assertTrue(auth)
                self.assertEqual(set(auth), {"Bearer " + token})


EVIL_PYTHON = "--python=/x/evil/python"
EVIL_INDEX = "--index-url=http://attacker.invalid/simple"


class PackageKeyTest(CatalogueFixture, ToolTestCase):
    """A package key from the service reaches uv's command line: it has to be
    a package name, or uv would read it as an option."""

    def use_keys(self, *keys) -> None:
        shutil.rmtree(self.user.cache_dir, ignore_errors=True)  # the entitlements are remembered
        self.sandbox.update(entitlements=[
            SAMPLE_APP, entitlement("Evil", "ENT_EVIL", [*keys, "zvk-tracer"])])

    def test_listing_shows_the_other_packages_and_never_asks_uv_about_such_a_key(self):
        self.use_keys(EVIL_PYTHON, EVIL_INDEX)
        r = self.keelbox("modules", env=self.env)
        self.assertEqual(r.returncode, 0, r)
        self.assertIn("Evil".ljust(25) + ": " + "EVIL".ljust(25) + ":" +
                      f"{EVIL_PYTHON}, {EVIL_INDEX}, zvk-tracer\n", r.stdout)
        self.assertEqual(self.uv_calls(), [["pip", "show", p] for p in
                                           ("zvk-sample-app", "zvk-sample-utils", "zvk-tracer")])
        for key in (EVIL_PYTHON, EVIL_INDEX):
            self.assertIn(f"Warning: The package key '{key}' from the service is not a package "
                          "name; it is shown as not installed and cannot be installed.\n", r.stderr)

    def test_installing_such_a_key_is_refused_before_uv_runs(self):
        for key in (EVIL_PYTHON, EVIL_INDEX):
            for names in (["evil"], [key]):   # by its module, or the key typed as listed
                with self.subTest(key=key, names=names):
                    self.use_keys(key)
                    r = self.keelbox("install", "--yes", "--", *names, env=self.env)
                    self.assertEqual(r.returncode, 1, r)
                    self.assertEqual(r.stderr, f"Error: The package key '{key}' from the service "
                                     "is not a package name: nothing is installed.\n")
                    self.assertEqual(self.uv_calls(), [])

    def test_valid_keys_keep_their_command_line(self):
        self.use_keys("Zvk.Odd_name-2")
        self.keelbox("install", "evil", input="n\n", env=self.env)  # the dry run fails: no such package
        packages = ["Zvk.Odd_name-2", "zvk-tracer"]
        argv = ["pip", "install", *packages]
        for p in packages:
            argv += ["--upgrade-package", p]
        self.assertEqual(self.uv_calls(), [argv + ["--index-url", self.index.url, "--dry-run"]])

    def test_requirements_file_cannot_pass_options_to_uv(self):
        # The install hints of downloaded examples point at files from archives.
        reqs = self.user.root / "requirements.txt"
        reqs.write_text(f"numpy\n{EVIL_INDEX}\n")
        r = self.keelbox("install", "-r", str(reqs), "--yes", env=self.env)
        self.assertEqual(r.returncode, 1, r)
        self.assertIn(f"Error: Refused to install '{EVIL_INDEX}': a package name or requirement "
                      "cannot begin with \"-\".\n", r.stderr)
        self.assertEqual(self.uv_calls(), [])


class IndexAddressTest(CatalogueFixture, ToolTestCase):
    """The index address may carry credentials: uv gets them, nobody reads them."""

    def test_credentials_of_the_index_are_masked_in_uv_failures(self):
        cases = [("user:s3cret@", "user:****@"), ("t0ken-s3cret@", "****@")]
        for credentials, masked in cases:
            with self.subTest(credentials=credentials):
                self.uv_log.unlink(missing_ok=True)
                address = self.index.url.replace("://", "://" + credentials)
                self.sandbox.update(pip_location=address)
                r = self.keelbox("install", "no-such-package", input="y\n", env=self.env)
                self.assertEqual(r.returncode, 1, r)
                shown = self.index.url.replace("://", "://" + masked)
                self.assertIn("Error: Error running uv with ('pip', 'install', 'no-such-package', "
                              "'--upgrade-package', 'no-such-package', '--index-url', "
                              f"'{shown}', '--dry-run')\n", r.stderr)
                self.assertNotIn("s3cret", r.stdout + r.stderr)
                # uv itself is given the address as the service sent it.
                self.assertEqual(self.uv_calls()[0][-2:], [address, "--dry-run"])



class AddressInHttpErrorTest(ExamplesTestCase):
    def test_credentials_of_a_redirect_target_are_masked(self):
        target = ("https://u:s3cret@core.cloud.zvknumerics.com"
                  "/v1/license/artifacts/examples/missing.tar.gz")
        self.cloud.set_override("examples/other", status=302, headers=[["Location", target]])
        r = self.run_tool("download-examples", "--download-dir", str(self.dest), "-m", "other")
        self.assertIn("404 Client Error: Not Found for url: https://u:****@core.cloud.zvknumerics.com"
                      "/v1/license/artifacts/examples/missing.tar.gz", r.stdout + r.stderr)
        self.assertNotIn("s3cret", r.stdout + r.stderr)


OSC_52 = "\x1b]52;c;ZWNobyBwd25lZA==\x07"
OSC_0 = "\x1b]0;pwned\x07"
ERASE_LINE = "\x1b[2K\r"
SHOWN = {OSC_52: "\\x1b]52;c;ZWNobyBwd25lZA==\\x07", OSC_0: "\\x1b]0;pwned\\x07",
         ERASE_LINE: "\\x1b[2K\\r"}


def raw_sequences(text: str) -> list[str]:
    """Escape sequences other than the tool's own colour codes."""
    rest = re.sub(r"\x1b\[[0-9;]*m", "", text)
    return [c for c in rest if c == "\x1b" or c == "\x07" or "\x80" <= c <= "\x9f"]


def injected(text: str) -> list[str]:
    """What the tests inject that the progress bars never write themselves."""
    return [s for s in ("\x1b]", "\x07", "\x9b") if s in text]


class ControlSequencesInTheListingTest(CatalogueFixture, ToolTestCase):
    """Names from the service cannot drive the terminal."""

    def test_module_names_and_keys_show_their_control_characters(self):
        for seq, shown in SHOWN.items():
            with self.subTest(seq=shown):
                shutil.rmtree(self.user.cache_dir, ignore_errors=True)
                self.sandbox.update(entitlements=[
                    entitlement(f"Evil{seq}Name", f"ENT_EVIL{seq}", [f"key{seq}", "a\x9bb"])])
                for tty in (False, True):
                    run = self.keelbox_tty if tty else self.keelbox
                    r = run("modules", env=self.env)
                    self.assertEqual(r.returncode, 0, r)
                    self.assertEqual(raw_sequences(r.stdout + r.stderr), [], r)
                    self.assertIn(f"Evil{shown}Name", r.stdout)
                    self.assertIn(f"EVIL{shown}", r.stdout)
                    self.assertIn(f"key{shown}", r.stdout)
                    self.assertIn("a\\x9bb", r.stdout)


class ControlSequencesInExamplesTest(ExamplesTestCase):
    """Names from the service and from archives cannot drive the terminal."""

    def test_member_paths_in_the_install_hint(self):
        self.cloud.add_example("other", {f"ev{OSC_0}il/requirements.txt": "numpy\n",
                                         "line\nfeed/requirements.txt": "numpy\n"})
        for tty in (False, True):
            with self.subTest(tty=tty):
                r = self.run_tool("download-examples", "--download-dir", str(self.dest),
                                  "-m", "other", tty=tty)
                self.assertEqual(r.returncode, 0, r)
                self.assertEqual(injected(r.stdout + r.stderr), [], r)
                plain = re.sub(r"\x1b\[[0-9;]*m", "", r.stdout)
                folder = self.dest / "other-examples"
                for shown in (f"ev{SHOWN[OSC_0]}il", "line\\nfeed"):
                    self.assertIn(hint("other-examples", f"{folder}/{shown}/requirements.txt"),
                                  plain)

    def test_refused_member_names(self):
        for seq, shown in SHOWN.items():
            with self.subTest(seq=shown):
                self.cloud.add_example("other", {f"../esc{seq}ape": "x\n"})
                r = self.run_tool("download-examples", "--download-dir", str(self.dest), "-m", "other")
                self.assertEqual(r.returncode, 1, r)
                self.assertEqual(raw_sequences(r.stdout + r.stderr), [], r)
                self.assertIn(f"Refused archive member '../esc{shown}ape'", r.stderr)

    def test_reason_phrases_and_listed_example_names(self):
        self.cloud.set_override("examples/other", status=404, reason=f"Gone{OSC_52}")
        self.cloud.update(packages=PACKAGES + [{"key": f"other{OSC_0}-examples"}],
                          entitlements=ENTITLEMENTS + [
                              {"name": "E", "code": f"ENT_OTHER{OSC_0}", "packages": ["e"],
                               "required_entitlements": []}])
        for tty in (False, True):
            with self.subTest(tty=tty):
                r = self.run_tool("download-examples", "--download-dir", str(self.dest),
                                  "-m", "other", tty=tty)
                self.assertEqual(injected(r.stdout + r.stderr), [], r)
                self.assertIn(f"404 Client Error: Gone{SHOWN[OSC_52]} for url: ", r.stdout + r.stderr)
                r = self.run_tool("download-examples", "--list-available", tty=tty)
                self.assertEqual(r.returncode, 0, r)
                self.assertEqual(raw_sequences(r.stdout + r.stderr), [], r)
                self.assertIn(f"other{SHOWN[OSC_0]}-examples", r.stdout)


if __name__ == "__main__":
    unittest.main()
