#!/bin/sh
# make-pki.sh DIR: the stand-in cloud's certificates, all EC P-256.
#   ca1, ca2      self-signed CAs
#   leaf1         by ca1, for localhost, 127.0.0.1 and ::1
#   leaf2         by ca2, for the same names
#   leaf3         by ca1, for a name that never resolves (leaf3.name holds it)
#   selfsigned    a self-signed leaf for localhost
# Keys are written with mode 0600. The files appear together: they are made in
# a temporary folder beside DIR and moved in place at the end.
set -eu

dir=${1:?usage: make-pki.sh DIR}
leaf3_name=leaf3.sarnel-standin.invalid
umask 077
mkdir -p "$(dirname "$dir")"
work=$(mktemp -d "${dir%/}.tmp.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

key() {
    openssl ecparam -name prime256v1 -genkey -noout -out "$1.key" 2>/dev/null
    chmod 600 "$1.key"
}

serial() { echo "0x$(openssl rand -hex 12)"; }

ca() {
    key "$1"
    openssl req -x509 -new -key "$1.key" -sha256 -days 3650 -set_serial "$(serial)" \
        -subj "/CN=sarnel stand-in $1" \
        -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign" \
        -out "$1.crt" 2>/dev/null
}

# leaf NAME ISSUER CN SAN
leaf() {
    key "$1"
    openssl req -new -key "$1.key" -subj "/CN=$3" -out "$1.csr" 2>/dev/null
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n' \
        "$4" > "$1.ext"
    openssl x509 -req -in "$1.csr" -CA "$2.crt" -CAkey "$2.key" -set_serial "$(serial)" -days 3650 -sha256 \
        -extfile "$1.ext" -out "$1.crt" 2>/dev/null
    rm -f "$1.csr" "$1.ext"
}

local_names="DNS:localhost,IP:127.0.0.1,IP:::1"
ca ca1
ca ca2
leaf leaf1 ca1 localhost "$local_names"
leaf leaf2 ca2 localhost "$local_names"
leaf leaf3 ca1 "$leaf3_name" "DNS:$leaf3_name"
key selfsigned
openssl req -x509 -new -key selfsigned.key -sha256 -days 3650 -set_serial "$(serial)" -subj "/CN=localhost" \
    -addext "subjectAltName=$local_names" -addext "basicConstraints=critical,CA:FALSE" \
    -out selfsigned.crt 2>/dev/null
echo "$leaf3_name" > leaf3.name
chmod 644 ./*.crt leaf3.name

mkdir -p "$dir"
for f in ca1 ca2 leaf1 leaf2 leaf3 selfsigned; do
    mv -f "$f.key" "$dir/$f.key"
done
mv -f leaf3.name "$dir/leaf3.name"
# The certificates last: their presence tells the build that the set is whole.
for f in ca2 leaf1 leaf2 leaf3 selfsigned ca1; do
    mv -f "$f.crt" "$dir/$f.crt"
done
