# The Debian package: what it holds, what lintian says of it, the packaged
# program and unit at work, and its maintainer scripts through install,
# upgrade, remove and purge. DEB names the package (scripts/package makes it).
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
    for library in ("libgloox18", "liblua5.1-0", "libexpat1", "libsystemd0", "libsqlite3-0", "libhiredis", "libcurl4"):
        assert library in control  # found by dpkg-shlibdeps
    recommends = subprocess.run(["dpkg-deb", "-f", DEB, "Recommends"], capture_output=True, text=True).stdout
    assert "lua-cjson" in recommends
    assert os.path.basename(DEB) == "componentbot_%s_%s.deb" % (
        subprocess.run(["dpkg-deb", "-f", DEB, "Version"], capture_output=True, text=True).stdout.strip(),
        subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip())


@pytest.mark.skipif(not shutil.which("lintian"), reason="needs lintian")
def test_lintian_finds_no_error_and_no_warning():
    # As root lintian says on standard error that it should not run as root;
    # that is no finding.
    r = subprocess.run(["lintian", "--fail-on", "error,warning", DEB], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    assert not [line for line in r.stdout.splitlines() if line[:2] in ("E:", "W:")], r.stdout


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


# --- The maintainer scripts -------------------------------------------------
#
# dpkg and apt-get install, upgrade, remove and purge the package for real, as
# root, in a scratch root: a copy-on-write overlay of this machine's own root
# in a mount namespace of its own, so that nothing reaches the machine. systemd
# does not run there (as in a chroot or a container); a second pass makes it
# look as if it did, with deb-systemd-invoke and systemctl replaced by
# recorders, to see which bots the scripts stop and restart.

RECORDER = """#!/bin/sh
echo "$(basename "$0") $*" >> /var/log/componentbot-test-calls
"""


class ScratchRoot:
    """This machine's root, seen through an overlay whose changes go to a
    directory of the test's own; run() runs a shell command chrooted there."""

    MOUNT = ('mount -t overlay overlay -o lowerdir=/,upperdir="$2",workdir="$3" "$4" && '
             'mount -t proc proc "$4/proc" && mount --rbind /dev "$4/dev" && exec chroot "$4" /bin/sh -c "$1"')

    def __init__(self, base):
        self.dirs = [str(base / name) for name in ("upper", "work", "merged")]
        for d in self.dirs:
            os.mkdir(d)
        shutil.copy(DEB, os.path.join(self.dirs[0], "componentbot.deb"))
        # No trace of an earlier componentbot on this machine counts here.
        self.run("dpkg --purge componentbot >/dev/null 2>&1; rm -rf /etc/componentbot /var/lib/componentbot; "
                 "if getent passwd componentbot >/dev/null; then userdel componentbot; fi; "
                 "if getent group componentbot >/dev/null; then groupdel componentbot; fi")

    def run(self, command, check=True):
        r = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", self.MOUNT, "sh", command]
                           + self.dirs, capture_output=True, text=True, timeout=300,
                           env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        if check:
            assert r.returncode == 0, "%s: status %d\n%s%s" % (command, r.returncode, r.stdout, r.stderr)
        return r

    def exists(self, path):
        return self.run("test -e %s" % path, check=False).returncode == 0

    def stat(self, path):
        return self.run("stat -c '%%a %%U:%%G' %s" % path).stdout.strip()

    def status(self):
        """dpkg's status of the package, "" when it knows none."""
        return self.run("dpkg-query -W -f='${Status}' componentbot 2>/dev/null", check=False).stdout

    def fake_systemd(self):
        self.run("mkdir -p /run/systemd/system && for tool in deb-systemd-invoke systemctl; do "
                 "printf '%%s' '%s' > /usr/bin/$tool; chmod 755 /usr/bin/$tool; done" % RECORDER)

    def calls(self):
        """What the recorders were asked since the last look."""
        r = self.run("cat /var/log/componentbot-test-calls 2>/dev/null; rm -f /var/log/componentbot-test-calls")
        return r.stdout.splitlines()

    def remove(self):
        shutil.rmtree(self.dirs[0], ignore_errors=True)
        shutil.rmtree(self.dirs[1], ignore_errors=True)


needs_root = pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("unshare"),
                                reason="needs root and unshare: dpkg installs the package")

