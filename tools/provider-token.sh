#!/usr/bin/env bash
# Makes a push provider's signing key and the tokens it signs, with the
# openssl command line only, for trying the phone's push-service endpoint.
#
#   provider-token.sh key FILE                  a fresh P-256 key, PKCS#8 PEM (as a .p8 is)
#   provider-token.sh public KEY                the key's public half, PEM, on standard output
#   provider-token.sh token KEY KEY_ID TEAM_ID [IAT]
#                                               an ES256 provider token, issued at IAT
#                                               (seconds since the epoch; default now)
#
# A request then carries the token as "authorization: bearer <token>", e.g.
#   curl --http2 --cacert ca.pem -H "authorization: bearer $(provider-token.sh token ...)" \
#     -H "apns-topic: BUNDLE_ID" -H "apns-push-type: alert" -d @payload.json \
#     https://127.0.0.1:PORT/3/device/DEVICE_TOKEN
# The token is a credential: it is printed, never logged or written anywhere.
set -euo pipefail

usage() {
  sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

base64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }

case "${1:-}" in
  key)
    [[ $# -eq 2 ]] || usage
    (umask 077 && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$2")
    ;;
  public)
    [[ $# -eq 2 ]] || usage
    openssl pkey -in "$2" -pubout
    ;;
  token)
    [[ $# -eq 4 || $# -eq 5 ]] || usage
    key=$2 kid=$3 team=$4 iat=${5:-$(date +%s)}
    [[ "$iat" =~ ^[0-9]+$ ]] || { echo "provider-token: IAT must be a number" >&2; exit 2; }
    [[ "$kid$team" =~ ^[A-Za-z0-9._-]+$ ]] || {
      echo "provider-token: KEY_ID and TEAM_ID take letters, digits, '.', '_' and '-'" >&2
      exit 2
    }
    input="$(printf '{"alg":"ES256","kid":"%s"}' "$kid" | base64url).$(
      printf '{"iss":"%s","iat":%s}' "$team" "$iat" | base64url)"
    # openssl signs in DER (a SEQUENCE of r and s); a JWT carries r || s,
    # each as 32 bytes.
    signature=""
    while read -r integer; do
      integer=${integer#00}
      while [[ ${#integer} -gt 64 && ${integer:0:2} == 00 ]]; do integer=${integer:2}; done
      while [[ ${#integer} -lt 64 ]]; do integer="00$integer"; done
      signature+=$integer
    done < <(printf '%s' "$input" | openssl dgst -sha256 -sign "$key" -binary |
               openssl asn1parse -inform DER | sed -n 's/.*INTEGER *://p')
    [[ ${#signature} -eq 128 ]] || { echo "provider-token: cannot sign with $key" >&2; exit 1; }
    printf '%s.%s\n' "$input" "$(printf "$(sed 's/../\\x&/g' <<<"$signature")" | base64url)"
    ;;
  *)
    usage
    ;;
esac
