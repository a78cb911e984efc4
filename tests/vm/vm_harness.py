#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs a test script inside a small virtual machine: Debian's own kernel in
qemu's software emulation (no KVM needed), booted from an initramfs built
here from busybox, the kernel modules the test names, its binaries with the
libraries they load, and the Debian packages it names for the guest.

The guest's /bin/sh is dash; busybox provides every other command that no
guest package brings. Only Debian packages are downloaded, with `apt-get
download` (which checks them against the signed archive index), into
WORK/debs, and unpacked with `dpkg-deb -x`; nothing is installed on the
host. The guest's /init mounts
proc, sys, dev, configfs and a tmpfs on /run and /tmp, loads the modules,
runs the script with /bin/sh, prints "velmora-vm: exit N" and powers off.
This program's exit status is the script's (1 when the guest never said).

Every file the test names is copied to its place in the guest; an ELF file
brings the libraries `ldd` lists for it, at the same paths. A guest package
is unpacked whole into the guest, and the libraries it needs come from the
host or, when the host lacks them, from its Debian library dependencies.

    vm_harness.py --work DIR --name NAME --script GUEST_SCRIPT
        [--binary SRC:DEST] [--file SRC:DEST] [--package PKG]
        [--module 'NAME [PARAM=VALUE ...]'] [--env NAME=VALUE]
        [--timeout SECONDS] [--cpus N] [--memory MB]

The guest has root, an ordinary user `user` (uid 1000) and the groups
`plugdev` (46, no members) and `user`; the script runs as root in /, its
extra files wherever --file put them.
"""
import argparse
import fcntl
import hashlib
import os
import pathlib
import re
import shutil
import stat
import subprocess
import sys
import threading
import time

RESULT_PREFIX = "velmora-vm: exit "
KERNEL_META_PACKAGE = "linux-image-amd64"
BUSYBOX_PACKAGE = "busybox-static"
# The guest's /bin/sh: busybox's own shell runs its applets in preference to
# the programs of the guest packages (busybox's ip for iproute2's, say).
SHELL_PACKAGE = "dash"
GUEST_SCRIPT = "/velmora-vm/script.sh"
LIBRARY_DIRS = ("lib", "lib64", "usr/lib", "usr/lib64", "lib/x86_64-linux-gnu", "usr/lib/x86_64-linux-gnu")


def say(text):
    print(f"vm_harness: {text}", flush=True)


def run(command, **kwargs):
    return subprocess.run(command, check=True, text=True, stdout=subprocess.PIPE, **kwargs).stdout


# ---- Debian packages


def installed_on_host(package):
    result = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False)
    return result.stdout.strip() == "install ok installed"


def apt_query(command):
    """An apt-cache or apt-get query; on a machine without package lists, root
    fetches them once and asks again."""
    result = subprocess.run(command, text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    if result.returncode == 0 and result.stdout.strip():
        return result.stdout
    if os.geteuid() == 0:
        say("refreshing the package lists (apt-get update)")
        subprocess.run(["apt-get", "update", "-qq"], check=True)
        return run(command)
    raise SystemExit(f"vm_harness: `{' '.join(command)}` failed: {result.stderr.strip()}")


def depends_of(package):
    """The packages a package depends on, first alternative of each."""
    names = []
    for line in apt_query(["apt-cache", "depends", "--no-recommends", "--no-suggests", "--no-conflicts",
                           "--no-breaks", "--no-replaces", "--no-enhances", package]).splitlines():
        match = re.match(r"\s*\|?(?:Pre)?Depends: (\S+)", line)
        if match and not match.group(1).startswith("<"):
            names.append(match.group(1).split(":")[0])
    return names


def kernel_package():
    for name in depends_of(KERNEL_META_PACKAGE):
        if name.startswith("linux-image-"):
            return name
    raise SystemExit(f"vm_harness: {KERNEL_META_PACKAGE} names no kernel image")


class PackageCache:
    """Downloaded .deb files and their unpacked trees under WORK, shared by
    every run and guarded by a lock file against runs in parallel."""

    def __init__(self, work):
        self.debs = work / "debs"
        self.unpacked = work / "unpacked"
        self.debs.mkdir(parents=True, exist_ok=True)
        self.unpacked.mkdir(parents=True, exist_ok=True)
        self.lock = open(work / "cache.lock", "w")

    def __enter__(self):
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc):
        fcntl.flock(self.lock, fcntl.LOCK_UN)

    def fetch(self, package):
        """The package's .deb in the cache, downloaded unless already there
        with the archive's size and SHA-256."""
        uris = apt_query(["apt-get", "download", "--print-uris", package])
        match = re.search(r"'\S+' (\S+\.deb) (\d+) SHA256:([0-9a-f]+)", uris)
        if not match:
            raise SystemExit(f"vm_harness: apt-get names no download for {package}: {uris.strip()}")
        deb = self.debs / match.group(1)
        size, digest = int(match.group(2)), match.group(3)
        if not (deb.exists() and deb.stat().st_size == size and sha256(deb) == digest):
            say(f"downloading {package}")
            # As root apt would hand the download to its sandbox user, who
            # may not reach a build tree.
            sandbox = ["-o", "APT::Sandbox::User=root"] if os.geteuid() == 0 else []
            subprocess.run(["apt-get", "download", "-q", *sandbox, package], cwd=self.debs, check=True,
                           stdout=subprocess.DEVNULL)
            if not deb.exists() or sha256(deb) != digest:
                raise SystemExit(f"vm_harness: {deb.name} does not match the archive's checksum")
            # Earlier versions of the package are of no more use.
            for old in self.debs.glob(f"{package}_*.deb"):
                if old != deb:
                    old.unlink()
                    shutil.rmtree(self.unpacked / old.stem, ignore_errors=True)
        return deb

    def unpack(self, package):
        """The package's files, unpacked once per version."""
        deb = self.fetch(package)
        tree = self.unpacked / deb.stem
        if not (tree / ".complete").exists():
            shutil.rmtree(tree, ignore_errors=True)
            tree.mkdir()
            subprocess.run(["dpkg-deb", "-x", str(deb), str(tree)], check=True)
            (tree / ".complete").touch()
        return tree


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def library_dependencies(packages):
    """The library packages the named ones need that the host lacks, found
    by walking Depends through packages named lib*."""
    wanted, seen = [], set(packages)
    queue = list(packages)
    while queue:
        for name in depends_of(queue.pop()):
            if name in seen or not name.startswith("lib"):
                continue
            seen.add(name)
            if not installed_on_host(name):
                wanted.append(name)
                queue.append(name)
    return wanted


