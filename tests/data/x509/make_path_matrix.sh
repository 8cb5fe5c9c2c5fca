#!/bin/sh
# Writes the certificate matrix of the path validation peer test into $1:
# every certificate as <name>.pem (PEM) with its key as <name>.key, issued with
# `openssl req` and `openssl x509 -req -extfile`. Keys: P-256, P-384, P-521,
# RSA-2048 (PKCS#1 and PSS signatures), restricted RSA-PSS, Ed25519.
# Certificates are valid for 30 days from now unless stated; the test
# compares each chain's decision with `openssl verify -x509_strict`.
set -eu
out=$1
mkdir -p "$out"
cd "$out"

key() { # name type
    case $2 in
    p256) openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" ;;
    p384) openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out "$1.key" ;;
    p521) openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-521 -out "$1.key" ;;
    rsa) openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" ;;
    rsapss) openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_pss_keygen_md:sha256 \
                -pkeyopt rsa_pss_keygen_mgf1_md:sha256 -pkeyopt rsa_pss_keygen_saltlen:32 -out "$1.key" ;;
    ed25519) openssl genpkey -algorithm ED25519 -out "$1.key" ;;
    esac 2>/dev/null
}

# cert name keytype subject issuer extensions [extra options for openssl x509...]
# issuer "self" makes a self-signed certificate; otherwise the issuer's .pem/.key sign.
cert() {
    name=$1 type=$2 subject=$3 issuer=$4 ext=$5
    shift 5
    [ -f "$name.key" ] || key "$name" "$type"
    printf '%b\n' "$ext" >"$name.ext"
    openssl req -new -key "$name.key" -subj "$subject" -out "$name.csr" 2>/dev/null
    if [ "$issuer" = self ]; then
        openssl x509 -req -in "$name.csr" -signkey "$name.key" -days 30 -set_serial "0x$(openssl rand -hex 8)" \
            -extfile "$name.ext" -out "$name.pem" "$@" 2>/dev/null
    else
        openssl x509 -req -in "$name.csr" -CA "$issuer.pem" -CAkey "$issuer.key" -days 30 \
            -set_serial "0x$(openssl rand -hex 8)" -extfile "$name.ext" -out "$name.pem" "$@" 2>/dev/null
    fi
    rm -f "$name.csr" "$name.ext"
}

ca='basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid'
root='basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash'
leafbase='basicConstraints=critical,CA:FALSE\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid'
leaf="$leafbase\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:www.example.com,IP:192.0.2.1"

# P-256 chain and its variants.
cert root-p256 p256 "/O=Matrix/CN=Root P-256" self "$root"
cert int-p256 p256 "/O=Matrix/CN=Int P-256" root-p256 "$ca"
cert leaf-p256 p256 "/O=Matrix/CN=cn.example.com" int-p256 "$leaf"
cert leaf-wild p256 "/O=Matrix/CN=wild" int-p256 \
    "$leafbase\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:*.example.com"
cert leaf-nosan p256 "/O=Matrix/CN=www.example.com" int-p256 \
    "$leafbase\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth"
cert leaf-expired p256 "/O=Matrix/CN=expired" int-p256 "$leaf" -days 0
cert leaf-sha1 p256 "/O=Matrix/CN=sha1" int-p256 "$leaf" -sha1
cert leaf-ku-certsign p256 "/O=Matrix/CN=ku" int-p256 \
    "$leafbase\nkeyUsage=critical,keyCertSign\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:www.example.com"
cert leaf-noku p256 "/O=Matrix/CN=noku" int-p256 \
    "$leafbase\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:www.example.com"
cert leaf-eku-client p256 "/O=Matrix/CN=client" int-p256 \
    "$leafbase\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\nsubjectAltName=DNS:www.example.com"
cert leaf-noeku p256 "/O=Matrix/CN=noeku" int-p256 \
    "$leafbase\nkeyUsage=critical,digitalSignature\nsubjectAltName=DNS:www.example.com"
cert leaf-unknown-critical p256 "/O=Matrix/CN=unknown" int-p256 "$leaf\n1.2.3.4=critical,DER:05:00"
cert leaf-unknown p256 "/O=Matrix/CN=unknown noncritical" int-p256 "$leaf\n1.2.3.4=DER:05:00"
cert leaf-nc p256 "/O=Matrix/CN=nc" int-p256 "$leaf\nnameConstraints=critical,permitted;DNS:example.com"

