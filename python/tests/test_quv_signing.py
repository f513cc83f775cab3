"""The quv_signing package over the C interface, checked with the openssl tool."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import quv_signing
from quv_signing import Config, FieldStore, Mode, Param, SigningError

from conftest import Keys, Service, openssl, setting, verifies

# The caller fields of the first 128 header bytes: id, offset, size.
CALLER_FIELDS = [(0, 0, 4), (1, 4, 4), (2, 8, 4), (3, 12, 4), (4, 16, 4), (5, 20, 4),
                 (7, 28, 4), (8, 32, 4), (9, 36, 4), (10, 40, 4), (11, 44, 4), (12, 48, 8),
                 (13, 56, 64), (14, 120, 4), (15, 124, 4)]
PREFIX = bytes((0xA0 ^ i) & 0xFF if not 24 <= i < 28 else 0 for i in range(128))
PAYLOAD = bytes((i * 7 + 3) & 0xFF for i in range(1021))


def header_store() -> FieldStore:
    store = FieldStore()
    for field_id, offset, size in CALLER_FIELDS:
        store.add_field(field_id, offset, PREFIX[offset:offset + size])
    store.add_field(19, 644, PAYLOAD)
    return store


def check_image(image: bytes, keys_public_pem: Path, folder: Path) -> None:
    assert len(image) == 644 + len(PAYLOAD)
    assert image[:24] == PREFIX[:24] and image[28:128] == PREFIX[28:]
    assert image[644:] == PAYLOAD
    assert verifies(keys_public_pem, image[:128] + image[644:], image[388:644], folder)


def test_header_built_and_verified(keys: Keys, tmp_path: Path) -> None:
    with Config.local_key(keys.plain) as config, header_store() as store:
        assert len(store) == 16
        quv_signing.create_signing_header(store, config)
        assert len(store) == 20
        offset, modulus = store.field(16)
        assert (offset, len(modulus)) == (128, 256)
        check_image(store.image(), keys.public_pem, tmp_path)
        # The modulus is the key's.
        text = openssl("rsa", "-in", str(keys.plain), "-noout", "-modulus").stdout
        assert modulus.hex().upper() == text.decode().strip().split("=")[1]
        assert store.field(17)[0] == 384 and len(store.field(17)[1]) == 4


def test_raw_signature_verified(keys: Keys, tmp_path: Path) -> None:
    data = b"data \x00 with a NUL\n" * 50
    with Config.local_key(keys.encrypted, keys.passphrase) as config:
        assert config.mode == Mode.LOCAL_KEY
        signature = quv_signing.sign(config, data)
        assert len(signature) == quv_signing.SIGNATURE_SIZE
        assert verifies(keys.public_pem, data, signature, tmp_path)
        assert not verifies(keys.public_pem, data + b"x", signature, tmp_path)
        assert config.sign(data) == signature  # PKCS#1 v1.5: deterministic


def test_public_key_is_the_pkcs1_der_of_the_key_file(keys: Keys) -> None:
    with Config.local_key(keys.plain) as config:
        assert quv_signing.public_key(config) == keys.public_der
        assert len(keys.public_der) == quv_signing.PUBLIC_KEY_SIZE


@pytest.mark.parametrize(
    "make, name, value",
    [
        (lambda k: Config.local_key(k.folder / "missing.pem"), "SIGN_ERR_KEY_FILE", 0x0001001A),
        (lambda k: Config.local_key(k.plain, "a b"), "SIGN_ERR_BLANK_IN_PARAM", 0x0001001B),
        (lambda k: Config.local_key(""), "SIGN_ERR_EMPTY_PARAM", 0x00010019),
        (lambda k: Config.hsm("a b", "key"), "SIGN_ERR_BLANK_IN_HSM_PARAM1", 0x0001001C),
        (lambda k: Config.service("0X" + "0" * 24, 7, 3, k.plain, k.plain), "SIGN_ERR_HEX_ID",
         0x0001001E),
        (lambda k: Config.service("0" * 24, 7, 3, k.folder / "missing", k.plain),
         "SIGN_ERR_CLIENT_FILE1", 0x0001001F),
        # An encrypted key without its pass phrase fails at once (no prompt).
        (lambda k: Config.local_key(k.encrypted).sign(b"x"), "SIGN_ERR_SIGNING", 0x0001000B),
        (lambda k: Config().public_key(), "SIGN_ERR_PUBLIC_KEY", 0x00010008),
        (lambda k: Config.local_key(k.plain).permissions(), "SIGN_ERR_PERMISSIONS", 0x00010015),
        (lambda k: Config.local_key(k.plain).sign(b""), "SIGN_ERR_NO_DATA", 0x00010023),
        (lambda k: FieldStore().field(3), "SIGN_ERR_NO_SUCH_FIELD", 0x00010017),
        (lambda k: setattr(FieldStore(), "type", 1), "SIGN_ERR_BLOB_TYPE", 0x00010016),
        (lambda k: quv_signing.create_signing_header(FieldStore(), Config.local_key(k.plain)),
         "SIGN_ERR_FIELD_COUNT", 0x00010004),
    ],
)
def test_errors_carry_the_code(keys: Keys, make, name: str, value: int) -> None:
    with pytest.raises(SigningError) as caught:
        make(keys)
    error = caught.value
    assert (error.name, error.code) == (name, value)
    assert error.meaning == quv_signing.result_meaning(value) and error.meaning
    assert name in str(error) and f"0x{value:08X}" in str(error)


@pytest.mark.parametrize(
    "cause",
    ["wrong pass phrase", "missing key file", "EC key"],
)
def test_errors_carry_the_detail(keys: Keys, tmp_path: Path, cause: str) -> None:
    wrong = "not-the-phrase"
    if cause == "wrong pass phrase":
        make = lambda: Config.local_key(keys.encrypted, wrong).sign(b"x")
        detail = ("getSignatureDataToSign: SIGN_ERR_SIGNING (0x0001000B): the pass phrase does "
                  f"not decrypt {keys.encrypted} (OpenSSL: bad decrypt)")
    elif cause == "missing key file":
        missing = tmp_path / "missing.pem"
        make = lambda: Config.local_key(missing, wrong)
        detail = (f"quv_config_set_local_key: SIGN_ERR_KEY_FILE (0x0001001A): {missing} cannot "
                  "be opened for reading")
    else:
        ec = tmp_path / "ec.pem"
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-out", str(ec))
        make = lambda: quv_signing.create_signing_header(header_store(), Config.local_key(ec))
        detail = (f"createSigningHeader: SIGN_ERR_EXPONENT (0x00010009): {ec} holds an EC key, "
                  "not an RSA key")
    with pytest.raises(SigningError) as caught:
        make()
    error = caught.value
    if cause == "wrong pass phrase":
        # OpenSSL's reason is "bad decrypt" nearly always; about one time in
        # 256 the wrong key leaves valid padding and the decoder names it.
        detail = re.escape(detail).replace(re.escape("bad decrypt"), "[^()]+")
        assert re.fullmatch(detail, error.detail), error.detail
        assert re.search(rf"\(detail: {detail}\)$", str(error)), str(error)
    else:
        assert error.detail == detail
        assert str(error).endswith(f"(detail: {detail})")
    assert wrong not in str(error) and keys.passphrase not in str(error)


def test_failed_setter_changes_nothing_and_texts_read_back(keys: Keys) -> None:
    config = Config.local_key(keys.encrypted, keys.passphrase)
    with pytest.raises(SigningError):
        config.set_hsm("token", "k y")
    assert config.mode == Mode.LOCAL_KEY
    assert config.param(Param.KEY_FILE) == os.fsencode(keys.encrypted)
    assert config.param(Param.PASSPHRASE) == keys.passphrase.encode()
    assert config.param(Param.HSM_TOKEN) == b"NOTSET"
    config.set_service("0x01:23:45:67:89:ab:cd:ef:01:23:45:67", 7, -1, keys.plain, keys.plain,
                       "pass\tphrase")
    assert config.mode == Mode.SERVICE
    assert config.param(Param.HEX_ID) == b"0123456789abcdef01234567"
    assert config.param(Param.CLIENT_PARAM) == b"pass\tphrase"
    assert config.service_ids == (7, -1)
    config.set_client_file1(keys.public_pem)
    assert config.param(Param.CLIENT_FILE1) == os.fsencode(keys.public_pem)
    assert config.mode == Mode.SERVICE
    config.close()
    with pytest.raises(ValueError):
        config.sign(b"x")
    with pytest.raises(ValueError):
        Config.local_key(b"key\0.pem")


def test_store_slots() -> None:
    store = FieldStore(blob_type=None)
    assert store.type == 0xFFFFFFFF and len(store) == 0
    store.type = 0
    store.add_field_values(5, 4, 8, b"abcdXX")
    assert store.field(5) == (8, b"abcd")
    store.add_field(5, 12, b"")
    assert store.field(5) == (12, b"") and len(store) == 1


def test_names_meanings_and_version() -> None:
    assert quv_signing.result_name(0) == "SIGN_OK"
    assert quv_signing.result_name(0xFFFF0001) == "SIGN_ERR_NO_MEMORY"
    assert quv_signing.result_name(0x00C10001) == "QUV_C_ERR_BUFFER_TOO_SMALL"
    assert quv_signing.result_name(0x00010001) is None
    assert quv_signing.result_meaning(0x00010001) is None
    assert quv_signing.library_version() == quv_signing.__version__


def test_concurrent_use_from_threads(keys: Keys, tmp_path: Path) -> None:
    shared = Config.local_key(keys.plain)
    results: dict = {}
    failures: list = []

    def work(index: int) -> None:
        try:
            own = Config.local_key(keys.plain)
            for round_ in range(6):
                data = bytes([index, round_]) * (50 + index)
                # Every other call on the one configuration all threads share:
                # its lock makes them take turns.
                config = shared if round_ % 2 else own
                results[(index, round_)] = (data, quv_signing.sign(config, data))
            own.close()
        except Exception as error:  # reported below, with the thread's index
            failures.append((index, error))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    assert len(results) == 36
    expected = {data: quv_signing.sign(shared, data) for data, _ in results.values()}
    assert all(expected[data] == signature for data, signature in results.values())
    data, signature = results[(3, 1)]
    assert verifies(keys.public_pem, data, signature, tmp_path)


def test_service_mode(keys: Keys, service: Service, tmp_path: Path) -> None:
    hex_id, spid, key_id, client_config, credentials, passphrase = service.settings
    with Config.service(hex_id, int(spid), int(key_id), client_config, credentials,
                        None if passphrase == "NOTSET" else passphrase) as config:
        permissions = quv_signing.permissions(config)
        assert permissions["client"] == service.client
        assert {"spid": 7, "keyId": 3} in permissions["keys"]
        # The service holds the mode-1 key: the same signature and key.
        data = b"service data"
        assert verifies(keys.public_pem, data, config.sign(data), tmp_path)
        assert config.public_key() == keys.public_der
        with header_store() as store:
            quv_signing.create_signing_header(store, config)
            check_image(store.image(), keys.public_pem, tmp_path)
    with Config.service(hex_id, int(spid), 4, client_config, credentials) as refused:
        with pytest.raises(SigningError) as caught:
            refused.sign(b"x")
        assert caught.value.name == "SIGN_ERR_SIGNING"


def test_from_an_installed_prefix(keys: Keys, tmp_path: Path) -> None:
    build = setting("QUV_BUILD_DIR")
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", build, "--prefix", str(prefix)], check=True,
                   capture_output=True)
    # From a copy: setuptools writes its build folders beside the sources.
    package = tmp_path / "source"
    source = Path(__file__).resolve().parents[1]
    shutil.copytree(source, package, ignore=shutil.ignore_patterns(
        "tests", "build", "*.egg-info", "__pycache__"))
    installed = subprocess.run(
        [sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-index",
         "--no-deps", "--no-cache-dir", "--disable-pip-version-check", "--prefix", str(prefix),
         str(package)],
        capture_output=True, text=True, cwd=tmp_path)
    assert installed.returncode == 0, installed.stdout + installed.stderr
    site = [p.parent for p in prefix.rglob("quv_signing/__init__.py")]
    assert len(site) == 1
    env = {k: v for k, v in os.environ.items()
           if k not in ("QUV_SIGNING_C_LIBRARY", "PYTHONPATH", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = str(site[0].parent)
    script = (
        "import sys, quv_signing, quv_signing._native as n\n"
        "c = quv_signing.Config.local_key(sys.argv[1])\n"
        "print(n.library()._name)\n"
        "print(c.public_key().hex())\n"
    )
    run = subprocess.run([sys.executable, "-c", script, str(keys.plain)], env=env, cwd=tmp_path,
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    loaded, key = run.stdout.split()
    assert Path(loaded).resolve().is_relative_to(prefix.resolve())
    assert bytes.fromhex(key) == keys.public_der