# ---- The guest's root


class GuestRoot:
    def __init__(self, root):
        self.root = root
        shutil.rmtree(root, ignore_errors=True)
        root.mkdir(parents=True)
        # The host's layout (merged /usr), so that the paths ldd gives are
        # the guest's paths too.
        for directory in ("usr/bin", "usr/sbin", "usr/lib", "usr/lib64", "etc", "proc", "sys", "dev", "run",
                          "tmp", "root", "home/user", "velmora-vm"):
            (root / directory).mkdir(parents=True, exist_ok=True)
        for link in ("bin", "sbin", "lib", "lib64"):
            (root / link).symlink_to(f"usr/{link}")
        self.elf_files = []

    def path(self, guest_path):
        return self.root / guest_path.lstrip("/")

    def copy_file(self, source, guest_path, mode=None, with_libraries=True):
        target = self.path(guest_path)
        target.parent.mkdir(parents=True, exist_ok=True)
        if target.is_symlink() or target.exists():
            target.unlink()
        shutil.copyfile(source, target)
        os.chmod(target, mode if mode is not None else stat.S_IMODE(os.stat(source).st_mode))
        if with_libraries and is_elf(target):
            self.elf_files.append(target)

    def copy_tree(self, tree):
        """Every file and link of an unpacked package, merged into the root."""
        for directory, _, files in os.walk(tree):
            relative = pathlib.Path(directory).relative_to(tree)
            for name in files:
                if name == ".complete" and relative == pathlib.Path("."):
                    continue
                source = pathlib.Path(directory) / name
                guest_path = "/" + str(relative / name)
                if source.is_symlink():
                    target = self.path(guest_path)
                    target.parent.mkdir(parents=True, exist_ok=True)
                    if target.is_symlink() or target.exists():
                        target.unlink()
                    target.symlink_to(os.readlink(source))
                elif source.is_file():
                    self.copy_file(source, guest_path)
            # Links to directories are walked as links, not followed.
            for name in os.listdir(directory):
                source = pathlib.Path(directory) / name
                if source.is_symlink() and source.is_dir():
                    target = self.path("/" + str(relative / name))
                    target.parent.mkdir(parents=True, exist_ok=True)
                    if not (target.is_symlink() or target.exists()):
                        target.symlink_to(os.readlink(source))

    def add_libraries(self, library_trees):
        """The libraries every ELF file in the root loads, from the host or
        from the unpacked library packages, each at the path the loader
        finds it by. A library the host's loader does not find must be in
        one of the guest's own library directories already."""
        search_path = [str(tree / directory) for tree in library_trees for directory in LIBRARY_DIRS
                       if (tree / directory).is_dir()]
        done, pending = set(), list(self.elf_files)
        while pending:
            elf = pending.pop()
            for library in ldd(elf, search_path, self.provided):
                guest_path = library_guest_path(library, library_trees)
                if guest_path in done:
                    continue
                done.add(guest_path)
                target = self.path(guest_path)
                if not target.exists():
                    target.parent.mkdir(parents=True, exist_ok=True)
                    shutil.copyfile(os.path.realpath(library), target)
                    os.chmod(target, 0o755)
                    pending.append(target)

    def provided(self, soname):
        return any(self.path(f"/{directory}/{soname}").exists() for directory in LIBRARY_DIRS)


