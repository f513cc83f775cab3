"""Signing through the quv_mobile_signing library, from Python.

A pure-Python package over the library's C interface (``libquv_signing_c.so.0``,
``quv_signing_c.dll`` on Windows), loaded with ctypes; see ``_native`` for where
the library is looked for. Every signature is RSA-2048 over SHA-256.

    from quv_signing import Config, FieldStore, create_signing_header, sign

    with Config.local_key("signing-key.pem") as config:
        signature = sign(config, b"data")            # 256 bytes

Every failure raises :class:`SigningError`, which carries the library's result
code by value, name and meaning, and the detail of why the call failed (the
C interface's last error detail: OpenSSL's reason, the file, the layer's
result; never a pass phrase, PIN or key byte).

Arguments are checked before any call reaches the library: a wrong type is a
TypeError (a :class:`FieldStore` where a :class:`Config` belongs, an ``int``
or ``str`` where bytes belong, None where nothing is optional), an integer
outside its C type (``uint32_t`` ids, offsets and sizes, ``int32_t`` SPID and
KeyID) an OverflowError, a closed object a ValueError. Data is any bytes-like
object (bytes, bytearray, memoryview, mmap, array), read in place without a
copy; while a call reads it, it cannot be resized or closed.

Threads: the library's calls run without Python's global lock, so calls from
several threads run at the same time. Each :class:`Config` and
:class:`FieldStore` takes a lock of its own around every call, so one object
used from several threads is used by one call at a time, as the library
requires.
"""

from __future__ import annotations

import contextlib
import ctypes
import enum
import json
import operator
import os
import threading
from typing import Any, Callable, Dict, Iterator, Optional, Tuple, Type, TypeVar, Union

from . import _native

__all__ = [
    "Config",
    "FieldStore",
    "Mode",
    "Param",
    "SigningError",
    "create_signing_header",
    "library_version",
    "permissions",
    "public_key",
    "result_meaning",
    "result_name",
    "sign",
    "SIGNATURE_SIZE",
    "PUBLIC_KEY_SIZE",
    "MAX_PAYLOAD_SIZE",
    "NOTSET",
    "BytesLike",
    "PathLike",
    "Text",
]

__version__ = "0.4.3"

#: Size of every signature (RSA-2048).
SIGNATURE_SIZE = 256
#: Size of the PKCS#1 RSAPublicKey DER of an RSA-2048 key with exponent 65537.
PUBLIC_KEY_SIZE = 270
#: The largest header payload (field 19) the size field can count.
MAX_PAYLOAD_SIZE = 39355
#: The library's default text: as a pass phrase it means "the key is not encrypted".
NOTSET = "NOTSET"

_OK = 0
_BUFFER_TOO_SMALL = 0x00C10001
_NO_SUCH_FIELD = 0x00010017
_DETAIL_SIZE = 1024  # QUV_ERROR_DETAIL_SIZE
_UINT32_MAX = 0xFFFFFFFF
_INT32_MIN, _INT32_MAX = -0x80000000, 0x7FFFFFFF

#: A text passed with its length (labels, hexId, pass phrases): str (as UTF-8)
#: or bytes-like.
Text = Union[str, bytes, bytearray, memoryview]
#: A file name: str, bytes or an os.PathLike (os.fsencode).
PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
#: Data read in place: any object with the buffer protocol, contiguous.
BytesLike = Union[bytes, bytearray, memoryview, Any]


class Mode(enum.IntEnum):
    """Where the private key lives."""

    UNSET = 0
    LOCAL_KEY = 1
    HSM = 2
    SERVICE = 3


class Param(enum.IntEnum):
    """The texts a configuration holds (``Config.param``)."""

    KEY_FILE = 1
    PASSPHRASE = 2
    HSM_TOKEN = 3
    HSM_KEY = 4
    HEX_ID = 5
    CLIENT_FILE1 = 6
    CLIENT_FILE2 = 7
    CLIENT_PARAM = 8


def _integer(value: object, what: str, low: int, high: int, c_type: str) -> int:
    """`value` as a Python int in [low, high]: TypeError unless it is an
    integer (an int, an IntEnum, anything with __index__ such as numpy's
    integers; not a bool, a float or a str), OverflowError outside the C
    type's range."""
    if isinstance(value, bool):
        raise TypeError(f"{what} must be an int, not bool")
    try:
        number = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{what} must be an int, not {type(value).__name__}") from None
    if not low <= number <= high:
        raise OverflowError(f"{what} is {number}, outside {c_type} ({low}..{high})")
    return number


