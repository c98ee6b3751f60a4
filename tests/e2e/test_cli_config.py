"""The command line as an operator meets it: help, hidden outputs, errors and exit statuses, and
the first pass over the configuration file where it ends the start before anything listens.

Every run here ends on its own before the service opens a socket or talks to an engine.
"""

import os
import subprocess

import pytest

from conftest import BIN

VERSION_LINE = 'level=info msg="brannock version: 1.0.0\\n"\n'

OPTION_LINES = [
    "  -h, --help ",
    '  -c, --config="/etc/velmora-exporter/brannock.yaml"',
    "      --rate_limit_interval=1s ",
    "      --rate_limit_size=100 ",
    "      --use_ratelimit ",
    "      --enable-default-prom-reg ",
    '      --web.config.file="" ',
]


def run(args, cwd=None):
    """Runs the binary to its end; returns (status, stdout, stderr). The help width is the plain
    80 columns: no COLUMNS variable, no terminal."""
    env = {k: v for k, v in os.environ.items() if k != "COLUMNS"}
    r = subprocess.run([BIN] + list(args), capture_output=True, timeout=20, env=env, cwd=cwd,
                       stdin=subprocess.DEVNULL)
    return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")


def check_help(text):
    lines = text.split("\n")
    assert lines[0:3] == ["usage: brannock [<flags>]", "", "Flags:"], text
    option_lines = [l for l in lines if l.startswith("  -") or l.startswith("      --")]
    assert len(option_lines) == len(OPTION_LINES), text
    for line, start in zip(option_lines, OPTION_LINES):
        assert line.startswith(start), (line, text)
    # Hidden options have no entry; they appear only in the help text of --help.
    for line in option_lines:
        for hidden in ("--help-long", "--help-man", "--completion"):
            assert hidden not in line, (line, text)
    for help_text in ("Show context-sensitive help (also try", "Configuration file",
                      "rate limit interval", "rate limit size", "use rate limit",
                      "enable default prom reg",
                      "Path to configuration file that can enable TLS"):
        assert help_text in text


@pytest.mark.parametrize("args", [
    ["-h"],
    ["--help"],
    ["-h", "--rate_limit_size", "ten"],
    ["--rate_limit_interval", "10", "--help"],
    ["--config", "a", "-c", "b", "-h"],
])
def test_help_goes_to_stderr_after_the_version_line(args):
    status, out, err = run(args)
    assert status == 0
    assert out == ""
    assert err.startswith(VERSION_LINE), err
    check_help(err[len(VERSION_LINE):])


@pytest.mark.parametrize("args, message", [
    (["--version"], "unknown long flag '--version'"),
    (["--Config", "x"], "unknown long flag '--Config'"),
    (["--no-config"], "unknown long flag '--no-config'"),
    (["-x"], "unknown short flag '-x'"),
    (["--config"], "expected argument for flag '--config'"),
    (["-c"], "expected argument for flag '-c'"),
    (["serve"], "unexpected serve"),
    (["--use_ratelimit=true"], "unexpected true"),
    (["--", "-h"], "unexpected -h"),
    (["--config", "a", "--config", "b"], "flag 'config' cannot be repeated"),
    (["--rate_limit_size", "ten"], 'strconv.ParseFloat: parsing "ten": invalid syntax'),
    (["--rate_limit_interval", "10"], 'time: missing unit in duration "10"'),
    (["--rate_limit_interval=1x"], 'time: unknown unit "x" in duration "1x"'),
    (["-h", "--bogus"], "unknown long flag '--bogus'"),
    (["-h", "stray"], "unexpected stray"),
    (["@"], "expected @ file to expand arguments from"),
    (["@/nonexistent/brannock.args"],
     'failed to open arguments file "/nonexistent/brannock.args": '
     "open /nonexistent/brannock.args: no such file or directory"),
])
def test_bad_command_line_is_one_line_and_status_1(args, message):
    status, out, err = run(args)
    assert status == 1
    assert out == ""
    assert err == VERSION_LINE + "brannock: error: " + message + ", try --help\n"


