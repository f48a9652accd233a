#!/bin/sh
# Signs the release package with a throwaway certificate and checks it.
#
#   check_signing.sh MAKE_PACKAGE.cmake PACKAGE.zip WORK_DIR PACKAGE_HOST CC RUNNER...
#
# In WORK_DIR (emptied first): a self-signed code-signing certificate with an
# RSA key encrypted under a passphrase that only a file holds (openssl);
# the package (PACKAGE.zip names it) made again by MAKE_PACKAGE.cmake twice,
# unsigned and signed with KOR_SIGN_CERT, KOR_SIGN_KEY and
# KOR_SIGN_PASS_FILE. Then:
#   - without the passphrase file the package is refused at once;
#   - every signed program passes `osslsigncode verify` against the
#     certificate, and the unsigned package's DLL does not;
#   - SHA256SUMS of the signed package matches its files;
#   - the signed DLL loads (PACKAGE_HOST), the example built from the
#     signed package runs against it, and the signed qora-host.exe runs its
#     demo with it, all under RUNNER (Wine);
#   - the documented check, scripts/check-signed.sh, finds each signed
#     program to be the unsigned one plus its signature, and refuses an
#     unsigned DLL with one byte changed.
# Exits 0 only when all of it holds.
set -eu

if [ $# -lt 6 ]; then
  echo "usage: $0 MAKE_PACKAGE.cmake PACKAGE.zip WORK_DIR PACKAGE_HOST CC RUNNER..." >&2
  exit 2
fi
script=$1
name=$(basename "$2" .zip)
work=$3
package_host=$4
cc=$5
shift 5
here=$(cd "$(dirname "$0")" && pwd)
# Only the certificate made here may sign.
unset KOR_SIGN_CERT KOR_SIGN_KEY KOR_SIGN_PASS_FILE KOR_SIGN_TIMESTAMP_URL
check_signed=$here/../scripts/check-signed.sh

rm -rf "$work"
mkdir -p "$work/signed" "$work/unsigned" "$work/unpacked"
cd "$work"

# The passphrase reaches openssl and osslsigncode through files only.
head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' >passphrase
openssl req -x509 -newkey rsa:2048 -sha256 -days 2 -subj "/CN=kor_nvapi throwaway test signer" \
  -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
  -keyout key.pem -out cert.pem -passout file:passphrase 2>openssl.log ||
  { cat openssl.log >&2; exit 1; }
grep -q 'ENCRYPTED' key.pem || { echo "FAIL: the test key is not encrypted" >&2; exit 1; }

if KOR_SIGN_CERT=cert.pem KOR_SIGN_KEY=key.pem cmake -DPACKAGE="$work/refused/$name.zip" \
     -P "$script" >refused.log 2>&1 </dev/null; then
  echo "FAIL: an encrypted key without KOR_SIGN_PASS_FILE was accepted" >&2
  exit 1
fi
# CMake wraps its messages; the words may fall on two lines.
tr -s ' \n' '  ' <refused.log | grep -q 'set KOR_SIGN_PASS_FILE' ||
  { cat refused.log >&2; echo "FAIL: the refusal does not name KOR_SIGN_PASS_FILE" >&2; exit 1; }

cmake -DPACKAGE="$work/unsigned/$name.zip" -P "$script" </dev/null
KOR_SIGN_CERT=cert.pem KOR_SIGN_KEY=$work/key.pem KOR_SIGN_PASS_FILE=passphrase \
  cmake -DPACKAGE="$work/signed/$name.zip" -P "$script" </dev/null
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' \
  "$work/signed/$name.zip" unpacked/signed
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' \
  "$work/unsigned/$name.zip" unpacked/unsigned
signed=$work/unpacked/signed/$name
unsigned=$work/unpacked/unsigned/$name

faults=0
fail() {
  echo "FAIL: $*" >&2
  faults=1
}
for program in kor_nvapi.dll kor_nvapi_checked.dll qora-host.exe; do
  [ -f "$unsigned/$program" ] || continue
  if osslsigncode verify -CAfile cert.pem -in "$signed/$program" >verify.log 2>&1; then
    echo "verified: $program signed by $(sed -n 's/^[[:space:]]*Subject: //p' verify.log | head -n 1)"
  else
    cat verify.log >&2
    fail "osslsigncode verify refuses the signed $program"
  fi
  bash "$check_signed" "$signed/$program" "$unsigned/$program" || fail "check-signed.sh refuses $program"
done
if osslsigncode verify -CAfile cert.pem -in "$unsigned/kor_nvapi.dll" >/dev/null 2>&1; then
  fail "osslsigncode verify accepts the unsigned DLL"
fi
(cd "$signed" && sha256sum --strict --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match the signed package"

cp "$unsigned/kor_nvapi.dll" changed.dll
printf '\001' | dd of=changed.dll bs=1 seek=1024 conv=notrunc 2>/dev/null
if bash "$check_signed" "$signed/kor_nvapi.dll" changed.dll >/dev/null 2>&1; then
  fail "check-signed.sh accepts a DLL with one byte changed"
fi

"$@" "$package_host" "$signed/kor_nvapi.dll" || fail "the signed DLL does not load"
sh "$here/check_package_example.sh" "$cc" "$signed" "$work/example" "$@" ||
  fail "the example does not run against the signed DLL"
if [ -f "$signed/qora-host.exe" ]; then
  sh "$here/check_package_demo.sh" "$signed" "$@" || fail "the signed qora-host.exe does not run its demo"
fi
exit $faults