def _uint32(value: object, what: str) -> int:
    return _integer(value, what, 0, _UINT32_MAX, "uint32_t")


def _int32(value: object, what: str) -> int:
    return _integer(value, what, _INT32_MIN, _INT32_MAX, "int32_t")


def result_name(code: int) -> Optional[str]:
    """The name of a result code ("SIGN_ERR_SIGNING"), or None for an unknown value."""
    name = _native.library().quv_result_name(_uint32(code, "code"))
    return None if name is None else name.decode("ascii")


def result_meaning(code: int) -> Optional[str]:
    """One sentence saying what a result code means, or None for an unknown value."""
    meaning = _native.library().quv_result_meaning(_uint32(code, "code"))
    return None if meaning is None else meaning.decode("utf-8")


def library_version() -> str:
    """The version of the loaded C interface library, "MAJOR.MINOR.PATCH"."""
    return _native.library().quv_signing_version().decode("ascii")


class SigningError(Exception):
    """A call into the library failed.

    Attributes:
        code: the result code's value (e.g. 0x0001001A).
        name: its name (e.g. "SIGN_ERR_KEY_FILE"), or None for an unknown value.
        meaning: one sentence saying what it means, or None.
        operation: the operation that failed (e.g. "set_local_key").
        detail: why it failed, as the C interface tells it ("quv_config_set_local_key:
            SIGN_ERR_KEY_FILE (0x0001001A): key.pem cannot be opened for reading",
            "getSignatureDataToSign: SIGN_ERR_SIGNING (0x0001000B): the pass phrase
            does not decrypt key.pem (OpenSSL: bad decrypt)"), or "" when none was
            told. The message ends with it.
    """

    def __init__(self, code: int, operation: str, detail: str = "") -> None:
        self.code = code
        self.name = result_name(code)
        self.meaning = result_meaning(code)
        self.operation = operation
        self.detail = detail
        message = f"{operation}: {self.name or 'unknown code'} (0x{code:08X}): {self.meaning or ''}"
        super().__init__(f"{message} (detail: {detail})" if detail else message)


def _last_error_detail() -> str:
    """The calling thread's last error detail (quv_last_error_detail), "" when
    its last call succeeded. Read on the thread of the failing call, before
    its next call: each thread has its own."""
    buffer = ctypes.create_string_buffer(_DETAIL_SIZE)
    size = ctypes.c_size_t(0)
    if _native.library().quv_last_error_detail(buffer, _DETAIL_SIZE, ctypes.byref(size)) != _OK:
        return ""
    return buffer.raw[: max(size.value - 1, 0)].decode("utf-8", errors="replace")


def _check(code: int, operation: str) -> None:
    if code != _OK:
        raise SigningError(code, operation, _last_error_detail())


def _text(value: Text, what: str) -> bytes:
    """A string passed as pointer and length: str as UTF-8, bytes as they are."""
    if isinstance(value, str):
        return value.encode("utf-8")
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    raise TypeError(f"{what} must be str or bytes, not {type(value).__name__}")


def _optional_passphrase(value: Optional[Text]) -> bytes:
    return _text(NOTSET if value is None else value, "passphrase")


def _path(value: PathLike, what: str) -> bytes:
    """A NUL-terminated path in the file system's encoding."""
    if not isinstance(value, (str, bytes, os.PathLike)):
        raise TypeError(f"{what} must be a path (str, bytes, os.PathLike), not {type(value).__name__}")
    encoded = os.fsencode(value)
    if b"\0" in encoded:
        raise ValueError(f"{what} holds a NUL character")
    return encoded


def _output(call: Callable[[Any, int, Any], int], operation: str, first: int) -> bytes:
    """Runs a call by the output rule: a buffer of `first` bytes, and again with
    the size the library asks for while it reports the buffer too small."""
    capacity = first
    for _ in range(8):
        buffer = ctypes.create_string_buffer(capacity)
        size = ctypes.c_size_t(0)
        code = call(buffer, capacity, ctypes.byref(size))
        if code == _BUFFER_TOO_SMALL:
            capacity = size.value
            continue
        _check(code, operation)
        return buffer.raw[: size.value]
    raise SigningError(_BUFFER_TOO_SMALL, operation, _last_error_detail())


_H = TypeVar("_H", bound="_Handle")


