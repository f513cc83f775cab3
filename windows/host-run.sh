# Sourced by windows/run-host-test.sh and windows/run-c-host-test.sh: what both
# host tests do alike with one run's inputs, programs and outputs. The caller
# defines fail MESSAGE (which notes a failure and goes on) and sets
# quv_host_label, the start of its report lines ("host test").
#   quv_host_inputs DIR                  a fresh key, pass phrase and inputs in DIR
#   quv_host_run INPUTS DIR COMMAND...   COMMAND in DIR beside a copy of INPUTS
#   quv_host_compare LINUX WINDOWS FILE...  the same bytes on both sides
#   quv_host_openssl_checks DIR KIND:FILE...  outputs in DIR checked with openssl

# The inputs of one run, made afresh every time; nothing secret is kept:
#   signing-key-rsa2048.pem    RSA-2048 private key, no pass phrase
#   passphrase.txt             a random pass phrase (one line)
#   signing-key-encrypted.pem  the same key under that pass phrase
#   header-fields.bin          128 random header bytes
#   payload.bin, data.bin      1021 and 4096 random bytes
quv_host_inputs() {
  (
    set -e
    cd "$1"
    umask 077
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out signing-key-rsa2048.pem 2>/dev/null
    openssl rand -hex 16 >passphrase.txt
    openssl pkey -in signing-key-rsa2048.pem -aes-256-cbc -passout file:passphrase.txt \
      -out signing-key-encrypted.pem
    openssl rand -out header-fields.bin 128
    openssl rand -out payload.bin 1021
    openssl rand -out data.bin 4096
  )
}

# Runs COMMAND in DIR, which gets a copy of the files in INPUTS and an empty
# out/; its standard output and error go to DIR/stdout.txt and DIR/stderr.txt
# (the latter also shown, indented), its exit status to DIR/status. Bounded by
# QUV_HOST_TEST_TIMEOUT seconds (180): a hang fails the run, not the whole
# test command.
quv_host_run() {
  local inputs=$1 dir=$2 rc=0
  shift 2
  mkdir -p "$dir/out"
  cp "$inputs"/* "$dir/"
  (cd "$dir" && timeout -k 10 "${QUV_HOST_TEST_TIMEOUT:-180}" "$@" >stdout.txt 2>stderr.txt) || rc=$?
  echo "$rc" >"$dir/status"
  sed 's/^/  /' "$dir/stderr.txt" >&2
}

# Each FILE (a path below both folders) must exist on the Linux side and hold
# the same bytes on the Windows side.
quv_host_compare() {
  local linux=$1 windows=$2 file
  shift 2
  for file in "$@"; do
    if [ ! -s "$linux/$file" ]; then
      fail "no $file from the Linux run"
    elif cmp "$linux/$file" "$windows/$file"; then
      echo "$quv_host_label: $file identical ($(stat -c %s "$linux/$file") bytes)"
    else
      fail "$file differs between Linux and Windows"
    fi
  done
}

# Independent checks with the openssl tool of outputs made from the inputs in
# DIR, each named KIND:FILE with FILE relative to DIR:
#   key:FILE        FILE is the key file's public key as PKCS#1 RSAPublicKey DER
#   signature:FILE  FILE is a raw signature of data.bin under the key
#   image:FILE      FILE ends with payload.bin, and its header signature (bytes
#                   388..643) covers bytes 0..127 and the payload
quv_host_openssl_checks() {
  local dir=$1 item name file
  shift
  if ! openssl rsa -in "$dir/signing-key-rsa2048.pem" -RSAPublicKey_out -outform DER \
         -out "$dir/expected-key.der" 2>/dev/null ||
     ! openssl pkey -in "$dir/signing-key-rsa2048.pem" -pubout -out "$dir/public.pem"; then
    fail "the openssl checks could not run"
    return 0
  fi
  for item in "$@"; do
    name=${item#*:}
    file=$dir/$name
    case $item in
      key:*)
        cmp -s "$file" "$dir/expected-key.der" || fail "$name is not the key file's public key" ;;
      signature:*)
        openssl dgst -sha256 -verify "$dir/public.pem" -signature "$file" "$dir/data.bin" >/dev/null \
          || fail "the raw signature $name does not verify" ;;
      image:*)
        if ! cmp -s "$dir/payload.bin" <(tail -c +645 "$file" 2>/dev/null); then
          fail "the image $name does not end with the payload"
        elif ! { head -c 128 "$file" && tail -c +645 "$file"; } >"$dir/signed.bin" ||
             ! dd if="$file" of="$dir/header-signature.bin" bs=1 skip=388 count=256 status=none ||
             ! openssl dgst -sha256 -verify "$dir/public.pem" -signature "$dir/header-signature.bin" \
                 "$dir/signed.bin" >/dev/null; then
          fail "the header signature of $name does not verify"
        fi ;;
      *) fail "quv_host_openssl_checks: no such check: $item" ;;
    esac
  done
}
