"""Fixtures of the package's tests: keys made with the openssl tool for the
session, and the reference signing service on a free loopback port.

Settings (CTest sets them all):
  QUV_SIGNING_C_LIBRARY   the C interface library the package loads
  QUV_SIGNING_SERVICE     the reference service program (mode-3 tests)
  QUV_SERVICE_FIXTURE     windows/service-fixture.sh, which makes its certificates
  QUV_BUILD_DIR           the build folder to install from (installed-prefix test)
  QUV_TEST_REQUIRE_ALL=1  a missing setting fails the tests that need it instead
                          of skipping them
"""

from __future__ import annotations

import os
import signal
import subprocess
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, Iterator, List

import pytest


def setting(name: str) -> str:
    value = os.environ.get(name, "")
    if not value:
        if os.environ.get("QUV_TEST_REQUIRE_ALL") == "1":
            pytest.fail(f"{name} is not set")
        pytest.skip(f"{name} is not set")
    return value


def openssl(*args: str, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(["openssl", *args], check=True, capture_output=True, **kwargs)


@dataclass
class Keys:
    folder: Path
    plain: Path        # unencrypted RSA-2048 PEM
    encrypted: Path    # the same key under `passphrase`
    passphrase: str
    public_pem: Path   # SubjectPublicKeyInfo
    public_der: bytes  # PKCS#1 RSAPublicKey DER


@pytest.fixture(scope="session")
def keys(tmp_path_factory: pytest.TempPathFactory) -> Keys:
    folder = tmp_path_factory.mktemp("keys")
    plain, encrypted = folder / "key.pem", folder / "key-encrypted.pem"
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", str(plain))
    passphrase = "python-pass-phrase"
    (folder / "pass.txt").write_text(passphrase + "\n")
    openssl("pkey", "-in", str(plain), "-aes-256-cbc", "-passout", f"file:{folder / 'pass.txt'}",
            "-out", str(encrypted))
    public_pem = folder / "public.pem"
    openssl("pkey", "-in", str(plain), "-pubout", "-out", str(public_pem))
    der = openssl("rsa", "-in", str(plain), "-RSAPublicKey_out", "-outform", "DER").stdout
    return Keys(folder, plain, encrypted, passphrase, public_pem, der)


def verifies(public_pem: Path, data: bytes, signature: bytes, folder: Path) -> bool:
    """openssl dgst -sha256 -verify: an RSA PKCS#1 v1.5 SHA-256 signature."""
    (folder / "data.bin").write_bytes(data)
    (folder / "signature.bin").write_bytes(signature)
    result = subprocess.run(
        ["openssl", "dgst", "-sha256", "-verify", str(public_pem), "-signature",
         str(folder / "signature.bin"), str(folder / "data.bin")],
        capture_output=True)
    return result.returncode == 0


@dataclass
class Service:
    folder: Path           # holds client.json, client.pem, ca.pem
    settings: List[str]    # hexId, SPID, KeyID, client config, credentials, pass phrase
    client: str            # the client's certificate name


@pytest.fixture(scope="session")
def service(keys: Keys, tmp_path_factory: pytest.TempPathFactory) -> Iterator[Service]:
    program = setting("QUV_SIGNING_SERVICE")
    fixture = setting("QUV_SERVICE_FIXTURE")
    folder = tmp_path_factory.mktemp("service")
    client = folder / "client"
    client.mkdir()
    # The fixture starts the service in the background (it stops by itself
    # after a bounded lifetime) and prints its process id.
    started = subprocess.run(
        ["bash", "-c", 'set -e; . "$1"; quv_service_start "$2" "$3" "$4" "$5"; echo "$quv_service_pid"',
         "service-fixture", fixture, program, str(folder / "service"), str(keys.plain), str(client)],
        capture_output=True, text=True, timeout=120)
    assert started.returncode == 0, started.stderr
    pid = int(started.stdout.split()[-1])
    settings = (client / "service-settings.txt").read_text().split("\n")[:6]
    settings[3] = str(client / settings[3])
    settings[4] = str(client / settings[4])
    try:
        yield Service(client, settings, "quv-windows-host")
    finally:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
