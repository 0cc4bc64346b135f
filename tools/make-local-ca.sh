#!/usr/bin/env bash
# Makes a certificate authority that exists for one run only, and a server
# certificate it signs for 127.0.0.1, ::1 and localhost, in DIR:
#   DIR/ca.pem, DIR/ca.key          the authority (pass ca.pem to --ca-file)
#   DIR/server.pem, DIR/server.key  the server's certificate and key
# Both are valid for a day. openssl's chatter is shown only when a step fails.
#
# Usage: tools/make-local-ca.sh DIR NAME   (NAME goes into the CA's subject)
set -euo pipefail

if [[ $# -ne 2 ]]; then
  echo "usage: $0 DIR NAME" >&2
  exit 2
fi
dir=$1
name=$2
# The keys are private: the folder is made for them, readable by this user only.
mkdir -p -m 700 "$dir"

quietly() {
  openssl "$@" >"$dir/openssl.log" 2>&1 ||
    { cat "$dir/openssl.log" >&2; echo "make-local-ca: openssl $1 failed" >&2; exit 1; }
}

quietly req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -days 1 -subj "/CN=$name" -keyout "$dir/ca.key" -out "$dir/ca.pem" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign"
quietly req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -subj "/CN=127.0.0.1" -keyout "$dir/server.key" -out "$dir/server.csr"
cat >"$dir/server.ext" <<'EXTENSIONS'
subjectAltName = IP:127.0.0.1, IP:::1, DNS:localhost
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EXTENSIONS
quietly x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" \
  -CAkey "$dir/ca.key" -CAcreateserial -CAserial "$dir/ca.srl" -days 1 \
  -extfile "$dir/server.ext" -out "$dir/server.pem"
rm -f "$dir/server.csr" "$dir/server.ext" "$dir/ca.srl" "$dir/openssl.log"
