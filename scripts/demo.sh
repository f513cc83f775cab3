#!/usr/bin/env bash
# The main job from a fresh machine: installs what is missing, builds (Release,
# in build-demo/), makes a demo RSA-2048 key and sample inputs, builds a signed
# image with quv-sign, verifies it (with quv-sign and with the openssl tool on
# the signed bytes) and shows its fields.
#
#   ./scripts/demo.sh            # everything under build-demo/demo/
#   QUV_DEMO_BUILD=dir ./scripts/demo.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${QUV_DEMO_BUILD:-build-demo}
jobs=${QUV_JOBS:-$(nproc)}

echo "== installing missing packages"
bash scripts/setup.sh build

echo "== building ($build, Release)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUV_BUILD_TESTS=OFF \
  -DQUV_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target quv-sign
tool="$build/tools/quv-sign/quv-sign"

demo="$build/demo"
mkdir -p "$demo"
umask 077
if [ ! -s "$demo/demo-key.pem" ]; then
  echo "== making a demo RSA-2048 key ($demo/demo-key.pem)"
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$demo/demo-key.pem" 2>/dev/null
fi
umask 022
echo "== making sample inputs: a 128-byte header prefix and a 4 KiB payload"
# Header words 0..15: a recognisable pattern; bytes 24..27 (the size field)
# are computed by the library.
printf 'ZNR0' > "$demo/prefix.bin"
head -c 124 /dev/zero | tr '\0' '\1' >> "$demo/prefix.bin"
head -c 4096 /dev/urandom > "$demo/payload.bin"

echo "== quv-sign header"
"$tool" header --prefix "$demo/prefix.bin" --payload "$demo/payload.bin" \
  -o "$demo/image.bin" --key "$demo/demo-key.pem"
echo "wrote $demo/image.bin ($(stat -c %s "$demo/image.bin") bytes)"

echo "== quv-sign pubkey --pem"
"$tool" pubkey --pem -o "$demo/demo-pub.pem" --key "$demo/demo-key.pem"
cat "$demo/demo-pub.pem"

echo "== quv-sign verify --pubkey"
"$tool" verify "$demo/image.bin" --pubkey "$demo/demo-pub.pem"

echo "== openssl dgst -sha256 -verify over bytes 0..127 and the payload"
{ head -c 128 "$demo/image.bin"; tail -c +645 "$demo/image.bin"; } > "$demo/signed-bytes.bin"
dd if="$demo/image.bin" of="$demo/signature.bin" bs=1 skip=388 count=256 status=none
openssl dgst -sha256 -verify "$demo/demo-pub.pem" -signature "$demo/signature.bin" \
  "$demo/signed-bytes.bin"

echo "== quv-sign inspect"
"$tool" inspect "$demo/image.bin"

echo "== a changed payload byte no longer verifies"
cp "$demo/image.bin" "$demo/tampered.bin"
byte=$(xxd -s 700 -l 1 -p "$demo/image.bin")
printf "\\x$(printf %02x $((0x$byte ^ 0xff)))" |
  dd of="$demo/tampered.bin" bs=1 seek=700 conv=notrunc status=none
if "$tool" verify "$demo/tampered.bin" --pubkey "$demo/demo-pub.pem"; then
  echo "demo: the changed image verified, which it must not" >&2
  exit 1
fi
echo "== demo done: files in $demo"
