"""Signs a file with a PEM key through the quv_signing package and writes the
raw signature and the public key (PKCS#1 DER):
    python3 sign_example.py KEY.pem DATA SIGNATURE-OUT KEY-OUT
"""
import sys
from pathlib import Path

import quv_signing


def main(key: str, data_file: str, signature_file: str, key_file: str) -> int:
    data = Path(data_file).read_bytes()
    try:
        with quv_signing.Config.local_key(key) as config:  # not encrypted
            signature = quv_signing.sign(config, data)
            public_key = quv_signing.public_key(config)
    except quv_signing.SigningError as error:
        print(f"{error.name} (0x{error.code:08X}): {error.meaning}", file=sys.stderr)
        return 1
    Path(signature_file).write_bytes(signature)
    Path(key_file).write_bytes(public_key)
    print(f"signed {len(data)} bytes: {len(signature)}-byte signature, "
          f"{len(public_key)}-byte public key")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit("usage: sign_example.py KEY.pem DATA SIGNATURE-OUT KEY-OUT")
    sys.exit(main(*sys.argv[1:]))
