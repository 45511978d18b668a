#!/bin/sh
# Makes, in the current folder, a CA and a server certificate for 127.0.0.1 and
# localhost signed by it, with the key in the same PEM file (srv-full.pem).
set -eu
O="timeout 20 openssl"
printf '[req]\ndistinguished_name = dn\n[dn]\n' > req.cnf
printf 'basicConstraints = CA:FALSE\nextendedKeyUsage = serverAuth\nsubjectAltName = IP:127.0.0.1, DNS:localhost\n' > srv.ext
$O req -x509 -new -newkey rsa:2048 -nodes -config req.cnf -keyout ca.key -subj "/CN=http-test-ca" -days 3650 \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" -out ca.pem
$O req -new -newkey rsa:2048 -nodes -config req.cnf -keyout srv.key -subj "/CN=localhost" -out srv.csr
$O x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 -extfile srv.ext -out srv.pem
cat srv.pem srv.key > srv-full.pem
$O x509 -in srv.pem -noout -fingerprint -sha1 | sed -e 's/.*=//' -e 's/://g' > srv.sha1
touch done
