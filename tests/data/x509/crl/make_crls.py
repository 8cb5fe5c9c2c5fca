#!/usr/bin/env python3
"""Writes the CRL peer test's fixtures into the directory given (nothing
generated is committed). `openssl ca` issues a P-256 CA's certificates,
revokes two (-crl_reason, -crl_compromise) and writes complete CRLs with
`-gencrl` (CRL numbers, AuthorityKeyIdentifier, an issuingDistributionPoint
through a crl_extensions section). What openssl cannot write is signed with
the same CA key through python3-cryptography: a delta CRL with a
removeFromCRL entry, an indirect CRL naming a second CA's certificate with
CertificateIssuer, and two CRLs partitioned by reasons."""
import datetime
import os
import subprocess
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.x509.oid import NameOID

CONFIG = """
[ca]
default_ca = ca1
[ca1]
dir = .
database = index.txt
new_certs_dir = .
certificate = ca.pem
private_key = ca.key
serial = serial
crlnumber = crlnumber
default_md = sha256
default_days = 30
default_crl_days = 30
policy = any
unique_subject = no
crl_extensions = crl_ext
[any]
commonName = supplied
[crl_ext]
authorityKeyIdentifier = keyid:always
[crl_idp]
authorityKeyIdentifier = keyid:always
issuingDistributionPoint = critical, @idp
[idp]
fullname = URI:http://ca.example/crl.der
onlyuser = TRUE
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[leaf]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
crlDistributionPoints = URI:http://ca.example/crl.der
freshestCRL = URI:http://ca.example/delta.der
[leaf_partitioned]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
crlDistributionPoints = dp_compromise, dp_other
[dp_compromise]
fullname = URI:http://ca.example/compromise.der
reasons = keyCompromise, CACompromise
[dp_other]
fullname = URI:http://ca.example/other.der
reasons = affiliationChanged, superseded, cessationOfOperation, certificateHold, privilegeWithdrawn, AACompromise
[leaf_indirect]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
crlDistributionPoints = dp_indirect
[dp_indirect]
CRLissuer = dirName:ca1_name
[ca1_name]
CN = CRL Peer CA
"""


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def key(name):
    run("openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", name + ".key")


def ca(name, subject):
    key(name)
    run("openssl", "req", "-new", "-x509", "-key", name + ".key", "-subj", subject, "-days", "30", "-sha256",
        "-config", "openssl.cnf", "-extensions", "ca_ext", "-out", name + ".pem")


def leaf(name, section, issuer="ca"):
    key(name)
    run("openssl", "req", "-new", "-key", name + ".key", "-subj", "/CN=" + name, "-config", "openssl.cnf",
        "-out", name + ".csr")
    if issuer == "ca":
        run("openssl", "ca", "-batch", "-config", "openssl.cnf", "-extensions", section, "-in", name + ".csr",
            "-out", name + ".pem", "-notext")
    else:
        run("openssl", "x509", "-req", "-in", name + ".csr", "-CA", issuer + ".pem", "-CAkey", issuer + ".key",
            "-days", "30", "-set_serial", "0x0E", "-extfile", "openssl.cnf", "-extensions", section,
            "-out", name + ".pem")


def load(name):
    with open(name + ".pem", "rb") as f:
        cert = x509.load_pem_x509_certificate(f.read())
    with open(name + ".key", "rb") as f:
        return cert, serialization.load_pem_private_key(f.read(), None)


def crl(path, issuer, signer, number, extensions, entries):
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    b = (x509.CertificateRevocationListBuilder().issuer_name(issuer.subject)
         .last_update(now - datetime.timedelta(hours=1)).next_update(now + datetime.timedelta(days=7)))
    b = b.add_extension(x509.CRLNumber(number), False)
    b = b.add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer.public_key()), False)
    for ext, critical in extensions:
        b = b.add_extension(ext, critical)
    for serial, reason, certificate_issuer in entries:
        e = x509.RevokedCertificateBuilder().serial_number(serial).revocation_date(now - datetime.timedelta(hours=2))
        e = e.add_extension(x509.CRLReason(reason), False)
        if certificate_issuer is not None:
            e = e.add_extension(x509.CertificateIssuer([x509.DirectoryName(certificate_issuer)]), True)
        b = b.add_revoked_certificate(e.build())
    with open(path, "wb") as f:
        f.write(b.sign(signer, hashes.SHA256()).public_bytes(serialization.Encoding.PEM))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    os.chdir(out)
    with open("openssl.cnf", "w") as f:
        f.write(CONFIG)
    open("index.txt", "w").close()
    with open("serial", "w") as f:
        f.write("10\n")
    with open("crlnumber", "w") as f:
        f.write("01\n")
    ca("ca", "/CN=CRL Peer CA")
    ca("ca2", "/CN=CRL Peer CA2")
    for name in ("good", "revoked", "compromised", "later"):
        leaf(name, "leaf")
    for name in ("part_good", "part_revoked"):
        leaf(name, "leaf_partitioned")
    leaf("delegated", "leaf_indirect", issuer="ca2")
    run("openssl", "ca", "-batch", "-config", "openssl.cnf", "-revoke", "revoked.pem", "-crl_reason", "keyCompromise")
    run("openssl", "ca", "-batch", "-config", "openssl.cnf", "-revoke", "compromised.pem", "-crl_compromise",
        "20240101120000Z")
    run("openssl", "ca", "-batch", "-config", "openssl.cnf", "-gencrl", "-out", "crl.pem")
    run("openssl", "ca", "-batch", "-config", "openssl.cnf", "-gencrl", "-crlexts", "crl_idp", "-out", "crl_idp.pem")

    cacert, cakey = load("ca")
    ca2cert, _ = load("ca2")
    serial = lambda name: load(name)[0].serial_number
    R = x509.ReasonFlags
    # Delta over CRL number 1: "revoked" leaves the list, "later" joins it.
    crl("delta.pem", cacert, cakey, 3, [(x509.DeltaCRLIndicator(1), True)],
        [(serial("revoked"), R.remove_from_crl, None), (serial("later"), R.superseded, None)])
    # Indirect: the first entry is ours, the second names ca2's certificate.
    idp = x509.IssuingDistributionPoint(None, None, False, False, None, True, False)
    crl("indirect.pem", cacert, cakey, 4, [(idp, True)],
        [(serial("later"), R.key_compromise, None), (serial("delegated"), R.key_compromise, ca2cert.subject)])
    # Partitions by reasons, each named by the certificates' distribution points.
    compromise = frozenset([R.key_compromise, R.ca_compromise])
    other = frozenset([R.affiliation_changed, R.superseded, R.cessation_of_operation, R.certificate_hold,
                       R.privilege_withdrawn, R.aa_compromise])
    for path, uri, reasons, number, entries in (
            ("part_compromise.pem", "http://ca.example/compromise.der", compromise, 5, []),
            ("part_other.pem", "http://ca.example/other.der", other, 6,
             [(serial("part_revoked"), R.superseded, None)])):
        point = x509.IssuingDistributionPoint([x509.UniformResourceIdentifier(uri)], None, False, False, reasons,
                                              False, False)
        crl(path, cacert, cakey, number, [(point, True)], entries)


if __name__ == "__main__":
    main()
