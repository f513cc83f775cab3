"""Loading the C interface library and declaring its functions for ctypes.

The library is looked for, in this order:

1. the file named by the environment setting ``QUV_SIGNING_C_LIBRARY``;
2. next to this package (a copy of the libraries placed in its folder);
3. in ``lib/`` (``lib/<multiarch>``, ``lib64/``; ``bin/`` on Windows) of every
   folder above this package,
   which finds it in the prefix the package and the libraries were installed
   into (``PREFIX/lib/python3*/.../quv_signing`` -> ``PREFIX/lib``);
4. by name through the system's own library search.
"""

from __future__ import annotations

import contextlib
import ctypes
import os
import sys
import sysconfig
import threading
from pathlib import Path
from typing import Iterator, List, Optional, Tuple

ENVIRONMENT_SETTING = "QUV_SIGNING_C_LIBRARY"

if sys.platform == "win32":
    LIBRARY_NAMES = ["quv_signing_c.dll"]
elif sys.platform == "darwin":
    LIBRARY_NAMES = ["libquv_signing_c.0.dylib", "libquv_signing_c.dylib"]
else:
    LIBRARY_NAMES = ["libquv_signing_c.so.0"]


def candidates() -> List[Path]:
    """The paths tried after the environment setting, in order."""
    here = Path(__file__).resolve().parent
    found = [here / name for name in LIBRARY_NAMES]
    subfolders = ["lib", "lib64", "bin"] if sys.platform == "win32" else ["lib", "lib64"]
    multiarch = sysconfig.get_config_var("MULTIARCH")
    if multiarch:  # Debian's lib/x86_64-linux-gnu
        subfolders.insert(1, f"lib/{multiarch}")
    for folder in here.parents:
        for sub in subfolders:
            found.extend(folder / sub / name for name in LIBRARY_NAMES)
    return found


def load() -> ctypes.CDLL:
    """Loads the library as described in this module's documentation."""
    setting = os.environ.get(ENVIRONMENT_SETTING)
    if setting:
        return _declare(ctypes.CDLL(setting))
    for path in candidates():
        if path.is_file():
            return _declare(ctypes.CDLL(str(path)))
    errors = []
    for name in LIBRARY_NAMES:
        try:
            return _declare(ctypes.CDLL(name))
        except OSError as error:
            errors.append(str(error))
    raise OSError(
        "the quv_signing C interface library was not found: set "
        f"{ENVIRONMENT_SETTING} to its path, or install it ({'; '.join(errors)})"
    )


c_size_p = ctypes.POINTER(ctypes.c_size_t)
c_uint32_p = ctypes.POINTER(ctypes.c_uint32)
c_int32_p = ctypes.POINTER(ctypes.c_int32)
c_bytes_p = ctypes.POINTER(ctypes.c_uint8)

_SIGNATURES = {
    # name: (result type, argument types)
    "quv_result_name": (ctypes.c_char_p, [ctypes.c_uint32]),
    "quv_result_meaning": (ctypes.c_char_p, [ctypes.c_uint32]),
    "quv_signing_version": (ctypes.c_char_p, []),
    "quv_signing_version_number": (ctypes.c_uint32, []),
    "quv_config_create": (ctypes.c_void_p, []),
    "quv_config_free": (None, [ctypes.c_void_p]),
    "quv_config_set_local_key": (
        ctypes.c_uint32,
        [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t],
    ),
    "quv_config_set_hsm": (
        ctypes.c_uint32,
        [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t],
    ),
    "quv_config_set_service": (
        ctypes.c_uint32,
        [
            ctypes.c_void_p,
            ctypes.c_char_p,
            ctypes.c_size_t,
            ctypes.c_int32,
            ctypes.c_int32,
            ctypes.c_char_p,
            ctypes.c_char_p,
            ctypes.c_char_p,
            ctypes.c_size_t,
        ],
    ),
    "quv_config_set_client_file1": (ctypes.c_uint32, [ctypes.c_void_p, ctypes.c_char_p]),
    "quv_config_get_mode": (ctypes.c_uint32, [ctypes.c_void_p, c_uint32_p]),
    "quv_config_get_param": (
        ctypes.c_uint32,
        [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, c_size_p],
    ),
    "quv_config_get_service_ids": (ctypes.c_uint32, [ctypes.c_void_p, c_int32_p, c_int32_p]),
    "quv_blob_create": (ctypes.c_void_p, []),
    "quv_blob_free": (None, [ctypes.c_void_p]),
    "quv_blob_get_type": (ctypes.c_uint32, [ctypes.c_void_p, c_uint32_p]),
    "quv_blob_set_type": (ctypes.c_uint32, [ctypes.c_void_p, ctypes.c_uint32]),
    "quv_blob_get_field_count": (ctypes.c_uint32, [ctypes.c_void_p, c_uint32_p]),
    "quv_blob_add_field": (
        ctypes.c_uint32,
        [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_void_p, ctypes.c_uint32],
    ),
    "quv_blob_add_field_values": (
        ctypes.c_uint32,
        [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_void_p],
    ),
    "quv_blob_get_field": (
        ctypes.c_uint32,
        [
            ctypes.c_void_p,
            ctypes.c_uint32,
            c_uint32_p,
            ctypes.c_void_p,
            ctypes.c_size_t,
            c_size_p,
        ],
    ),
    "quv_create_signing_header": (ctypes.c_uint32, [ctypes.c_void_p, ctypes.c_void_p]),
    "quv_sign": (
        ctypes.c_uint32,
        [
            ctypes.c_void_p,
            ctypes.c_void_p,
            ctypes.c_uint32,
            ctypes.c_void_p,
            ctypes.c_size_t,
            c_size_p,
        ],
    ),
    "quv_fetch_public_key": (
        ctypes.c_uint32,
        [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, c_size_p],
    ),
    "quv_fetch_user_permissions": (
        ctypes.c_uint32,
        [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, c_size_p],
    ),
    "quv_last_error_detail": (ctypes.c_uint32, [ctypes.c_void_p, ctypes.c_size_t, c_size_p]),
}


