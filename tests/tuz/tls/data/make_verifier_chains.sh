#!/bin/sh
# Writes the certificate chains of the peer verifier tests into $1, each as
# <name>.pem with its key as <name>.key: two roots, intermediates and leaves
# made with `openssl req`, `openssl ca` and `openssl x509 -req`. All keys are
# P-256. Certificates are valid for 30 days from now unless stated.
set -eu
out=$1
mkdir -p "$out"
cd "$out"

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }

# root name subject
root() {
    key "$1"
    openssl req -new -x509 -key "$1.key" -subj "$2" -days 30 -set_serial "0x$(openssl rand -hex 8)" \
        -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign' \
        -addext 'subjectKeyIdentifier=hash' -out "$1.pem" 2>/dev/null
}

# The `openssl ca` database of an issuer: its own directory and config.
cadb() { # issuer
    mkdir -p "db-$1"
    : >"db-$1/index.txt"
    openssl rand -hex 8 >"db-$1/serial"
    cat >"db-$1/ca.cnf" <<EOF
[ca]
default_ca = this
[this]
database = db-$1/index.txt
serial = db-$1/serial
new_certs_dir = db-$1
certificate = $1.pem
private_key = $1.key
default_md = sha256
default_days = 30
policy = any
unique_subject = no
copy_extensions = none
[any]
commonName = supplied
organizationName = optional
EOF
}

# signed name subject issuer extensions [extra options of openssl ca...]
# Issues through `openssl ca` with the extensions given as lines.
signed() {
    name=$1 subject=$2 issuer=$3 ext=$4
    shift 4
    [ -d "db-$issuer" ] || cadb "$issuer"
    key "$name"
    printf '[ext]\n%b\n' "$ext" >"$name.ext"
    openssl req -new -key "$name.key" -subj "$subject" -out "$name.csr" 2>/dev/null
    openssl ca -batch -notext -config "db-$issuer/ca.cnf" -extfile "$name.ext" -extensions ext \
        -in "$name.csr" -out "$name.pem" "$@" 2>/dev/null
    rm -f "$name.csr" "$name.ext"
}

# direct name subject issuer extensions [extra options of openssl x509...]
# Issues through `openssl x509 -req`.
direct() {
    name=$1 subject=$2 issuer=$3 ext=$4
    shift 4
    key "$name"
    printf '%b\n' "$ext" >"$name.ext"
    openssl req -new -key "$name.key" -subj "$subject" -out "$name.csr" 2>/dev/null
    openssl x509 -req -in "$name.csr" -CA "$issuer.pem" -CAkey "$issuer.key" -days 30 \
        -set_serial "0x$(openssl rand -hex 8)" -extfile "$name.ext" -out "$name.pem" "$@" 2>/dev/null
    rm -f "$name.csr" "$name.ext"
}

ca='basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid'
base='basicConstraints=critical,CA:FALSE\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\nkeyUsage=critical,digitalSignature'
server="$base\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:www.example.com,IP:127.0.0.1"
client="$base\nextendedKeyUsage=clientAuth\nsubjectAltName=DNS:client.example.com"

root root "/O=Verifier/CN=Root"
root other-root "/O=Verifier/CN=Other Root"
signed int "/O=Verifier/CN=Intermediate" root "$ca"

signed server "/O=Verifier/CN=server" int "$server"
signed client "/O=Verifier/CN=client" int "$client"
signed both "/O=Verifier/CN=both" int \
    "$base\nextendedKeyUsage=serverAuth,clientAuth\nsubjectAltName=DNS:both.example.com"
signed expired "/O=Verifier/CN=expired" int "$server" -startdate 20200101000000Z -enddate 20200201000000Z
signed future "/O=Verifier/CN=future" int "$server" \
    -startdate "$(date -u -d '+10 days' +%Y%m%d%H%M%SZ)" -enddate "$(date -u -d '+40 days' +%Y%m%d%H%M%SZ)"
signed sha1 "/O=Verifier/CN=sha1" int "$server" -md sha1
signed cert-sign "/O=Verifier/CN=cert sign" int \
    'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,keyCertSign\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:www.example.com'
direct bare "/O=Verifier/CN=bare" int 'basicConstraints=critical,CA:FALSE\nsubjectAltName=DNS:www.example.com'

# pathLenConstraint 0 on the CA above a second intermediate.
signed int-len0 "/O=Verifier/CN=Len0" root \
    'basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid'
direct int-below "/O=Verifier/CN=Below Len0" int-len0 "$ca"
direct len-exceeded "/O=Verifier/CN=len exceeded" int-below "$server"
direct len-ok "/O=Verifier/CN=len ok" int-len0 "$server"

# NameConstraints permitting example.com only.
direct int-nc "/O=Verifier/CN=NC" root "$ca\nnameConstraints=critical,permitted;DNS:example.com"
direct nc-ok "/O=Verifier/CN=nc ok" int-nc "$base\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:www.example.com"
direct nc-bad "/O=Verifier/CN=nc bad" int-nc "$base\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:www.example.org"
rm -rf db-*
