"""Wrong calls through the package: each is a clean Python exception raised
before the library is called, and the interpreter goes on (a crash would end
the test run). Also: data of every bytes-like kind is signed in place."""

from __future__ import annotations

import array
import copy
import mmap
import pickle
import subprocess
import sys
import tracemalloc
from typing import Callable, Dict

import pytest

import quv_signing
from quv_signing import Config, FieldStore, Param, SigningError

from conftest import Keys

HEX_ID = "0" * 24


@pytest.fixture
def objects(keys: Keys) -> Dict[str, object]:
    """A live configuration and store, a closed one of each, and a subclass
    object whose __init__ never ran."""
    closed_config = Config.local_key(keys.plain)
    closed_config.close()
    closed_store = FieldStore()
    closed_store.close()

    class Uninitialised(Config):
        def __init__(self) -> None:  # no handle is ever made
            pass

    made = {
        "config": Config.local_key(keys.plain),
        "store": FieldStore(),
        "closed_config": closed_config,
        "closed_store": closed_store,
        "uninitialised": Uninitialised(),
        "key": str(keys.plain),
    }
    yield made
    made["config"].close()
    made["store"].close()


Call = Callable[[Dict[str, object]], object]
q = quv_signing
# (call, exception, a fragment of its message)
WRONG_CALLS = [
    # Wrong handle types: a store where a configuration belongs and back.
    (lambda o: q.sign(o["store"], b"x"), TypeError, "config must be a Config, not FieldStore"),
    (lambda o: q.public_key(o["store"]), TypeError, "must be a Config"),
    (lambda o: q.permissions(o["store"]), TypeError, "must be a Config"),
    (lambda o: q.create_signing_header(o["config"], o["store"]), TypeError,
     "store must be a FieldStore, not Config"),
    (lambda o: q.create_signing_header(o["store"], o["store"]), TypeError, "must be a Config"),
    (lambda o: Config.set_local_key(o["store"], o["key"]), TypeError, "must be a Config"),
    (lambda o: Config.mode.fget(o["store"]), TypeError, "must be a Config"),
    (lambda o: Config.param(o["store"], Param.KEY_FILE), TypeError, "must be a Config"),
    (lambda o: FieldStore.add_field(o["config"], 0, 0, b"x"), TypeError, "must be a FieldStore"),
    (lambda o: FieldStore.__len__(o["config"]), TypeError, "must be a FieldStore"),
    (lambda o: q.sign(o["key"], b"x"), TypeError, "must be a Config, not str"),
    (lambda o: q.sign(1234, b"x"), TypeError, "must be a Config, not int"),
    # None where nothing is optional.
    (lambda o: q.sign(None, b"x"), TypeError, "must be a Config, not NoneType"),
    (lambda o: q.sign(o["config"], None), TypeError, "bytes-like object, not NoneType"),
    (lambda o: q.create_signing_header(None, o["config"]), TypeError, "must be a FieldStore"),
    (lambda o: Config.local_key(None), TypeError, "key_file must be a path"),
    (lambda o: Config.hsm(None, "key"), TypeError, "token must be str or bytes"),
    (lambda o: Config.service(HEX_ID, None, 3, o["key"], o["key"]), TypeError,
     "spid must be an int, not NoneType"),
    (lambda o: o["store"].add_field(None, 0, b"x"), TypeError, "field_id must be an int"),
    (lambda o: o["store"].field(None), TypeError, "field_id must be an int"),
    (lambda o: q.result_name(None), TypeError, "code must be an int"),
    # Freed handles, and an object that never had one.
    (lambda o: q.sign(o["closed_config"], b"x"), ValueError, "the Config is closed"),
    (lambda o: q.public_key(o["closed_config"]), ValueError, "closed"),
    (lambda o: o["closed_config"].set_hsm("token", "key"), ValueError, "closed"),
    (lambda o: o["closed_config"].mode, ValueError, "closed"),
    (lambda o: q.create_signing_header(o["closed_store"], o["config"]), ValueError,
     "the FieldStore is closed"),
    (lambda o: q.create_signing_header(o["store"], o["closed_config"]), ValueError, "closed"),
    (lambda o: o["closed_store"].add_field(0, 0, b"x"), ValueError, "closed"),
    (lambda o: len(o["closed_store"]), ValueError, "closed"),
    (lambda o: o["closed_store"].image(), ValueError, "closed"),
    (lambda o: o["closed_store"].__enter__(), ValueError, "closed"),
    (lambda o: q.sign(o["uninitialised"], b"x"), ValueError, "closed"),
    # An int (or a str) for bytes: never that many zero bytes.
    (lambda o: q.sign(o["config"], 5), TypeError, "bytes-like object, not int"),
    (lambda o: q.sign(o["config"], True), TypeError, "bytes-like object, not bool"),
    (lambda o: q.sign(o["config"], "text"), TypeError, "bytes-like object, not str"),
    (lambda o: o["config"].sign([1, 2, 3]), TypeError, "bytes-like object, not list"),
    (lambda o: o["store"].add_field(5, 0, 3), TypeError, "bytes-like object, not int"),
    (lambda o: o["store"].add_field_values(5, 3, 0, 3), TypeError, "bytes-like object, not int"),
    (lambda o: q.sign(o["config"], memoryview(b"abcdef")[::2]), ValueError, "contiguous"),
    # Integers outside their C types, negative offsets.
    (lambda o: Config.service(HEX_ID, 2**32 + 7, 3, o["key"], o["key"]), OverflowError,
     "spid is 4294967303, outside int32_t"),
    (lambda o: Config.service(HEX_ID, 7, 2**32 + 3, o["key"], o["key"]), OverflowError,
     "key_id is 4294967299, outside int32_t"),
    (lambda o: Config.service(HEX_ID, 2**31, 3, o["key"], o["key"]), OverflowError, "spid"),
    (lambda o: Config.service(HEX_ID, 7, -(2**31) - 1, o["key"], o["key"]), OverflowError,
     "key_id"),
    (lambda o: Config.service(HEX_ID, 7.0, 3, o["key"], o["key"]), TypeError,
     "spid must be an int, not float"),
    (lambda o: Config.service(HEX_ID, "7", 3, o["key"], o["key"]), TypeError,
     "spid must be an int, not str"),
    (lambda o: Config.service(HEX_ID, True, 3, o["key"], o["key"]), TypeError,
     "spid must be an int, not bool"),
    (lambda o: o["store"].add_field(5.0, 0, b"abc"), TypeError, "field_id must be an int"),
    (lambda o: o["store"].add_field(2**32 + 5, 0, b"abc"), OverflowError,
     "field_id is 4294967301, outside uint32_t"),
    (lambda o: o["store"].add_field(5, -1, b"abc"), OverflowError, "offset is -1"),
    (lambda o: o["store"].add_field(5, 2**32, b"abc"), OverflowError, "offset"),
    (lambda o: o["store"].add_field(-1, 0, b"abc"), OverflowError, "field_id is -1"),
    (lambda o: o["store"].add_field_values(5, 3, -4, b"abc"), OverflowError, "offset is -4"),
    (lambda o: o["store"].add_field_values(5, -3, 0, b"abc"), OverflowError, "size is -3"),
    (lambda o: o["store"].add_field_values(5, 4, 0, b"abc"), ValueError, "fewer than size"),
    (lambda o: o["store"].field(2**32), OverflowError, "field_id"),
    (lambda o: setattr(o["store"], "type", -1), OverflowError, "type is -1"),
    (lambda o: setattr(o["store"], "type", 2**32), OverflowError, "type"),
    (lambda o: FieldStore(blob_type=-1), OverflowError, "blob_type"),
    (lambda o: q.result_name(2**32), OverflowError, "code"),
    (lambda o: q.result_meaning(-1), OverflowError, "code"),
    (lambda o: o["config"].param(99), ValueError, "99 is not a valid Param"),
    (lambda o: o["config"].param("KEY_FILE"), TypeError, "which must be a Param"),
    # Paths and texts of the wrong kind.
    (lambda o: Config.local_key(b"key\0.pem"), ValueError, "NUL"),
    (lambda o: Config.local_key(o["key"], 1234), TypeError, "passphrase must be str or bytes"),
    (lambda o: Config.service(12, 7, 3, o["key"], o["key"]), TypeError, "hex_id must be str"),
    (lambda o: Config.service(HEX_ID, 7, 3, 5, o["key"]), TypeError, "client_config must be"),
    # One owner per handle: a copy would free it twice.
    (lambda o: copy.copy(o["config"]), TypeError, "cannot be copied"),
    (lambda o: copy.deepcopy(o["store"]), TypeError, "cannot be copied"),
    (lambda o: pickle.dumps(o["config"]), TypeError, "cannot be pickled"),
]