# Intermediates breaking CA rules, each with a leaf under it.
cert int-bc-noncritical p256 "/O=Matrix/CN=BC not critical" root-p256 \
    'basicConstraints=CA:TRUE\nkeyUsage=critical,keyCertSign\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid'
cert leaf-bc-noncritical p256 "/O=Matrix/CN=under bc" int-bc-noncritical "$leaf"
cert int-ku-nosign p256 "/O=Matrix/CN=KU no certSign" root-p256 \
    'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,digitalSignature\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid'
cert leaf-ku-nosign p256 "/O=Matrix/CN=under ku" int-ku-nosign "$leaf"
cert int-eku-client p256 "/O=Matrix/CN=EKU client" root-p256 "$ca\nextendedKeyUsage=clientAuth"
cert leaf-eku-int p256 "/O=Matrix/CN=under eku" int-eku-client "$leaf"
cert int-notca p256 "/O=Matrix/CN=Not CA" root-p256 \
    'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,keyCertSign\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid'
cert leaf-notca p256 "/O=Matrix/CN=under not ca" int-notca "$leaf"

# pathLenConstraint: 0 directly above the target, exceeded by one more CA,
# and not exceeded by a self-issued CA (same name, new key).
cert int-len0 p256 "/O=Matrix/CN=Len0" root-p256 \
    'basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid'
cert leaf-len0 p256 "/O=Matrix/CN=len0" int-len0 "$leaf"
cert int-below-len0 p256 "/O=Matrix/CN=Below Len0" int-len0 "$ca"
cert leaf-len-exceeded p256 "/O=Matrix/CN=exceeded" int-below-len0 "$leaf"
cert int-len0-self p256 "/O=Matrix/CN=Len0" int-len0 "$ca"
cert leaf-len-self p256 "/O=Matrix/CN=self issued" int-len0-self "$leaf"

# NameConstraints on an intermediate: DNS, email, URI, IP and directoryName.
cert int-nc p256 "/O=Matrix/CN=NC" root-p256 "$ca\nnameConstraints=critical,permitted;DNS:example.com,permitted;email:.example.com,permitted;URI:.example.com,permitted;IP:192.0.2.0/255.255.255.0,permitted;dirName:nc_dir,excluded;DNS:bad.example.com\n[nc_dir]\nO=Matrix"
ncleaf() { # name subject san
    cert "$1" p256 "$2" int-nc \
        "$leafbase\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=$3"
}
ncleaf leaf-nc-ok "/O=Matrix/CN=ok" "DNS:www.example.com,email:a@mail.example.com,URI:https://a.example.com/x,IP:192.0.2.7"
ncleaf leaf-nc-dns "/O=Matrix/CN=dns" "DNS:www.example.org"
ncleaf leaf-nc-excluded "/O=Matrix/CN=excluded" "DNS:x.bad.example.com"
ncleaf leaf-nc-email "/O=Matrix/CN=email" "email:a@example.org"
ncleaf leaf-nc-uri "/O=Matrix/CN=uri" "URI:https://example.org/"
ncleaf leaf-nc-ip "/O=Matrix/CN=ip" "IP:198.51.100.1"
ncleaf leaf-nc-dir "/O=Other/CN=dir" "DNS:www.example.com"

# Other algorithms.
cert root-p384 p384 "/O=Matrix/CN=Root P-384" self "$root"
cert leaf-p384 p384 "/O=Matrix/CN=p384" root-p384 "$leaf" -sha384
cert root-rsa rsa "/O=Matrix/CN=Root RSA" self "$root"
cert int-rsa rsa "/O=Matrix/CN=Int RSA" root-rsa "$ca"
cert leaf-rsa rsa "/O=Matrix/CN=rsa" int-rsa \
    "$leafbase\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:www.example.com"
