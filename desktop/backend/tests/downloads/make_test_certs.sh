#!/usr/bin/env bash
# Certificates for the loopback HTTPS servers of the download tests, made at
# test time: a test authority ("ca.pem"), a certificate it signed for
# 127.0.0.1 ("server"), one it signed for another host name ("other"), and a
# certificate for 127.0.0.1 from an authority nobody trusts ("rogue").
# Usage: make_test_certs.sh OUTDIR
set -euo pipefail
out="$1"
mkdir -p "$out"
cd "$out"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null; }
authority() {  # name, common name
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -out "$1.pem" -days 2 -subj "/CN=$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}
leaf() {  # name, authority, subjectAltName
  key "$1.key"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$1" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -out "$1.pem" -days 2 \
    -extfile "$1.ext" 2>/dev/null
}
authority ca "Nembrosa Test Authority"
authority rogue-ca "Untrusted Test Authority"
leaf server ca IP:127.0.0.1
leaf other ca DNS:other.example
leaf rogue rogue-ca IP:127.0.0.1