@pytest.mark.parametrize("call, exception, message", WRONG_CALLS)
def test_wrong_call_is_a_clean_exception(objects: Dict[str, object], call: Call,
                                         exception: type, message: str) -> None:
    with pytest.raises(exception) as caught:
        call(objects)
    assert message in str(caught.value)
    assert not isinstance(caught.value, SigningError)  # refused before the library
    # The objects still work afterwards (nothing was freed or changed).
    assert len(quv_signing.sign(objects["config"], b"after")) == quv_signing.SIGNATURE_SIZE
    assert len(objects["store"]) == 0


class Index:
    """An integer of another library (as numpy's are): it has __index__."""

    def __init__(self, value: int) -> None:
        self.value = value

    def __index__(self) -> int:
        return self.value


def test_values_at_the_edges_of_their_types_reach_the_library(keys: Keys) -> None:
    with Config() as config:
        config.set_service(HEX_ID, -(2**31), 2**31 - 1, keys.plain, keys.plain)
        assert config.service_ids == (-(2**31), 2**31 - 1)
        config.set_service(HEX_ID, Index(7), Index(3), keys.plain, keys.plain)
        assert config.service_ids == (7, 3)
        assert config.param(Index(int(Param.HEX_ID))) == HEX_ID.encode()
        with pytest.raises(OverflowError, match="spid is 4294967303"):
            config.set_service(HEX_ID, Index(2**32 + 7), 3, keys.plain, keys.plain)
        assert config.service_ids == (7, 3)
    with FieldStore() as store:
        store.add_field(2**32 - 1, 2**32 - 1, b"")
        assert store.field(2**32 - 1) == (2**32 - 1, b"")
        with pytest.raises(SigningError) as caught:
            store.type = 2**32 - 1
        assert caught.value.name == "SIGN_ERR_BLOB_TYPE"
    assert quv_signing.result_name(2**32 - 1) is None


