"""Installing brannock: `cmake --install` of the built tree into temporary prefixes, and the
Debian package scripts/package makes from it, taken apart with dpkg-deb. Nothing here builds
(the package is made with --no-build from the tree ctest runs in) and nothing is installed on
this machine: the maintainer script that runs does so against stand-in commands.
"""

import os
import re
import shutil
import stat
import subprocess
import textwrap

import pytest

from conftest import BIN

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.dirname(os.path.dirname(os.path.abspath(BIN)))
CONFIG = "etc/velmora-exporter/brannock.yaml"
DEFAULTS = "etc/default/brannock"
UNIT = "lib/systemd/system/brannock.service"
MAN = "share/man/man1/brannock.1"
BASH_COMPLETION = "share/bash-completion/completions/brannock"
ZSH_COMPLETION = "share/zsh/vendor-completions/_brannock"
RUNBOOK = "share/doc/brannock/runbook.md"
MAINTAINER_SCRIPTS = ["postinst", "prerm", "postrm"]

pytestmark = pytest.mark.skipif(
    not os.path.exists(os.path.join(BUILD, "CMakeCache.txt")), reason="no build tree beside " + BIN)


def cmake_install(prefix, destdir=None):
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = str(destdir)
    r = subprocess.run(["cmake", "--install", BUILD, "--prefix", str(prefix)], env=env,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


def unit_values(path, key):
    with open(path) as f:
        return [line.split("=", 1)[1].strip() for line in f if line.startswith(key + "=")]


def verify_unit(unit_path, man_dir):
    """systemd-analyze verify, strict: any complaint fails (unknown keys are only warned about).
    It checks that ExecStart is an executable file and that the Documentation= page opens."""
    tool = shutil.which("systemd-analyze")
    if tool is None:
        pytest.skip("systemd-analyze is not installed")
    env = dict(os.environ, MANPATH=str(man_dir))
    r = subprocess.run([tool, "verify", str(unit_path)], env=env, capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0 and r.stdout + r.stderr == "", r.stdout + r.stderr


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    p = tmp_path_factory.mktemp("install") / "prefix"
    cmake_install(p)
    return p


def test_install_tree_under_a_prefix(prefix):
    for rel in ["bin/brannock", MAN, BASH_COMPLETION, ZSH_COMPLETION, UNIT, CONFIG, RUNBOOK]:
        assert (prefix / rel).is_file(), rel
    # The path the alerts' runbook_url falls back to, with their sections.
    with open(prefix / RUNBOOK) as f, open(os.path.join(REPO, "docs/runbook.md")) as g:
        assert f.read() == g.read()
    r = subprocess.run([str(prefix / "bin/brannock"), "--help"], capture_output=True, text=True,
                       timeout=20)
    assert r.returncode == 0 and "usage: brannock" in r.stdout + r.stderr

    # The unit starts the binary and reads the configuration this install put in place.
    assert unit_values(prefix / UNIT, "ExecStart") == [
        "%s/bin/brannock --config %s/%s $ARGS" % (prefix, prefix, CONFIG)]
    # More options come from the defaults file beside it, which sets none.
    assert unit_values(prefix / UNIT, "EnvironmentFile") == ["-%s/%s" % (prefix, DEFAULTS)]
    with open(prefix / DEFAULTS) as f:
        assert re.findall(r"^ARGS=.*$", f.read(), re.M) == ['ARGS=""']
    with open(prefix / CONFIG) as f, open(os.path.join(REPO, "packaging/brannock.yaml")) as g:
        assert f.read() == g.read()
    # ... and logs where the unit lets it write.
    assert unit_values(prefix / UNIT, "LogsDirectory") == ["brannock"]
    with open(prefix / CONFIG) as f:
        assert re.search(r"^\s*log_path:\s*/var/log/brannock/", f.read(), re.M)
    verify_unit(prefix / UNIT, prefix / "share/man")

    with open(prefix / MAN) as f:
        assert f.readline().startswith(".TH brannock 1")
    if shutil.which("man"):
        r = subprocess.run(["man", "-l", "-Tutf8", str(prefix / MAN)], capture_output=True,
                           text=True, timeout=30, env=dict(os.environ, MANWIDTH="80"))
        page = re.sub(".\b", "", r.stdout).replace("\u2010", "-")  # bold by overstriking
        assert r.returncode == 0 and "--config" in page, r.stderr


def test_shell_completions_complete_flags(prefix):
    # bash: the installed script, sourced, completes a flag by asking the installed binary.
    script = textwrap.dedent("""\
        set -e
        source "$1"
        COMP_WORDS=(brannock --con); COMP_CWORD=1
        _brannock_completion 2>/dev/null
        printf '%s\\n' "${COMPREPLY[@]}"
    """)
    env = dict(os.environ, PATH="%s:%s" % (prefix / "bin", os.environ.get("PATH", "")))
    r = subprocess.run(["bash", "-c", script, "bash", str(prefix / BASH_COMPLETION)], env=env,
                       capture_output=True, text=True, timeout=20)
    assert r.returncode == 0 and r.stdout.split() == ["--config"], r.stdout + r.stderr

    with open(prefix / ZSH_COMPLETION) as f:
        assert f.readline().strip() == "#compdef brannock"
    if shutil.which("zsh"):
        r = subprocess.run(["zsh", "-n", str(prefix / ZSH_COMPLETION)], capture_output=True,
                           text=True, timeout=20)
        assert r.returncode == 0, r.stderr


def test_prefix_usr_puts_configuration_and_unit_in_the_system_places(tmp_path):
    destdir = tmp_path / "root"
    cmake_install("/usr", destdir)
    assert (destdir / "usr/bin/brannock").is_file()
    assert (destdir / "usr" / MAN).is_file()
    # /etc and /lib/systemd/system, not /usr/etc and /usr/lib/...
    assert (destdir / CONFIG).is_file() and (destdir / UNIT).is_file()
    assert not (destdir / "usr/etc").exists()
    assert unit_values(destdir / UNIT, "ExecStart") == [
        "/usr/bin/brannock --config /%s $ARGS" % CONFIG]
    assert unit_values(destdir / UNIT, "EnvironmentFile") == ["-/" + DEFAULTS]
    assert (destdir / DEFAULTS).is_file()
    # The path the binary reads by default.
    r = subprocess.run([BIN, "--help"], capture_output=True, text=True, timeout=20)
    assert '--config="/%s"' % CONFIG in r.stdout + r.stderr


def test_reinstall_keeps_an_edited_configuration(tmp_path):
    p = tmp_path / "prefix"
    cmake_install(p)
    with open(p / CONFIG, "a") as f:
        f.write("port: 9999\n")
    out = cmake_install(p)
    assert "Keeping: %s" % (p / CONFIG) in out
    with open(p / CONFIG) as f:
        assert f.read().endswith("port: 9999\n")
    with open(p / DEFAULTS, "a") as f:
        f.write('ARGS="--web.config.file=/etc/web.yml"\n')
    out = cmake_install(p)
    assert "Keeping: %s" % (p / DEFAULTS) in out


# ---- the Debian package


def cache_value(name):
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.rstrip("\n").split("=", 1)[1]
    raise KeyError(name)


@pytest.fixture(scope="module")
def deb():
    if shutil.which("dpkg-deb") is None:
        pytest.skip("dpkg-deb is not installed")
    r = subprocess.run([os.path.join(REPO, "scripts/package"), "--no-build"], cwd=REPO,
                       env=dict(os.environ, BRANNOCK_BUILD_DIR=BUILD), capture_output=True,
                       text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    path = os.path.join(REPO, r.stdout.strip().splitlines()[-1])
    assert os.path.isfile(path)
    return path


def dpkg_deb(*args):
    r = subprocess.run(["dpkg-deb"] + list(args), capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout


def test_package_metadata_and_contents(deb, tmp_path):
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()
    version = cache_value("BRANNOCK_VERSION")
    assert os.path.basename(deb) == "brannock_%s_%s.deb" % (version, arch)
    fields = dict(re.findall(r"^(\S+): (.*)$", dpkg_deb("--field", deb), re.M))
    assert fields["Package"] == "brannock"
    assert fields["Version"] == version
    assert fields["Architecture"] == arch
    # Static: no library to depend on; adduser for the postinst.
    assert fields["Depends"] == "adduser"

    listing = dpkg_deb("--contents", deb)
    rows = {}
    for line in listing.splitlines():
        mode, owner = line.split()[:2]
        rows[line.split()[-1]] = (mode, owner)
    expected = {
        "./usr/bin/brannock": "-rwxr-xr-x",
        "./usr/share/man/man1/brannock.1.gz": "-rw-r--r--",
        "./usr/share/bash-completion/completions/brannock": "-rw-r--r--",
        "./usr/share/zsh/vendor-completions/_brannock": "-rw-r--r--",
        "./usr/share/doc/brannock/runbook.md": "-rw-r--r--",
        "./lib/systemd/system/brannock.service": "-rw-r--r--",
        "./etc/velmora-exporter/brannock.yaml": "-rw-r--r--",
        "./etc/default/brannock": "-rw-r--r--",
    }
    for path, mode in expected.items():
        assert rows.get(path, (None,))[0] == mode, (path, listing)
    assert {owner for _, owner in rows.values()} == {"root/root"}
    assert sorted(p for p, (m, _) in rows.items() if m.startswith("-")) == sorted(expected)

    control = tmp_path / "control"
    dpkg_deb("--control", deb, str(control))
    with open(control / "conffiles") as f:
        assert f.read().split() == ["/" + CONFIG, "/" + DEFAULTS]
    for name in MAINTAINER_SCRIPTS:
        script = control / name
        assert os.stat(script).st_mode & stat.S_IXUSR, name
        with open(script) as f:
            text = f.read()
        assert text.startswith("#!/bin/sh\n") and "\nset -e\n" in text, name
        r = subprocess.run(["sh", "-n", str(script)], capture_output=True, text=True)
        assert r.returncode == 0, name + ": " + r.stderr


def test_package_binary_runs_and_unit_verifies(deb, tmp_path):
    root = tmp_path / "root"
    dpkg_deb("-x", deb, str(root))
    binary = root / "usr/bin/brannock"
    r = subprocess.run([str(binary), "--help"], capture_output=True, text=True, timeout=20)
    assert r.returncode == 0 and "usage: brannock" in r.stdout + r.stderr
    r = subprocess.run(["readelf", "-d", str(binary)], capture_output=True, text=True)
    assert "NEEDED" not in r.stdout

    assert unit_values(root / UNIT, "ExecStart") == [
        "/usr/bin/brannock --config /%s $ARGS" % CONFIG]
    # The same unit, with its binary where it was unpacked, passes systemd's check.
    with open(root / UNIT) as f:
        text = f.read().replace("ExecStart=/usr/bin/brannock", "ExecStart=%s" % binary)
    unit = tmp_path / "brannock.service"
    unit.write_text(text)
    verify_unit(unit, root / "usr/share/man")


STUBS = {
    # getent passwd|group NAME: from the files the test keeps.
    "getent": """grep -q "^$2\\$" "$STATE/$1" """,
    "id": """[ "$1" = -nG ] && cat "$STATE/groups.$2" """,
    "adduser": """echo "adduser $*" >>"$STATE/log"
case "$*" in
  *--system*) echo brannock >>"$STATE/passwd"; echo brannock >>"$STATE/group"
              echo brannock >"$STATE/groups.brannock" ;;
  "--quiet brannock docker") echo "brannock docker" >"$STATE/groups.brannock" ;;
  *) exit 1 ;;
esac""",
    "systemctl": """echo "systemctl $*" >>"$STATE/log" """,
}


def run_postinst(postinst, state, *args):
    """Runs the package's postinst against stand-ins for the commands that would change the
    system; PATH holds nothing else, so any other command fails the run."""
    bindir = state / "bin"
    if not bindir.exists():
        bindir.mkdir()
        for name, body in STUBS.items():
            (bindir / name).write_text("#!/bin/sh\n" + body + "\n")
            os.chmod(bindir / name, 0o755)
        for name in ["sh", "grep", "tr", "cat"]:
            os.symlink(shutil.which(name), bindir / name)
    env = {"PATH": str(bindir), "STATE": str(state)}
    r = subprocess.run(["sh", str(postinst)] + list(args), env=env, capture_output=True,
                       text=True, timeout=20)
    assert r.returncode == 0, r.stderr
    log = state / "log"
    text = log.read_text() if log.exists() else ""
    log.unlink(missing_ok=True)
    return [line for line in text.splitlines() if not line.startswith("systemctl daemon-reload")]


@pytest.mark.parametrize("docker_group", [True, False])
def test_postinst_creates_the_user_once_and_joins_docker_only_if_it_exists(
        deb, tmp_path, docker_group):
    control = tmp_path / "control"
    dpkg_deb("--control", deb, str(control))
    state = tmp_path / "state"
    state.mkdir()
    (state / "passwd").write_text("root\n")
    (state / "group").write_text("root\n" + ("docker\n" if docker_group else ""))

    calls = run_postinst(control / "postinst", state, "configure", "")
    assert calls[0] == "adduser --quiet --system --group --no-create-home --home /nonexistent brannock"
    assert calls[1:] == (["adduser --quiet brannock docker"] if docker_group else [])
    assert "docker" not in (state / "group").read_text() or docker_group

    # Configured again (a reinstall, or an upgrade): nothing left to do.
    assert run_postinst(control / "postinst", state, "configure", "") == []
    upgrade = run_postinst(control / "postinst", state, "configure", "0.9.0")
    assert upgrade in ([], ["systemctl try-restart brannock.service"])