class _Handle:
    """An owned handle of the C interface, freed by close() or at collection.

    One Python object owns one handle: copying or pickling one is refused
    (TypeError), since two owners would free it twice."""

    _free_name = ""
    _handle: Optional[int] = None
    _lock: Any = None

    def __init__(self, handle: Optional[int]) -> None:
        if not handle:
            raise MemoryError("the library could not allocate the object")
        self._lock = threading.RLock()
        self._lib = _native.library()
        self._handle = handle

    def close(self) -> None:
        """Frees the library's object; the Python object is unusable afterwards
        (ValueError). Closing again does nothing."""
        if self._lock is None:  # __init__ did not run or failed
            return
        with self._lock:
            if self._handle is not None:
                getattr(self._lib, self._free_name)(self._handle)
                self._handle = None

    @property
    def closed(self) -> bool:
        """Whether :meth:`close` has freed the library's object."""
        return self._handle is None

    def __enter__(self: _H) -> _H:
        _live(self, type(self), "self")
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # the interpreter may be shutting down
            pass

    def __copy__(self) -> "_Handle":
        raise TypeError(f"a {type(self).__name__} cannot be copied: it owns its library object")

    def __deepcopy__(self, memo: Dict[int, Any]) -> "_Handle":
        return self.__copy__()

    def __reduce_ex__(self, protocol: Any) -> Any:
        raise TypeError(f"a {type(self).__name__} cannot be pickled: it owns its library object")


def _live(obj: object, kind: Type[_Handle], what: str) -> int:
    """The handle of `obj`: TypeError unless it is a `kind`, ValueError when closed."""
    if not isinstance(obj, kind):
        raise TypeError(f"{what} must be a {kind.__name__}, not {type(obj).__name__}")
    handle = obj._handle
    if handle is None or obj._lock is None:
        raise ValueError(f"{what}: the {kind.__name__} is closed")
    return handle


@contextlib.contextmanager
def _using(obj: object, kind: Type[_Handle], what: str) -> Iterator[int]:
    """Checks `obj` (see _live), takes its lock and yields its handle, still
    live under the lock (another thread may have closed it meanwhile)."""
    _live(obj, kind, what)
    with obj._lock:  # type: ignore[attr-defined]
        yield _live(obj, kind, what)