def test_every_bytes_like_kind_signs_the_same(keys: Keys) -> None:
    data = bytes(range(256)) * 40
    with Config.local_key(keys.plain) as config:
        expected = quv_signing.sign(config, data)
        mapped = mmap.mmap(-1, len(data))
        mapped.write(data)
        kinds = [bytearray(data), memoryview(data), memoryview(b"??" + data + b"??")[2:-2],
                 array.array("B", data), array.array("I", data), mapped,
                 memoryview(bytearray(data)).cast("I")]
        for kind in kinds:
            assert quv_signing.sign(config, kind) == expected, type(kind).__name__
        mapped.close()
        with FieldStore() as store:
            store.add_field(19, 644, memoryview(b"xpayloadx")[1:-1])
            store.add_field_values(5, 3, 20, bytearray(b"abcd"))
            assert store.field(19) == (644, b"payload") and store.field(5) == (20, b"abc")


def test_data_is_read_in_place_and_held_while_read(keys: Keys) -> None:
    size = 32 * 1024 * 1024
    data = bytearray(size)
    with Config.local_key(keys.plain) as config:
        quv_signing.sign(config, b"warm-up")
        tracemalloc.start()
        try:
            signature = quv_signing.sign(config, data)
            _, peak = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
        assert len(signature) == quv_signing.SIGNATURE_SIZE
        assert peak < size // 8, f"signing {size} bytes allocated {peak} bytes in Python"
        # While the library reads a buffer it stays exported: this one cannot
        # be resized under a call, and is free again afterwards.
        from quv_signing import _native
        with _native.borrowed(data, "data") as (address, length):
            assert length == size and address
            with pytest.raises(BufferError):
                data.extend(b"x")
        data.extend(b"x")


def test_a_wrong_handle_does_not_crash_a_fresh_interpreter(keys: Keys) -> None:
    # The reported crash, in a process of its own so that a regression shows
    # as its exit status instead of ending this run.
    script = ("import quv_signing\n"
              "try:\n"
              "    quv_signing.sign(quv_signing.FieldStore(), b'x')\n"
              "except TypeError as error:\n"
              "    print('TypeError:', error)\n")
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert run.returncode == 0, (run.returncode, run.stderr)
    assert run.stdout == "TypeError: config must be a Config, not FieldStore\n"


def test_public_names_are_listed_typed_and_documented() -> None:
    import types
    import typing
    assert len(quv_signing.__all__) == len(set(quv_signing.__all__))
    star: Dict[str, object] = {}
    exec("from quv_signing import *", star)
    exported = set(star) - {"__builtins__"}
    assert exported == set(quv_signing.__all__)
    assert not {"Any", "ctypes", "os", "json", "threading"} & exported
    for name in sorted(exported):
        value = star[name]
        assert not isinstance(value, types.ModuleType), name
        if typing.get_origin(value) is typing.Union or not callable(value):
            continue  # the type aliases and constants, documented by #: comments
        assert (value.__doc__ or "").strip(), f"{name} has no docstring"
        if isinstance(value, types.FunctionType):
            assert "return" in typing.get_type_hints(value), f"{name} has no type hints"
    for cls in (Config, FieldStore):
        for name, member in vars(cls).items():
            if not name.startswith("_"):
                assert (getattr(member, "__doc__", None) or "").strip(), f"{cls.__name__}.{name}"
                function = getattr(member, "__func__", None) or getattr(member, "fget", member)
                if isinstance(function, types.FunctionType):
                    assert "return" in typing.get_type_hints(
                        function, vars(quv_signing)), f"{cls.__name__}.{name} has no type hints"
