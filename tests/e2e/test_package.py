"""The Debian package built by CPack: its control data and contents, an installation into a
throw-away root (user, data directory, enabled units, the packaged agent and library at work),
its purge, and the systemd units checked by systemd-analyze."""
import json
import os
import pathlib
import shutil
import socket
import stat
import subprocess
import time

import pytest

from conftest import SOURCE_DIR

UNITS = ["mavlen-agent.service", "mavlen-agent.socket"]


@pytest.fixture(scope="module")
def deb() -> pathlib.Path:
    path = os.environ.get("MAVLEN_DEB")
    if not path or not pathlib.Path(path).exists():
        pytest.fail("MAVLEN_DEB names no package; build it with: cmake --build --preset release "
                    "--target package (CTest's package_build does)")
    return pathlib.Path(path)


def run(*args, **kwargs) -> subprocess.CompletedProcess:
    out = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=120,
                         **kwargs)
    assert out.returncode == 0, f"{args}: {out.stdout}{out.stderr}"
    return out


def field(deb, name):
    return run("dpkg-deb", "-f", deb, name).stdout.strip()


def test_control_data(deb):
    assert field(deb, "Package") == "mavlen-agent"
    assert field(deb, "Version") == "2.2.6"
    assert field(deb, "Architecture") == run("dpkg", "--print-architecture").stdout.strip()
    assert field(deb, "Maintainer")
    assert field(deb, "Description")
    depends = {d.strip().split(" ")[0] for d in field(deb, "Depends").split(",")}
    # Computed from the binaries' shared libraries, not written by hand.
    assert {"libc6", "libstdc++6", "libre2-9", "libicu72", "libssl3", "libcurl4",
            "libyaml-cpp0.7", "libsystemd0", "passwd"} <= depends
    assert run("dpkg-deb", "-I", deb, "conffiles").stdout.split() == ["/etc/mavlen/agent.yml"]
    assert run("dpkg-deb", "-I", deb, "shlibs").stdout.split() == \
           ["libmavlen", "2", "mavlen-agent", "(>=", "2.2.6)"]
    assert "activate-noawait ldconfig" in run("dpkg-deb", "-I", deb, "triggers").stdout
    info = run("dpkg-deb", "-I", deb).stdout
    for script in ["postinst", "prerm", "postrm"]:
        assert f" {script} " in info


def test_contents(deb):
    listing = run("dpkg-deb", "-c", deb).stdout.splitlines()
    entries = {}
    for line in listing:
        mode, owner, *_ = line.split()
        name = line.split(" ./", 1)[1]
        entries["/" + name.split(" -> ")[0].rstrip("/")] = (mode, owner, name)
    files = {k for k, (mode, _, _) in entries.items() if not mode.startswith("d")}
    assert files == {
        "/etc/mavlen/agent.yml",
        "/usr/bin/mavlen-agent", "/usr/bin/mavlen-api-local", "/usr/bin/mavlen-match",
        "/usr/bin/mavlen-rules",
        "/usr/include/mavlen/mavlen.h",
        "/usr/lib/libmavlen.so", "/usr/lib/libmavlen.so.2", "/usr/lib/libmavlen.so.2.2.6",
        "/usr/lib/pkgconfig/mavlen.pc",
        "/usr/lib/systemd/system/mavlen-agent.service",
        "/usr/lib/systemd/system/mavlen-agent.socket",
        "/usr/share/doc/mavlen-agent/README.md",
    }
    assert all(owner == "root/root" for _, owner, _ in entries.values())
    assert entries["/usr/bin/mavlen-agent"][0] == "-rwxr-xr-x"
    assert entries["/usr/lib/libmavlen.so"][2].endswith("-> libmavlen.so.2")
    assert entries["/usr/lib/libmavlen.so.2"][2].endswith("-> libmavlen.so.2.2.6")


@pytest.fixture(scope="module")
def root(deb, tmp_path_factory):
    """The package installed with dpkg --root into an empty root that has only a root user."""
    r = tmp_path_factory.mktemp("root")
    for d in ["var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers", "etc"]:
        (r / d).mkdir(parents=True, exist_ok=True)
    (r / "var/lib/dpkg/status").write_text("")
    (r / "etc/passwd").write_text("root:x:0:0:root:/root:/bin/bash\n")
    (r / "etc/group").write_text("root:x:0:\n")
    (r / "etc/shadow").write_text("root:*:19000:0:99999:7:::\n")
    (r / "etc/gshadow").write_text("root:*::\n")
    # The libraries are the host's (not in the root): dependencies are knowingly not met, and the
    # maintainer scripts run on the host with DPKG_ROOT pointing into the root.
    run("dpkg", f"--root={r}", "--force-depends", "--force-script-chrootless",
        "--log=/dev/null", "-i", deb)
    return r


def account(root, database, name):
    for line in (root / "etc" / database).read_text().splitlines():
        fields = line.split(":")
        if fields[0] == name:
            return fields
    return None