class Config(_Handle):
    """A signing configuration: one of the three modes, set by a factory
    (:meth:`local_key`, :meth:`hsm`, :meth:`service`) or by the setters of a new
    configuration. A setter that fails raises and changes nothing."""

    _free_name = "quv_config_free"

    def __init__(self) -> None:
        """A new configuration in mode 0 (no mode set)."""
        super().__init__(_native.library().quv_config_create())

    @classmethod
    def local_key(cls, key_file: PathLike, passphrase: Optional[Text] = None) -> "Config":
        """Mode 1: a PEM private key file and its pass phrase (None: not encrypted)."""
        config = cls()
        config.set_local_key(key_file, passphrase)
        return config

    @classmethod
    def hsm(cls, token: Text, key: Text) -> "Config":
        """Mode 2: the token and key labels of the HSM (its module and PIN come
        from the HSM layer's own settings, HSMLIB2_MODULE and HSMLIB2_PIN_SOURCE)."""
        config = cls()
        config.set_hsm(token, key)
        return config

    @classmethod
    def service(
        cls,
        hex_id: Text,
        spid: int,
        key_id: int,
        client_config: PathLike,
        client_credentials: PathLike,
        passphrase: Optional[Text] = None,
    ) -> "Config":
        """Mode 3: the signing service. `hex_id` is 24 or 44 hexadecimal digits
        (':' between them and a leading "0x" allowed); `spid` and `key_id` are
        int32_t; `client_config` the client configuration file,
        `client_credentials` the client certificate and key, `passphrase` the
        key's pass phrase (None: not encrypted)."""
        config = cls()
        config.set_service(hex_id, spid, key_id, client_config, client_credentials, passphrase)
        return config

    def set_local_key(self, key_file: PathLike, passphrase: Optional[Text] = None) -> None:
        """Switches to mode 1 (see :meth:`local_key`)."""
        path, pass_bytes = _path(key_file, "key_file"), _optional_passphrase(passphrase)
        with _using(self, Config, "config") as handle:
            _check(
                self._lib.quv_config_set_local_key(handle, path, pass_bytes, len(pass_bytes)),
                "set_local_key",
            )

    def set_hsm(self, token: Text, key: Text) -> None:
        """Switches to mode 2 (see :meth:`hsm`)."""
        token_bytes, key_bytes = _text(token, "token"), _text(key, "key")
        with _using(self, Config, "config") as handle:
            _check(
                self._lib.quv_config_set_hsm(
                    handle, token_bytes, len(token_bytes), key_bytes, len(key_bytes)
                ),
                "set_hsm",
            )

    def set_service(
        self,
        hex_id: Text,
        spid: int,
        key_id: int,
        client_config: PathLike,
        client_credentials: PathLike,
        passphrase: Optional[Text] = None,
    ) -> None:
        """Switches to mode 3 (see :meth:`service`)."""
        hex_bytes = _text(hex_id, "hex_id")
        spid, key_id = _int32(spid, "spid"), _int32(key_id, "key_id")
        file1 = _path(client_config, "client_config")
        file2 = _path(client_credentials, "client_credentials")
        pass_bytes = _optional_passphrase(passphrase)
        with _using(self, Config, "config") as handle:
            _check(
                self._lib.quv_config_set_service(
                    handle,
                    hex_bytes,
                    len(hex_bytes),
                    spid,
                    key_id,
                    file1,
                    file2,
                    pass_bytes,
                    len(pass_bytes),
                ),
                "set_service",
            )

    def set_client_file1(self, path: PathLike) -> None:
        """Replaces the client configuration file in any mode, keeping the mode."""
        encoded = _path(path, "path")
        with _using(self, Config, "config") as handle:
            _check(self._lib.quv_config_set_client_file1(handle, encoded), "set_client_file1")

    @property
    def mode(self) -> Mode:
        """The current mode."""
        mode = ctypes.c_uint32(0)
        with _using(self, Config, "config") as handle:
            _check(self._lib.quv_config_get_mode(handle, ctypes.byref(mode)), "get_mode")
        return Mode(mode.value)

    def param(self, which: Param) -> bytes:
        """One stored text as bytes ("NOTSET" until set), e.g. the normalised
        hexId. `which` is a :class:`Param` (or its value; ValueError for any
        other int)."""
        if isinstance(which, bool) or not hasattr(type(which), "__index__"):
            raise TypeError(f"which must be a Param, not {type(which).__name__}")
        which = Param(operator.index(which))
        with _using(self, Config, "config") as handle:
            text = _output(
                lambda out, capacity, size: self._lib.quv_config_get_param(
                    handle, int(which), out, capacity, size
                ),
                "get_param",
                256,
            )
        return text[:-1]  # the terminating NUL

    @property
    def service_ids(self) -> Tuple[int, int]:
        """The stored (SPID, KeyID)."""
        spid, key_id = ctypes.c_int32(0), ctypes.c_int32(0)
        with _using(self, Config, "config") as handle:
            _check(
                self._lib.quv_config_get_service_ids(
                    handle, ctypes.byref(spid), ctypes.byref(key_id)
                ),
                "get_service_ids",
            )
        return spid.value, key_id.value

    def sign(self, data: BytesLike) -> bytes:
        """Same as :func:`sign` with this configuration."""
        return sign(self, data)

    def public_key(self) -> bytes:
        """Same as :func:`public_key` with this configuration."""
        return public_key(self)

    def permissions(self) -> Dict[str, Any]:
        """Same as :func:`permissions` with this configuration."""
        return permissions(self)


