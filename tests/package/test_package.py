# The Debian package: what it holds, what lintian says of it, and the packaged
# program and unit at work. DEB names the package (scripts/package makes it).
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))

import fake_component_server as fake  # noqa: E402

DEB = os.environ.get("DEB")
pytestmark = pytest.mark.skipif(not DEB, reason="DEB names no package")

EXPECTED_FILES = {
    "usr/bin/componentbot",
    "usr/lib/systemd/system/componentbot@.service",
    "usr/lib/sysusers.d/componentbot.conf",
    "usr/share/man/man1/componentbot.1.gz",
    "usr/share/doc/componentbot/copyright",
    "usr/share/doc/componentbot/changelog.gz",
    "usr/share/doc/componentbot/guide.md",
} | {"usr/share/doc/componentbot/examples/%s/%s" % (e, f)  # every example of the source tree
     for e in os.listdir(os.path.join(ROOT, "examples")) for f in os.listdir(os.path.join(ROOT, "examples", e))}


@pytest.fixture(scope="module")
def root():
    d = tempfile.mkdtemp(prefix="componentbot-deb-")
    subprocess.run(["dpkg-deb", "-x", DEB, d], check=True)
    yield d
    shutil.rmtree(d, ignore_errors=True)


def test_the_package_holds_what_it_should_and_nothing_else():
    listing = subprocess.run(["dpkg-deb", "-c", DEB], capture_output=True, text=True, check=True).stdout
    files = {line.split()[-1].lstrip("./") for line in listing.splitlines() if not line.startswith("d")}
    assert files == EXPECTED_FILES
    control = subprocess.run(["dpkg-deb", "-f", DEB, "Depends", "Package", "Version"], capture_output=True,
                             text=True, check=True).stdout
    for library in ("libgloox18", "liblua5.1-0", "libexpat1", "libsystemd0"):
        assert library in control  # found by dpkg-shlibdeps
    assert os.path.basename(DEB) == "componentbot_%s_%s.deb" % (
        subprocess.run(["dpkg-deb", "-f", DEB, "Version"], capture_output=True, text=True).stdout.strip(),
        subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip())


@pytest.mark.skipif(not shutil.which("lintian"), reason="needs lintian")
def test_lintian_finds_no_error():
    # As root lintian warns that it should not run as root; that is no finding.
    r = subprocess.run(["lintian", "--fail-on", "error", DEB], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    assert not [line for line in r.stdout.splitlines() if line.startswith("E:")], r.stdout


def test_the_packaged_program_serves_a_conversation(root):
    binary = os.path.join(root, "usr/bin/componentbot")
    with open(os.path.join(root, "usr/share/doc/componentbot/examples/echo/bot.lua")) as f:
        script = f.read()

    def conversation(c):
        c.send("<message from='alice@localhost/phone' to='bot.localhost' type='chat'><body>Hello!</body></message>")
        c.expect("<message type='chat' to='alice@localhost' from='bot.localhost'><body>Hello!</body></message>")

    r = fake.run_bot(binary, script, conversation)
    assert r.error is None, r
    assert r.returncode == 0, r
    assert "Echo bot ready." in r.stdout
    # Installed stripped, as a package does.
    assert "not stripped" not in subprocess.run(["file", "-L", binary], capture_output=True, text=True).stdout


@pytest.mark.skipif(not shutil.which("systemd-analyze"), reason="needs systemd-analyze")
def test_the_unit_passes_systemd_analyze_verify(root, tmp_path):
    # The unit as installed, pointed at the unpacked program, for one instance.
    with open(os.path.join(root, "usr/lib/systemd/system/componentbot@.service")) as f:
        unit = f.read().replace("/usr/bin/componentbot", os.path.join(root, "usr/bin/componentbot"))
    path = tmp_path / "componentbot@echo.service"
    path.write_text(unit)
    r = subprocess.run(["systemd-analyze", "verify", "--man=no", str(path)], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    exposure = subprocess.run(["systemd-analyze", "security", "--offline=yes", str(path)],
                              capture_output=True, text=True).stdout
    assert "Overall exposure level for componentbot@echo.service: 1." in exposure, exposure[-400:]