def test_install_creates_the_user_its_directory_and_enables_the_units(root):
    user = account(root, "passwd", "mavlen")
    group = account(root, "group", "mavlen")
    assert user and group
    uid, gid = int(user[2]), int(group[2])
    assert 0 < uid < 1000 and int(user[3]) == gid  # a system user in its own group
    assert user[5:] == ["/var/lib/mavlen", "/usr/sbin/nologin"]

    data = (root / "var/lib/mavlen").stat()
    assert (data.st_uid, data.st_gid, stat.S_IMODE(data.st_mode)) == (uid, gid, 0o700)
    config = (root / "etc/mavlen/agent.yml").stat()
    assert (config.st_uid, config.st_gid, stat.S_IMODE(config.st_mode)) == (0, gid, 0o640)

    wants = {"sockets.target.wants/mavlen-agent.socket",
             "multi-user.target.wants/mavlen-agent.service"}
    for link in wants:
        path = root / "etc/systemd/system" / link
        assert path.is_symlink(), link
        assert os.readlink(path) == "/usr/lib/systemd/system/" + link.split("/")[1]
    status = run("dpkg", f"--root={root}", "-s", "mavlen-agent").stdout
    assert "Status: install ok installed" in status


def test_packaged_agent_and_library_work(root, tmp_path):
    agent = root / "usr/bin/mavlen-agent"
    assert run(agent, "-version").stdout == "2.2.6\n"
    assert run(root / "usr/bin/mavlen-match", "--help").stdout.startswith("Usage: mavlen-match")
    assert run(root / "usr/bin/mavlen-rules", "check", "--help").stdout.startswith(
        "Usage: mavlen-rules check")

    so = run("readelf", "-d", root / "usr/lib/libmavlen.so.2.2.6").stdout
    assert "Library soname: [libmavlen.so.2]" in so

    # A module author's build: flags from pkg-config, the C example compiled and run against
    # the packaged header and library.
    env = {**os.environ, "PKG_CONFIG_SYSROOT_DIR": str(root),
           "PKG_CONFIG_LIBDIR": str(root / "usr/lib/pkgconfig")}
    assert run("pkg-config", "--modversion", "mavlen", env=env).stdout.strip() == "2.2.6"
    flags = run("pkg-config", "--cflags", "--libs", "mavlen", env=env).stdout.split()
    assert flags == [f"-I{root}/usr/include", f"-L{root}/usr/lib", "-lmavlen"]
    program = tmp_path / "match_action"
    run("cc", "-std=c11", "-Wall", "-Werror", SOURCE_DIR / "tests/c/match_action.c", *flags,
        f"-Wl,-rpath,{root}/usr/lib", "-o", program)
    run(program)
    linked = run("ldd", program).stdout
    assert f"{root}/usr/lib/libmavlen.so.2" in linked

    # The packaged agent serves its metrics endpoint.
    sock = tmp_path / "metrics.sock"
    config = tmp_path / "agent.yml"
    config.write_text(f"instance_name: pkg\nlisten: {tmp_path / 'agent.sock'}\n"
                      f"datadir: {tmp_path / 'data'}\nmetrics_server: {sock}\n")
    proc = subprocess.Popen([agent, "-config-file", config], stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 20
        while not sock.exists():
            assert proc.poll() is None and time.monotonic() < deadline, "no metrics socket"
            time.sleep(0.05)
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(20)
            s.connect(str(sock))
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
        head, body = answer.split(b"\r\n\r\n", 1)
        assert head.startswith(b"HTTP/1.1 200 OK")
        assert b"Content-Type: application/json" in head
        assert json.loads(body) == []
    finally:
        proc.terminate()
        assert proc.wait(timeout=20) == 0


def test_units_pass_systemd_analyze_verify_and_are_hardened(root, tmp_path):
    # systemd's own units (sysinit.target and friends) come from the host; the package's units
    # and the ExecStart binary are the installed ones.
    units = root / "usr/lib/systemd/system"
    for unit in pathlib.Path("/usr/lib/systemd/system").iterdir():
        target = units / unit.name
        if not target.exists() and not target.is_symlink():
            if unit.is_symlink():
                target.symlink_to(os.readlink(unit))
            elif unit.is_file():
                shutil.copy2(unit, target)
    out = run("systemd-analyze", "verify", f"--root={root}",
              *[f"/usr/lib/systemd/system/{u}" for u in UNITS])
    assert out.stdout + out.stderr == ""

    service = (units / "mavlen-agent.service").read_text().splitlines()
    directives = [l for l in service if l and not l.startswith("#")]
    for directive in [
        "ExecStart=/usr/bin/mavlen-agent -config-file /etc/mavlen/agent.yml",
        "User=mavlen", "Group=mavlen", "StateDirectory=mavlen", "NoNewPrivileges=yes",
        "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes", "PrivateDevices=yes",
        "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX",
        "SystemCallFilter=@system-service", "CapabilityBoundingSet=",
    ]:
        assert directive in directives, directive
    assert not [l for l in directives if l.startswith("DynamicUser")]

    # The exposure score systemd computes from those settings stays low.
    run("systemd-analyze", "security", "--offline=yes", f"--root={root}", "--threshold=20",
        "--no-pager", "mavlen-agent.service")


def test_purge_removes_the_data_and_the_enablement_but_keeps_the_user(root):
    run("dpkg", f"--root={root}", "--force-script-chrootless", "--log=/dev/null", "-P",
        "mavlen-agent")
    assert not (root / "usr/bin/mavlen-agent").exists()
    assert not (root / "etc/mavlen/agent.yml").exists()
    assert not (root / "var/lib/mavlen").exists()
    assert not list((root / "etc/systemd/system").glob("*.wants/mavlen-agent.*"))
    assert account(root, "passwd", "mavlen")