def is_elf(path):
    try:
        with open(path, "rb") as file:
            return file.read(4) == b"\x7fELF"
    except OSError:
        return False


def ldd(elf, search_path, provided_in_guest):
    environment = dict(os.environ, LD_LIBRARY_PATH=":".join(search_path))
    result = subprocess.run(["ldd", str(elf)], text=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env=environment, check=False)
    if result.returncode != 0:
        return []  # static, or not a program the host's loader runs
    libraries = []
    for line in result.stdout.splitlines():
        if "not found" in line:
            soname = line.split()[0]
            if provided_in_guest(soname):
                continue
            raise SystemExit(f"vm_harness: {elf} needs {soname}, found neither on the host, nor in the guest, "
                             "nor in the guest packages' library dependencies")
        match = re.search(r"(?:=> )?(/\S+) \(0x", line)
        if match:
            libraries.append(match.group(1))
    return libraries


def library_guest_path(library, library_trees):
    """Where a library found by ldd goes: a host path stays as it is, one
    from an unpacked package loses the package's directory."""
    for tree in library_trees:
        if library.startswith(str(tree) + "/"):
            return library[len(str(tree)):]
    return library


# ---- Kernel modules


def module_closure(kernel_tree, version, names, busybox):
    """The module files (relative to lib/modules/VERSION) that loading the
    named modules needs, dependencies included."""
    modules_dir = kernel_tree / "lib/modules" / version
    if not (modules_dir / "modules.dep").exists():
        subprocess.run([str(busybox), "depmod", "-b", str(kernel_tree), version], check=True)
    depends = {}
    for line in (modules_dir / "modules.dep").read_text().splitlines():
        module, _, rest = line.partition(":")
        depends[module] = rest.split()
    by_name = {pathlib.Path(module).name.split(".ko")[0].replace("-", "_"): module for module in depends}
    wanted, queue = set(), []
    for name in names:
        key = name.replace("-", "_")
        if key not in by_name:
            raise SystemExit(f"vm_harness: the kernel {version} has no module {name}")
        queue.append(by_name[key])
    while queue:
        module = queue.pop()
        if module not in wanted:
            wanted.add(module)
            queue.extend(depends[module])
    return sorted(wanted)


# ---- Initramfs (cpio "newc"), written here so that every file is root's
# whoever builds it, but the ordinary user's home

USER_OWNED = {"home/user": 1000}