class FieldStore(_Handle):
    """A header field store (the library's blob): fields by id, each with its
    offset in the header and its bytes; the store keeps its own copies."""

    _free_name = "quv_blob_free"

    def __init__(self, blob_type: Optional[int] = 0) -> None:
        """A new, empty store; its blob type is set to `blob_type` (0, the one
        supported header type) unless `blob_type` is None."""
        if blob_type is not None:
            _uint32(blob_type, "blob_type")
        super().__init__(_native.library().quv_blob_create())
        if blob_type is not None:
            self.type = blob_type

    @property
    def type(self) -> int:
        """The blob type (0xFFFFFFFF until set); setting anything but 0 raises
        SigningError, a value outside uint32_t OverflowError."""
        value = ctypes.c_uint32(0)
        with _using(self, FieldStore, "store") as handle:
            _check(self._lib.quv_blob_get_type(handle, ctypes.byref(value)), "get_type")
        return value.value

    @type.setter
    def type(self, value: int) -> None:
        value = _uint32(value, "type")
        with _using(self, FieldStore, "store") as handle:
            _check(self._lib.quv_blob_set_type(handle, value), "set_type")

    def __len__(self) -> int:
        """The number of stored fields."""
        count = ctypes.c_uint32(0)
        with _using(self, FieldStore, "store") as handle:
            _check(
                self._lib.quv_blob_get_field_count(handle, ctypes.byref(count)),
                "get_field_count",
            )
        return count.value

    def add_field(self, field_id: int, offset: int, data: BytesLike) -> None:
        """Stores a copy of `data` (bytes-like, read in place) as field
        `field_id` at `offset` (both uint32_t), replacing a field with the same
        id (the library then prints a warning)."""
        field_id, offset = _uint32(field_id, "field_id"), _uint32(offset, "offset")
        with _native.borrowed(data, "data") as (address, length):
            _uint32(length, "len(data)")
            with _using(self, FieldStore, "store") as handle:
                _check(
                    self._lib.quv_blob_add_field(handle, field_id, offset, address, length),
                    "add_field",
                )

    def add_field_values(self, field_id: int, size: int, offset: int, data: BytesLike) -> None:
        """The library's addFieldValues slot: size before offset (all three
        uint32_t); `data` (bytes-like) must hold at least `size` bytes
        (ValueError otherwise), of which the first `size` are stored."""
        field_id, size = _uint32(field_id, "field_id"), _uint32(size, "size")
        offset = _uint32(offset, "offset")
        with _native.borrowed(data, "data") as (address, length):
            if length < size:
                raise ValueError(f"data holds {length} bytes, fewer than size ({size})")
            with _using(self, FieldStore, "store") as handle:
                _check(
                    self._lib.quv_blob_add_field_values(handle, field_id, size, offset, address),
                    "add_field_values",
                )

    def field(self, field_id: int) -> Tuple[int, bytes]:
        """The (offset, bytes) of one field; SigningError (SIGN_ERR_NO_SUCH_FIELD)
        when there is none."""
        field_id = _uint32(field_id, "field_id")
        offset = ctypes.c_uint32(0)
        with _using(self, FieldStore, "store") as handle:
            data = _output(
                lambda out, capacity, size: self._lib.quv_blob_get_field(
                    handle, field_id, ctypes.byref(offset), out, capacity, size
                ),
                "get_field",
                SIGNATURE_SIZE,
            )
        return offset.value, data

    def image(self) -> bytes:
        """Lays the stored fields 0..19 out at their offsets (gaps are zero): after
        :func:`create_signing_header`, the 644-byte header and the payload."""
        fields = []
        end = 0
        for field_id in range(20):
            try:
                offset, data = self.field(field_id)
            except SigningError as error:
                if error.code == _NO_SUCH_FIELD:
                    continue
                raise
            fields.append((offset, data))
            end = max(end, offset + len(data))
        image = bytearray(end)
        for offset, data in fields:
            image[offset : offset + len(data)] = data
        return bytes(image)


def create_signing_header(store: FieldStore, config: Config) -> None:
    """Checks the 16 caller fields of a type-0 store (ids 0-5, 7-15 and the
    payload, id 19), signs header bytes 0..127 plus the payload and adds
    fields 6 (size), 16 (modulus), 17 (exponent) and 18 (signature)."""
    _live(store, FieldStore, "store")
    _live(config, Config, "config")
    with _using(config, Config, "config") as config_handle:
        with _using(store, FieldStore, "store") as store_handle:
            _check(
                config._lib.quv_create_signing_header(store_handle, config_handle),
                "create_signing_header",
            )


def sign(config: Config, data: BytesLike) -> bytes:
    """The raw RSA-2048 signature (256 bytes) of `data` (SHA-256, PKCS#1 v1.5).
    `data` is any bytes-like object (bytes, bytearray, memoryview, mmap), read
    in place without a copy; at most 4 GiB - 1 bytes (uint32_t)."""
    _live(config, Config, "config")
    with _native.borrowed(data, "data") as (address, length):
        _uint32(length, "len(data)")
        with _using(config, Config, "config") as handle:
            return _output(
                lambda out, capacity, size: config._lib.quv_sign(
                    handle, address, length, out, capacity, size
                ),
                "sign",
                SIGNATURE_SIZE,
            )


def public_key(config: Config) -> bytes:
    """The signing public key as PKCS#1 RSAPublicKey DER."""
    with _using(config, Config, "config") as handle:
        return _output(
            lambda out, capacity, size: config._lib.quv_fetch_public_key(
                handle, out, capacity, size
            ),
            "public_key",
            PUBLIC_KEY_SIZE,
        )


def permissions(config: Config) -> Dict[str, Any]:
    """What the signing service lets this client do, parsed from its JSON text
    (mode 3 only)."""
    with _using(config, Config, "config") as handle:
        text = _output(
            lambda out, capacity, size: config._lib.quv_fetch_user_permissions(
                handle, out, capacity, size
            ),
            "permissions",
            4096,
        )
    return json.loads(text[:-1].decode("utf-8"))
