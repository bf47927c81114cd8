#!/usr/bin/env python3
"""A signed release, end to end, with throwaway keys made here. There is no
network, so the time stamps come from a throwaway RFC 3161 authority of the
test's own on the loopback interface, asked the way a real one is (-ts URL).

    signed_release.py sign --image START_EXE --work DIR
        signs the built image as DIR/START.EXE, checks the signature with
        osslsigncode and that signing added the certificate table and
        changed no byte of the image besides the checksum and the table's
        directory entry.
    signed_release.py verify --image START_EXE --signed DIR --script VERIFY_RELEASE
                             --preset PRESET --work DIR
        runs the release check on that signed file (also with build flags in
        the environment, and from a checkout holding another prebuilt image),
        on signed copies with one byte of code changed or bytes appended, and
        on bad input; and its comparison on images that differ only in their
        checksum, which no signed file can give once its signature is off.
"""

import argparse
import http.server
import os
import pathlib
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

import pefile

# The drivers' shared way of reporting, one folder up.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from expectations import expect, fresh_folder, verdict  # noqa: E402

PASSWORD = "throwaway"
# Far longer than a rebuild takes: only a command that hangs gets there.
HANG_SECONDS = 120
CERTIFICATE_TABLE = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]


def run(command, check=True, quiet=False, env=None):
    """Runs COMMAND and shows its output (only if it fails, when QUIET)."""
    print("$ " + shlex.join(str(part) for part in command))
    # In a session of its own, so that a hang stops everything it started.
    with subprocess.Popen([str(part) for part in command], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, env=env, start_new_session=True) as process:
        try:
            stdout, stderr = process.communicate(timeout=HANG_SECONDS)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            stdout, stderr = process.communicate()
            stderr += f"\n(no end after {HANG_SECONDS} s: stopped)"
    result = subprocess.CompletedProcess(command, process.returncode, stdout, stderr)
    for stream in (result.stdout, result.stderr):
        if stream and not (quiet and result.returncode == 0):
            print("    " + stream.rstrip("\n").replace("\n", "\n    "))
    if check and result.returncode != 0:
        sys.exit(f"{command[0]} failed with exit status {result.returncode}")
    return result


def make_keys(work):
    """A self-signed code-signing certificate in a PKCS #12 file, and a
    self-signed time-stamping authority."""
    for name, subject, usage in (("signer", "Throwaway code signer", "codeSigning"),
                                 ("tsa", "Throwaway time stamps", "critical,timeStamping")):
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
             "-subj", f"/CN={subject}", "-keyout", work / f"{name}-key.pem", "-out", work / f"{name}.pem",
             "-addext", "basicConstraints=critical,CA:FALSE",
             "-addext", "keyUsage=critical,digitalSignature",
             "-addext", f"extendedKeyUsage={usage}"], quiet=True)
    run(["openssl", "pkcs12", "-export", "-inkey", work / "signer-key.pem", "-in", work / "signer.pem",
         "-out", work / "signer.pfx", "-passout", f"pass:{PASSWORD}"], quiet=True)


