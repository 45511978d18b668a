#!/bin/sh
# Makes, in the current folder, a CA, a server certificate for 127.0.0.1 signed by it,
# and a server certificate of another CA.
set -eu
O="timeout 20 openssl"
printf '[req]\ndistinguished_name = dn\n[dn]\n' > req.cnf
printf 'basicConstraints = CA:FALSE\nextendedKeyUsage = serverAuth\nsubjectAltName = IP:127.0.0.1, DNS:localhost\n' > srv.ext
for ca in ca other-ca; do
  $O req -x509 -new -newkey rsa:2048 -nodes -config req.cnf -keyout "$ca.key" -subj "/CN=$ca" -days 3650 \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" -out "$ca.pem"
done
for pair in srv:ca stranger:other-ca; do
  name="${pair%%:*}"; ca="${pair#*:}"
  $O req -new -newkey rsa:2048 -nodes -config req.cnf -keyout "$name.key" -subj "/CN=127.0.0.1" -out "$name.csr"
  $O x509 -req -in "$name.csr" -CA "$ca.pem" -CAkey "$ca.key" -CAcreateserial -days 3650 -extfile srv.ext \
    -out "$name.pem"
done
touch done