def write_cpio(root, output):
    inode = 1

    def header(name, mode, size, nlink=1):
        nonlocal inode
        inode += 1
        owner = USER_OWNED.get(name, 0)
        fields = [inode, mode, owner, owner, nlink, 0, size, 0, 0, 0, 0, len(name) + 1, 0]
        return ("070701" + "".join(f"{field:08X}" for field in fields)).encode() + name.encode() + b"\0"

    def pad(out, length):
        out.write(b"\0" * ((4 - length % 4) % 4))

    with open(output, "wb") as out:
        for directory, directories, files in os.walk(root):
            directories.sort()
            for name in [""] + sorted(directories) + sorted(files):
                path = pathlib.Path(directory) / name if name else pathlib.Path(directory)
                if name and name in directories and not path.is_symlink():
                    continue  # written when walked into
                relative = str(path.relative_to(root))
                if relative == ".":
                    continue
                info = os.lstat(path)
                if stat.S_ISLNK(info.st_mode):
                    data = os.readlink(path).encode()
                elif stat.S_ISREG(info.st_mode):
                    data = path.read_bytes()
                else:
                    data = b""
                entry = header(relative, info.st_mode, len(data), 2 if stat.S_ISDIR(info.st_mode) else 1)
                out.write(entry)
                pad(out, len(entry))
                out.write(data)
                pad(out, len(data))
        trailer = header("TRAILER!!!", 0, 0)
        out.write(trailer)
        pad(out, len(trailer))


INIT = """#!/bin/sh
# The guest's first process: mounts, modules, the test script, power off.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /dev/pts /dev/shm /dev/ffs
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /tmp
chmod 1777 /tmp /dev/shm
hostname velmora-vm
modprobe configfs 2>/dev/null
mount -t configfs configfs /sys/kernel/config
{modules}
{environment}
cd /
echo "velmora-vm: booted in $(cut -d' ' -f1 /proc/uptime) s"
/bin/sh {script}
echo "{result}$?"
poweroff -f
"""


def build_root(arguments, cache, work_dir):
    kernel = kernel_package()
    kernel_tree = cache.unpack(kernel)
    busybox_tree = cache.unpack(BUSYBOX_PACKAGE)
    busybox = busybox_tree / "bin/busybox"
    version = kernel.removeprefix("linux-image-")
    guest = GuestRoot(work_dir / "root")

    for package in [SHELL_PACKAGE] + arguments.package:
        guest.copy_tree(cache.unpack(package))
    if not guest.path("/usr/bin/sh").exists():
        guest.path("/usr/bin/sh").symlink_to("dash")
    # busybox for every command that no guest package brings.
    guest.copy_file(busybox, "/usr/bin/busybox")
    for applet in run([str(busybox), "--list-full"]).split():
        name = pathlib.Path(applet).name
        if not any((guest.path(f"/usr/{directory}/{name}")).exists() for directory in ("bin", "sbin")):
            link = guest.path("/" + applet)
            link.parent.mkdir(parents=True, exist_ok=True)
            link.symlink_to("/usr/bin/busybox")
    library_trees = [cache.unpack(package) for package in library_dependencies(arguments.package)]

    module_names = [line.split()[0] for line in arguments.module]
    modules_dir = f"/lib/modules/{version}"
    for module in module_closure(kernel_tree, version, ["configfs"] + module_names, busybox):
        guest.copy_file(kernel_tree / modules_dir.lstrip("/") / module, f"{modules_dir}/{module}")
    for name in ("modules.order", "modules.builtin", "modules.builtin.modinfo"):
        guest.copy_file(kernel_tree / modules_dir.lstrip("/") / name, f"{modules_dir}/{name}")
    subprocess.run([str(busybox), "depmod", "-b", str(guest.root), version], check=True)

    for spec, with_libraries in [(spec, True) for spec in arguments.binary] + [(spec, False) for spec in arguments.file]:
        source, _, destination = spec.partition(":")
        if not destination:
            raise SystemExit(f"vm_harness: {spec}: give SOURCE:GUEST_PATH")
        if pathlib.Path(source).is_dir():
            for file in pathlib.Path(source).rglob("*"):
                if file.is_file():
                    guest.copy_file(file, f"{destination}/{file.relative_to(source)}", None, with_libraries)
        else:
            guest.copy_file(source, destination, None, with_libraries)
    guest.add_libraries(library_trees)

    (guest.path("/etc/passwd")).write_text("root:x:0:0:root:/root:/bin/sh\n"
                                           "user:x:1000:1000:user:/home/user:/bin/sh\n")
    (guest.path("/etc/group")).write_text("root:x:0:\nplugdev:x:46:\nuser:x:1000:\n")
    (guest.path("/etc/nsswitch.conf")).write_text("passwd: files\ngroup: files\nshadow: files\n")
    guest.copy_file(arguments.script, GUEST_SCRIPT, 0o755)
    modules = "\n".join(f"modprobe {line} || echo 'velmora-vm: cannot load {line}'" for line in arguments.module)
    environment = "\n".join(f"export {shell_word(item)}" for item in arguments.env)
    init = guest.path("/init")
    init.write_text(INIT.format(modules=modules, environment=environment, script=GUEST_SCRIPT,
                                result=RESULT_PREFIX))
    init.chmod(0o755)
    return kernel_tree / f"boot/vmlinuz-{version}", guest.root