class _PyBuffer(ctypes.Structure):
    """CPython's Py_buffer, as PyObject_GetBuffer fills it in."""

    _fields_ = [
        ("buf", ctypes.c_void_p),
        ("obj", ctypes.c_void_p),
        ("len", ctypes.c_ssize_t),
        ("itemsize", ctypes.c_ssize_t),
        ("readonly", ctypes.c_int),
        ("ndim", ctypes.c_int),
        ("format", ctypes.c_char_p),
        ("shape", ctypes.c_void_p),
        ("strides", ctypes.c_void_p),
        ("suboffsets", ctypes.c_void_p),
        ("internal", ctypes.c_void_p),
    ]


_get_buffer = ctypes.pythonapi.PyObject_GetBuffer
_get_buffer.restype = ctypes.c_int
_get_buffer.argtypes = [ctypes.py_object, ctypes.POINTER(_PyBuffer), ctypes.c_int]
_release_buffer = ctypes.pythonapi.PyBuffer_Release
_release_buffer.restype = None
_release_buffer.argtypes = [ctypes.POINTER(_PyBuffer)]
_PyBUF_SIMPLE = 0  # read-only access to C-contiguous bytes
# Handed to the library for an empty buffer, whose own pointer may be null.
_EMPTY = ctypes.create_string_buffer(1)


@contextlib.contextmanager
def borrowed(data: object, what: str) -> Iterator[Tuple[int, int]]:
    """The address and length of a bytes-like object's bytes (bytes, bytearray,
    memoryview, mmap, array, ...), borrowed in place without a copy for as long
    as the ``with`` block runs. While it is borrowed, the object cannot be
    resized or closed (Python refuses with BufferError), so a call running
    without the global lock reads bytes that stay where they are.

    TypeError for anything that is not bytes-like (str, int, None, ...);
    ValueError for a buffer that is not contiguous."""
    if isinstance(data, (str, int)) or data is None:
        # str has no buffer; an int must not become that many zero bytes.
        raise TypeError(f"{what} must be a bytes-like object, not {type(data).__name__}")
    try:
        memoryview(data)
    except TypeError:
        raise TypeError(
            f"{what} must be a bytes-like object, not {type(data).__name__}"
        ) from None
    view = _PyBuffer()
    try:
        _get_buffer(data, ctypes.byref(view), _PyBUF_SIMPLE)
    except BufferError as error:  # e.g. a memoryview with strides
        raise ValueError(f"{what} must be a contiguous buffer: {error}") from None
    try:
        address = view.buf if view.len > 0 and view.buf else ctypes.addressof(_EMPTY)
        yield address, view.len
    finally:
        _release_buffer(ctypes.byref(view))


def _declare(lib: ctypes.CDLL) -> ctypes.CDLL:
    for name, (restype, argtypes) in _SIGNATURES.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib


_library: Optional[ctypes.CDLL] = None
_loading = threading.Lock()


def library() -> ctypes.CDLL:
    """The loaded library (loaded on first use, by one thread)."""
    global _library
    with _loading:
        if _library is None:
            _library = load()
        return _library
