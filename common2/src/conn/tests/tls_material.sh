#!/usr/bin/env bash
# Makes the certificates the TLS tests use, in the folder given: a CA, a server
# certificate for sip.test and 127.0.0.1, a client certificate, one for another name,
# an expired one, a revoked one with its CRL, and a server certificate of an unknown CA.
set -euo pipefail
out="$1"
mkdir -p "$out"
cd "$out"
O="timeout 20 openssl"
key() { $O genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

cat > ext.cnf <<'CNF'
[srv]
basicConstraints = CA:FALSE
keyUsage = digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:sip.test, IP:127.0.0.1
[cli]
basicConstraints = CA:FALSE
keyUsage = digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth
[other]
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
subjectAltName = DNS:other.test
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
CNF

issue() {  # name subject section ca-stem
  key "$1.key"
  $O req -new -config req.cnf -key "$1.key" -subj "$2" -out "$1.csr" 2>/dev/null
  $O x509 -req -in "$1.csr" -CA "$4.pem" -CAkey "$4.key" -CAcreateserial -days 3650 \
    -extfile ext.cnf -extensions "$3" -out "$1.pem" 2>/dev/null
  cat "$1.pem" "$1.key" > "$1-full.pem"
}

cat > req.cnf <<'CNF'
[req]
distinguished_name = dn
[dn]
CNF
for ca in "ca:Test CA" "ca2:Other CA"; do
  stem="${ca%%:*}"
  key "$stem.key"
  $O req -x509 -new -config req.cnf -key "$stem.key" -subj "/CN=${ca#*:}" -days 3650 \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out "$stem.pem" 2>/dev/null
done
issue srv "/CN=sip.test" srv ca
issue cli "/CN=Test Client" cli ca
issue other "/CN=other.test" other ca
issue revoked "/CN=sip.test" srv ca
issue unknown "/CN=sip.test" srv ca2

key expired.key
faketime '2020-01-01' $O req -x509 -new -config req.cnf -key expired.key -subj "/CN=sip.test" -days 1 \
  -CA ca.pem -CAkey ca.key -addext "subjectAltName=DNS:sip.test,IP:127.0.0.1" \
  -addext "extendedKeyUsage=serverAuth" -out expired.pem 2>/dev/null
cat expired.pem expired.key > expired-full.pem

mkdir -p cadb
: > cadb/index.txt
echo 1000 > cadb/crlnumber
cat > ca.cnf <<CNF
[ca]
default_ca = test
[test]
dir = $out/cadb
database = \$dir/index.txt
crlnumber = \$dir/crlnumber
certificate = $out/ca.pem
private_key = $out/ca.key
default_md = sha256
default_crl_days = 3650
CNF
$O ca -config ca.cnf -revoke revoked.pem 2>/dev/null
$O ca -config ca.cnf -gencrl -out crl.pem 2>/dev/null
touch done
