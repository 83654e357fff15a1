#!/usr/bin/env bash
# Regenerates the test CA and the server certificates signed by it. The files
# are checked in so that tests are deterministic; they protect nothing. Valid
# from 2020 to 2120, so a machine's clock does not matter.
#   ca.pem / ca.key                  the test CA
#   server.pem / server.key          for localhost and 127.0.0.1
#   wrong-host.pem / wrong-host.key  for wrong-host.invalid only (host-name mismatch)
#   common-name.pem / common-name.key   common name localhost, but alternative names of another host only
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
start=20200101000000Z
end=21200101000000Z

cat >"$work/ca.cnf" <<CNF
[ca]
default_ca = test_ca
[test_ca]
database = $work/index.txt
new_certs_dir = $work
serial = $work/serial
default_md = sha256
policy = any
copy_extensions = none
unique_subject = no
[any]
commonName = supplied
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = \${ENV::SAN}
CNF
: >"$work/index.txt"
echo 1000 >"$work/serial"

export SAN=DNS:unused
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out "$work/ca.csr" \
  -subj "/CN=Tarnwick Test CA"
openssl ca -batch -notext -config "$work/ca.cnf" -selfsign -keyfile ca.key -in "$work/ca.csr" -out ca.pem \
  -startdate "$start" -enddate "$end" -extensions ca_ext

issue() {  # name common-name subject-alt-names
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" -out "$work/$1.csr" \
    -subj "/CN=$2"
  SAN=$3 openssl ca -batch -notext -config "$work/ca.cnf" -cert ca.pem -keyfile ca.key -in "$work/$1.csr" \
    -out "$1.pem" -startdate "$start" -enddate "$end" -extensions server_ext
}
issue server localhost "DNS:localhost,IP:127.0.0.1"
issue wrong-host wrong-host.invalid "DNS:wrong-host.invalid"
issue common-name localhost "DNS:other-host.invalid,IP:192.0.2.1"