INSTALL = "dpkg -i /componentbot.deb"
ADD_BOT = ("install -d -m 0750 -g componentbot /etc/componentbot/echo && "
           "install -m 0640 -g componentbot /usr/share/doc/componentbot/examples/echo/bot.lua /etc/componentbot/echo/")


@pytest.fixture
def scratch(tmp_path):
    root = ScratchRoot(tmp_path)
    yield root
    root.remove()


@needs_root
def test_install_makes_the_user_and_a_directory_that_purge_removes_when_empty(scratch):
    scratch.run(INSTALL)
    assert scratch.status() == "install ok installed"
    assert scratch.run("getent passwd componentbot").stdout.split(":")[6].strip() in ("/usr/sbin/nologin",
                                                                                      "/bin/false")
    assert scratch.stat("/etc/componentbot") == "750 root:componentbot"
    scratch.run("dpkg -r componentbot")
    assert not scratch.exists("/usr/bin/componentbot")
    assert scratch.status() == "deinstall ok config-files"
    assert scratch.exists("/etc/componentbot")  # a remove keeps what a purge would take
    scratch.run("apt-get purge -y componentbot")
    assert scratch.status() == ""
    assert not scratch.exists("/etc/componentbot")
    assert not scratch.exists("/var/lib/componentbot")


@needs_root
def test_upgrade_remove_and_purge_keep_a_bot(scratch):
    scratch.run(INSTALL)
    scratch.run(ADD_BOT)
    scratch.run(INSTALL)  # the same package again: the upgrade path of the scripts
    assert scratch.status() == "install ok installed"
    assert scratch.stat("/etc/componentbot") == "750 root:componentbot"
    assert scratch.stat("/etc/componentbot/echo/bot.lua") == "640 root:componentbot"
    scratch.run("dpkg -r componentbot")
    r = scratch.run("apt-get purge -y componentbot")
    assert "/etc/componentbot is not empty and stays" in r.stdout + r.stderr
    assert scratch.status() == ""
    assert scratch.stat("/etc/componentbot/echo/bot.lua") == "640 root:componentbot"
    with open(os.path.join(ROOT, "examples/echo/bot.lua")) as f:
        assert scratch.run("cat /etc/componentbot/echo/bot.lua").stdout == f.read()
    # Installed again on top of what stayed, the bot is still there.
    scratch.run(INSTALL)
    assert scratch.stat("/etc/componentbot/echo/bot.lua") == "640 root:componentbot"


@needs_root
def test_a_directory_that_was_there_before_is_left_as_it_is(scratch):
    scratch.run("install -d -m 0700 /etc/componentbot")
    scratch.run(INSTALL)
    assert scratch.stat("/etc/componentbot") == "700 root:root"
    scratch.run("apt-get purge -y componentbot")
    assert scratch.status() == ""
    assert scratch.stat("/etc/componentbot") == "700 root:root"


@needs_root
def test_where_systemd_runs_bots_are_stopped_on_remove_and_restarted_on_upgrade(scratch):
    scratch.fake_systemd()

    def step(command):
        """Runs command; returns the start and stop requests it made, after
        checking that systemctl itself was asked for nothing but a reload."""
        scratch.run(command)
        calls = scratch.calls()
        assert [c for c in calls if c.startswith("systemctl") and "daemon-reload" not in c] == [], calls
        assert any("daemon-reload" in c for c in calls), calls  # the unit came or went
        return [c for c in calls if not c.startswith("systemctl")]

    assert step(INSTALL) == []  # a first install starts no bot: each one is enabled by hand
    assert step(INSTALL) == ["deb-systemd-invoke try-restart componentbot@*.service"]
    assert step("dpkg -r componentbot") == ["deb-systemd-invoke stop componentbot@*.service"]
    assert step("apt-get purge -y componentbot") == []
    assert scratch.status() == ""