def test_args_file_supplies_words_and_values(tmp_path):
    args = tmp_path / "args"
    args.write_text("# rate limiter\n--rate_limit_size\nten\n")
    status, _, err = run(["@" + str(args)])
    assert status == 1
    assert err.endswith('brannock: error: strconv.ParseFloat: parsing "ten": invalid syntax, '
                        "try --help\n")
    args.write_text("-h\n")
    status, _, err = run(["@" + str(args)])
    assert status == 0
    check_help(err[len(VERSION_LINE):])
    # Lines are not expanded again: a file naming itself is one stray word.
    args.write_text("@" + str(args) + "\n")
    status, _, err = run(["@" + str(args)])
    assert status == 1
    assert err.endswith("brannock: error: unexpected @" + str(args) + ", try --help\n")


@pytest.mark.parametrize("args, start", [
    (["--help-long"], "usage: brannock [<flags>]\n"),
    (["--help-man"], ".TH brannock 1\n"),
    (["--help-man", "--bogus"], ".TH brannock 1\n"),
    (["--completion-script-bash"], "_brannock_completion() {\n"),
    (["--completion-script-zsh"], "#compdef brannock\n"),
])
def test_hidden_options_write_to_stdout_and_exit_0(args, start):
    status, out, err = run(args)
    assert status == 0
    assert err == VERSION_LINE
    assert out.startswith(start), out


@pytest.mark.parametrize("words, completions", [
    ([], "--help\n--config\n--rate_limit_interval\n--rate_limit_size\n--use_ratelimit\n"
         "--enable-default-prom-reg\n--web.config.file\n"),
    (["--rate"], "--rate_limit_interval\n--rate_limit_size\n"),
    (["--config", ""], ""),
])
def test_completion_lists_matching_options(words, completions):
    status, out, err = run(["--completion-bash"] + words)
    assert status == 0
    assert err == VERSION_LINE
    assert out == completions


def test_bash_completion_script_completes_through_the_binary(tmp_path):
    # The script completes "brannock": put the binary on PATH under that name.
    bindir = tmp_path / "bin"
    bindir.mkdir()
    os.symlink(os.path.abspath(BIN), bindir / "brannock")
    script = ('source <(brannock --completion-script-bash 2>/dev/null); '
              'COMP_WORDS=(brannock --enable); COMP_CWORD=1; _brannock_completion; '
              'printf "%s\\n" "${COMPREPLY[@]}"')
    r = subprocess.run(["bash", "-c", script], capture_output=True, timeout=20,
                       env={**os.environ, "PATH": str(bindir) + ":" + os.environ["PATH"]})
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == "--enable-default-prom-reg\n"


def test_man_page_renders(tmp_path):
    status, out, _ = run(["--help-man"])
    assert status == 0
    page = tmp_path / "brannock.1"
    page.write_text(out)
    r = subprocess.run(["man", "-l", str(page)], capture_output=True, timeout=20,
                       env={**os.environ, "LC_ALL": "C", "MANWIDTH": "80", "MANPAGER": "cat"})
    assert r.returncode == 0, r.stderr
    text = r.stdout.decode()
    for want in ("NAME", "SYNOPSIS", "OPTIONS", "--rate_limit_interval=1s", "Configuration file"):
        assert want in text, text


@pytest.mark.parametrize("content, size_error", [
    # A lone document marker empties every first-pass setting, the log size included.
    ("---\n", 'strconv.ParseFloat: parsing "": invalid syntax'),
    ("log:\n  max_size: ten\n", 'strconv.ParseFloat: parsing "": invalid syntax'),
    ("log:\n  max_size: 10 parsecs\n", "unhandled size name: parsecs"),
    ("log:\n  max_size: 16EiB\n", "too large: 16EiB"),
])
def test_first_pass_values_reach_the_log_size_check(tmp_path, content, size_error):
    config = tmp_path / "brannock.yaml"
    config.write_text(content)
    status, out, err = run(["-c", str(config)])
    assert status == 1
    lines = err.split("\n")
    assert lines[0] + "\n" == VERSION_LINE
    assert lines[1] == 'level=info msg="Loaded config file from: %s"' % config
    assert lines[2] == 'level=info msg="CommonConfig file loaded"'
    assert lines[3] == 'level=error msg="Parsing log size failed: %s"' % size_error.replace(
        '"', '\\"')
    assert lines[-2] == size_error
    assert lines[-1] == ""