def shell_word(item):
    name, _, value = item.partition("=")
    if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name):
        raise SystemExit(f"vm_harness: --env {item}: not NAME=VALUE")
    return name + "='" + value.replace("'", "'\\''") + "'"


# ---- Boot


def boot(kernel, initramfs, arguments, log_path):
    command = ["qemu-system-x86_64", "-accel", "tcg,thread=multi", "-m", str(arguments.memory),
               "-smp", str(arguments.cpus), "-display", "none", "-monitor", "none", "-serial", "stdio",
               "-nic", "none", "-no-reboot", "-kernel", str(kernel), "-initrd", str(initramfs),
               "-append", "console=ttyS0 quiet loglevel=4 panic=-1 rdinit=/init"]
    started = time.monotonic()
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    timer = threading.Timer(arguments.timeout, process.kill)
    timer.start()
    exit_code = None
    with open(log_path, "w") as log:
        for raw in process.stdout:
            line = raw.decode(errors="replace").rstrip("\r\n").replace("\r", "")
            log.write(line + "\n")
            log.flush()
            print(line, flush=True)
            if line.startswith(RESULT_PREFIX) and line[len(RESULT_PREFIX):].isdigit():
                exit_code = int(line[len(RESULT_PREFIX):])
    process.wait()
    timed_out = not timer.is_alive() and exit_code is None
    timer.cancel()
    elapsed = time.monotonic() - started
    if exit_code is None:
        reason = f"killed after {arguments.timeout} s" if timed_out else f"qemu ended with {process.returncode}"
        say(f"the guest never reported a result ({reason}); console in {log_path}")
        return 1, elapsed
    say(f"guest script exited with {exit_code} after {elapsed:.1f} s in the virtual machine")
    return exit_code, elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--work", required=True, type=pathlib.Path, help="cache and scratch directory")
    parser.add_argument("--name", required=True, help="this run's directory under WORK/runs")
    parser.add_argument("--script", required=True, help="shell script the guest runs as root")
    parser.add_argument("--binary", action="append", default=[], help="SRC:GUEST_PATH, an ELF with its libraries")
    parser.add_argument("--file", action="append", default=[], help="SRC:GUEST_PATH, a file or directory as is")
    parser.add_argument("--package", action="append", default=[], help="Debian package unpacked into the guest")
    parser.add_argument("--module", action="append", default=[], help="'NAME [PARAM=VALUE ...]' to load at boot")
    parser.add_argument("--env", action="append", default=[], help="NAME=VALUE exported to the script")
    parser.add_argument("--timeout", type=float, default=600, help="seconds before the machine is killed")
    parser.add_argument("--cpus", type=int, default=2)
    parser.add_argument("--memory", type=int, default=1024, help="MiB")
    arguments = parser.parse_args()
    if shutil.which("qemu-system-x86_64") is None:
        raise SystemExit("vm_harness: qemu-system-x86_64 is missing (Debian package qemu-system-x86)")
    work = arguments.work.resolve()
    run_dir = work / "runs" / arguments.name
    run_dir.mkdir(parents=True, exist_ok=True)
    started = time.monotonic()
    with PackageCache(work) as cache:
        kernel, root = build_root(arguments, cache, run_dir)
    write_cpio(root, run_dir / "initramfs.cpio")
    say(f"guest built in {time.monotonic() - started:.1f} s ({kernel.name})")
    exit_code, _ = boot(kernel, run_dir / "initramfs.cpio", arguments, run_dir / "console.log")
    return exit_code


if __name__ == "__main__":
    sys.exit(main())