TSA_CONFIG = """\
[ tsa ]
default_tsa = throwaway
[ throwaway ]
serial = {work}/tsa-serial
crypto_device = builtin
signer_cert = {keys}/tsa.pem
certs = {keys}/tsa.pem
signer_key = {keys}/tsa-key.pem
signer_digest = sha256
default_policy = 1.2.3.4.1
other_policies = 1.2.3.4.2
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


class TimeStampAuthority:
    """An RFC 3161 time-stamping server on 127.0.0.1 that answers with
    openssl ts and the throwaway authority's key in KEYS; its state and the
    requests it gets are kept in WORK."""

    def __init__(self, keys, work):
        config = work / "tsa.cnf"
        config.write_text(TSA_CONFIG.format(keys=keys, work=work))
        (work / "tsa-serial").write_text("01\n")

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                (work / "tsa-query.tsq").write_bytes(self.rfile.read(int(self.headers["Content-Length"])))
                result = subprocess.run(["openssl", "ts", "-reply", "-config", config,
                                         "-queryfile", work / "tsa-query.tsq", "-out", work / "tsa-reply.tsr"],
                                        capture_output=True, text=True)
                if result.returncode != 0:
                    print("time-stamping authority: " + result.stderr)
                    self.send_error(500)
                    return
                reply = (work / "tsa-reply.tsr").read_bytes()
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *arguments):
                pass

        self.server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_port}/"

    def __enter__(self):
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *exception):
        self.server.shutdown()
        self.server.server_close()


def sign(keys, authority, unsigned, signed):
    run(["osslsigncode", "sign", "-pkcs12", keys / "signer.pfx", "-pass", PASSWORD,
         "-n", "start.exe", "-i", "https://example.invalid/", "-h", "sha256", "-ts", authority.url,
         "-in", unsigned, "-out", signed], env=dict(os.environ, no_proxy="127.0.0.1", NO_PROXY="127.0.0.1"))


def signature_checks(keys, signed):
    """Whether osslsigncode finds the signature and its time stamp good."""
    result = run(["osslsigncode", "verify", "-CAfile", keys / "signer.pem", "-TSA-CAfile", keys / "tsa.pem",
                  "-in", signed], check=False)
    return (result.returncode == 0 and "Signature verification: ok" in result.stdout
            and "Timestamp Server Signature verification: ok" in result.stdout)


def field_bytes(structure, name, size):
    start = structure.get_field_absolute_offset(name)
    return set(range(start, start + size))


def sign_command(options):
    work = fresh_folder(options.work)
    image = pathlib.Path(options.image)
    make_keys(work)
    signed = work / "START.EXE"
    with TimeStampAuthority(work, work) as authority:
        sign(work, authority, image, signed)
    expect("osslsigncode verify: signature and time stamp", True, signature_checks(work, signed))

    unsigned_bytes, signed_bytes = image.read_bytes(), signed.read_bytes()
    pe = pefile.PE(data=unsigned_bytes, fast_load=True)
    table = pefile.PE(data=signed_bytes, fast_load=True).OPTIONAL_HEADER.DATA_DIRECTORY[CERTIFICATE_TABLE]
    padded = -(-len(unsigned_bytes) // 8) * 8
    print(f"image {len(unsigned_bytes)} bytes, signed {len(signed_bytes)} bytes, "
          f"certificate table at {table.VirtualAddress:#x}, {table.Size} bytes")
    expect("certificate table: after the image padded to 8 bytes, up to the end of the file",
           (padded, len(signed_bytes)), (table.VirtualAddress, table.VirtualAddress + table.Size))
    expect("padding before the table", bytes(padded - len(unsigned_bytes)),
           signed_bytes[len(unsigned_bytes):padded])
    entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[CERTIFICATE_TABLE]
    may_change = field_bytes(pe.OPTIONAL_HEADER, "CheckSum", 4) | field_bytes(entry, "VirtualAddress", 8)
    changed = {i for i, (a, b) in enumerate(zip(unsigned_bytes, signed_bytes)) if a != b}
    expect("image bytes that signing changed, outside the checksum and the table's directory entry",
           set(), changed - may_change)


def entry_point_offset(image):
    """The file offset of the first byte of code, and where it lies."""
    pe = pefile.PE(data=image, fast_load=True)
    offset = pe.get_offset_from_rva(pe.OPTIONAL_HEADER.AddressOfEntryPoint)
    section = pe.get_section_by_offset(offset)
    return offset, section.Name.rstrip(b"\0").decode(), offset - section.PointerToRawData


def verify(options, *arguments, script=None, environment=()):
    """Runs the release check (SCRIPT, else the one under test) with
    ENVIRONMENT added, and a temporary folder of the test's own, outside
    the source tree, that it must leave empty."""
    result = run(["bash", script or options.script, *arguments], check=False,
                 env=dict(os.environ, **dict(environment), TMPDIR=options.tmp))
    left = os.listdir(options.tmp)
    expect("what the check left in the temporary folder", [], left)
    for name in left:
        shutil.rmtree(os.path.join(options.tmp, name), ignore_errors=True)
    return result.returncode, result.stdout.splitlines(), result.stderr


def checkout_copy(options, prebuilt):
    """A copy of the checkout without its build folders and history, whose
    build/PRESET/start.exe holds PREBUILT; its own release check. It lies
    outside the checkout, so that git does not take it for part of it."""
    sources = pathlib.Path(options.script).resolve().parent.parent
    folder = options.scratch / "checkout"
    shutil.copytree(sources, folder, symlinks=True,
                    ignore=lambda where, names: {"build", ".git"} & set(names) if where == str(sources) else ())
    (folder / "build" / options.preset).mkdir(parents=True)
    (folder / "build" / options.preset / "start.exe").write_bytes(prebuilt)
    return folder / "scripts" / "verify-release.sh"


def with_checksum(image, value):
    data = bytearray(image)
    field = pefile.PE(data=image, fast_load=True).OPTIONAL_HEADER.get_field_absolute_offset("CheckSum")
    data[field:field + 4] = value.to_bytes(4, "little")
    return bytes(data)


def checksum_rule(options, work, image):
    """Taking a signature off writes the checksum of what is left, so the
    comparison is run by itself on pairs that differ in that field alone."""
    compare = pathlib.Path(options.script).with_name("compare_release.py")
    pe = pefile.PE(data=image, fast_load=True)
    right = pe.generate_checksum()
    wrong = right ^ 0x10
    field = pe.OPTIONAL_HEADER.get_field_absolute_offset("CheckSum")

    def differs(ours, theirs):
        return [f"differs: first at offset {field:#x} ({field}), optional header, field CheckSum (byte 0 of 4)",
                f"  rebuilt {ours:#010x}, release {theirs:#010x}; every other byte is the same"]

    cases = [
        ("the same bytes", right, right, 0, ["same"]),
        ("only the checksum differs", right, wrong, 1, differs(right, wrong)),
        ("the build leaves it 0, the release holds the checksum of its other bytes", 0, right, 0,
         [f"checksum: the build leaves it 0; the release's {right:#010x} is the checksum of its other bytes",
          "same"]),
        ("the build leaves it 0, the release holds another value", 0, wrong, 1, differs(0, wrong)),
        ("the build has the checksum, the release 0", right, 0, 1, differs(right, 0)),
    ]
    for number, (what, ours, theirs, status, output) in enumerate(cases):
        print(f"\nchecksum: {what}")
        rebuilt, release = work / f"checksum-{number}-rebuilt.exe", work / f"checksum-{number}-release.exe"
        rebuilt.write_bytes(with_checksum(image, ours))
        release.write_bytes(with_checksum(image, theirs))
        result = run(["/usr/bin/python3", compare, "compare", rebuilt, release], check=False)
        expect(f"checksum, {what}: exit status, output", (status, output),
               (result.returncode, result.stdout.splitlines()))


def verify_command(options):
    work = fresh_folder(options.work)
    keys = pathlib.Path(options.signed)
    signed = keys / "START.EXE"
    image = pathlib.Path(options.image).read_bytes()

    offset, section, within = entry_point_offset(image)
    expect("the entry point, whose first byte is changed, lies in", ".text", section)
    code_changed = bytearray(image)
    code_changed[offset] ^= 0xFF

    # Each flag changes the image with both toolchains; only the presets
    # may say how the launcher is built. And the launcher must be built
    # again, whatever image the checkout holds already.
    copy = checkout_copy(options, bytes(code_changed))
    conditions = [
        ("", options.script, {}),
        (" with CXXFLAGS=-fno-inline in the environment", options.script, {"CXXFLAGS": "-fno-inline"}),
        (" with LDFLAGS=-Wl,--file-alignment,1024 in the environment", options.script,
         {"LDFLAGS": "-Wl,--file-alignment,1024"}),
        (f", checked from a copy of the checkout whose build/{options.preset}/start.exe is another image", copy, {}),
    ]
    for what, script, environment in conditions:
        print(f"\nthe signed release{what}")
        status, lines, _ = verify(options, signed, options.preset, script=script, environment=environment)
        expect(f"the signed release{what}: exit status, last line", (0, "same"),
               (status, lines[-1] if lines else None))

    # Releases signed as properly as the real one, but not of these sources.
    other_releases = [
        ("one byte of code changed", bytes(code_changed),
         [f"differs: first at offset {offset:#x} ({offset}), section .text, byte {within:#x} of its raw data",
          f"  rebuilt {image[offset]:#04x}, release {code_changed[offset]:#04x}; "
          f"1 byte(s) differ in the first {len(image)}, the checksum aside"]),
        ("eight zero bytes appended", image + bytes(8),
         [f"differs: first at offset {len(image):#x} ({len(image)}), past the end of the rebuilt image ({len(image)} bytes)",
          f"  lengths: rebuilt {len(image)} bytes, release without its signature {len(image) + 8}"]),
    ]
    for number, (what, content, expected) in enumerate(other_releases):
        print(f"\na signed release with {what}")
        unsigned, release = work / f"other-{number}.exe", work / f"OTHER-{number}.EXE"
        unsigned.write_bytes(content)
        with TimeStampAuthority(keys, work) as authority:
            sign(keys, authority, unsigned, release)
        expect("osslsigncode verify: its signature is good", True, signature_checks(keys, release))
        status, lines, _ = verify(options, release, options.preset)
        expect("exit status", 1, status)
        expect("what the check says", expected,
               [line for line in lines if line.startswith(("differs", "  rebuilt", "  lengths"))])

    print("\nbad input")
    not_a_program = work / "readme.txt"
    not_a_program.write_text("not a program\n")
    cut = work / "cut.exe"
    cut.write_bytes(signed.read_bytes()[:len(image) + 16])
    fifo = work / "fifo.exe"
    os.mkfifo(fifo)
    huge = work / "huge.exe"
    with open(huge, "wb") as f:
        f.truncate((64 << 20) + 1)
    bad = [
        ("no argument", [], "usage:"),
        ("three arguments", [signed, options.preset, "extra"], "usage:"),
        ("missing file", [work / "missing.exe"], "no such file"),
        ("a folder", [work], "is not a regular file"),
        ("a FIFO", [fifo], "is not a regular file"),
        ("a character device", ["/dev/zero"], "is not a regular file"),
        ("a file over 64 MiB", [huge], "no file over 64 MiB"),
        ("not a program", [not_a_program], "is not a Windows program"),
        ("the unsigned image", [options.image], "carries no signature"),
        ("certificate table cut short", [cut], "certificate table lies outside the file"),
        ("unknown preset", [signed, "win64"], "unknown preset"),
    ]
    for what, arguments, message in bad:
        status, lines, errors = verify(options, *arguments)
        expect(f"{what}: exit status, message", (2, True), (status, message in errors))
        expect(f"{what}: verdict", [], [line for line in lines if line == "same" or line.startswith("differs")])

    checksum_rule(options, work, image)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    sign_parser = commands.add_parser("sign")
    sign_parser.add_argument("--image", required=True)
    sign_parser.add_argument("--work", required=True)
    verify_parser = commands.add_parser("verify")
    for option in ("--image", "--signed", "--script", "--preset", "--work"):
        verify_parser.add_argument(option, required=True)
    options = parser.parse_args()
    if options.command == "sign":
        sign_command(options)
    else:
        options.scratch = pathlib.Path(tempfile.mkdtemp(prefix="signed-release."))
        options.tmp = options.scratch / "tmp"
        options.tmp.mkdir()
        try:
            verify_command(options)
        finally:
            shutil.rmtree(options.scratch)
    return verdict()


if __name__ == "__main__":
    sys.exit(main())