cert int-rsa-pss rsa "/O=Matrix/CN=Int RSA PSS" root-rsa "$ca" -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32
cert leaf-rsa-pss p256 "/O=Matrix/CN=pss" int-rsa-pss "$leaf" -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:20 -sha384
cert int-pss-key rsapss "/O=Matrix/CN=Int PSS key" root-rsa "$ca"
cert leaf-pss-key p256 "/O=Matrix/CN=pss key" int-pss-key "$leaf" -sigopt rsa_pss_saltlen:32
cert leaf-pss-key-salt48 p256 "/O=Matrix/CN=pss key salt 48" int-pss-key "$leaf" -sigopt rsa_pss_saltlen:48
cert root-ed25519 ed25519 "/O=Matrix/CN=Root Ed25519" self "$root"
cert leaf-ed25519 ed25519 "/O=Matrix/CN=ed25519" root-ed25519 "$leaf"
cert root-p521 p521 "/O=Matrix/CN=Root P-521" self "$root"
cert leaf-p521 p256 "/O=Matrix/CN=under p521" root-p521 "$leaf" -sha512

# Fixtures of the unit tests (not compared with openssl).
cert leaf-p256-sha512 p256 "/O=Matrix/CN=sha512" int-p256 "$leaf" -sha512
cert leaf-ipv6 p256 "/O=Matrix/CN=a.b.c" int-p256 \
    "$leafbase\nkeyUsage=critical,digitalSignature\nsubjectAltName=IP:::1,DNS:a.b.c"
cert leaf-email p256 "/O=Matrix/CN=mail/emailAddress=a@x.y" int-p256 "$leafbase\nkeyUsage=critical,digitalSignature"
cert leaf-eku-any p256 "/O=Matrix/CN=any" int-p256 \
    "$leafbase\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=anyExtendedKeyUsage"
cert int-nc-noncritical p256 "/O=Matrix/CN=NC not critical" root-p256 "$ca\nnameConstraints=permitted;DNS:example.com"

# Self-signed targets trusted as their own anchor: a server certificate, an
# expired one and one for clients only.
selfleaf="basicConstraints=critical,CA:FALSE\nsubjectKeyIdentifier=hash\nkeyUsage=critical,digitalSignature"
cert self-leaf p256 "/O=Matrix/CN=self" self "$selfleaf\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:www.example.com"
cert self-expired p256 "/O=Matrix/CN=self expired" self "$selfleaf\nextendedKeyUsage=serverAuth" -days 0
cert self-client p256 "/O=Matrix/CN=self client" self "$selfleaf\nextendedKeyUsage=clientAuth"

# Candidate pools of path building: a cross-signed intermediate (int-p256's
# name and key under root-rsa), one with int-p256's name and another key, a
# target whose AuthorityKeyIdentifier names issuer and serial, and two CAs
# that issue each other.
cp int-p256.key int-p256-cross.key
cert int-p256-cross p256 "/O=Matrix/CN=Int P-256" root-rsa "$ca"
cert int-p256-rekey p256 "/O=Matrix/CN=Int P-256" root-p256 "$ca"
cert leaf-aki-issuer p256 "/O=Matrix/CN=aki issuer" int-p256 \
    "basicConstraints=critical,CA:FALSE\nauthorityKeyIdentifier=keyid:always,issuer:always\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth"
cert loop-a p256 "/O=Matrix/CN=Loop A" self "$root"
cert loop-b p256 "/O=Matrix/CN=Loop B" loop-a "$ca"
cp loop-a.key loop-a2.key
cert loop-a2 p256 "/O=Matrix/CN=Loop A" loop-b "$ca"
cert leaf-loop p256 "/O=Matrix/CN=under loop" loop-a "$leaf"

# A hostile pool: levels H1 .. H6 of two CAs each, every one sharing one key
# and issued under the next level's name, so any candidate of a level issues
# any of the level below.
key hostile p256
for i in 1 2 3 4 5 6 7; do
    cp hostile.key "hca-$i.key"
    cert "hca-$i" p256 "/O=Hostile/CN=H$i" self "$root"
done
for i in 1 2 3 4 5 6; do
    for j in 1 2; do
        cp hostile.key "hostile-$i-$j.key"
        cert "hostile-$i-$j" p256 "/O=Hostile/CN=H$i" "hca-$((i + 1))" "$ca"
    done
done
cert leaf-hostile p256 "/O=Hostile/CN=target" hca-1 "$leaf"
