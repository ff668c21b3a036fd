#!/usr/bin/python3
"""Makes fresh certificates for one test run, shaped like a pairing record:
a root, a host certificate signed by it, and a device certificate signed by it with a 1024-bit
key and a SHA-1 signature; plus an impostor device with the same shape and its own root.
Usage: make_certs.py <dir>"""
import datetime
import warnings
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID


def key(bits):
    return rsa.generate_private_key(public_exponent=65537, key_size=bits)


def cert(subject_key, issuer_key, cn, issuer_cn, algo, ca):
    now = datetime.datetime.now(datetime.timezone.utc)
    b = (x509.CertificateBuilder()
         .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)]))
         .issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, issuer_cn)]))
         .public_key(subject_key.public_key())
         .serial_number(x509.random_serial_number())
         .not_valid_before(now - datetime.timedelta(days=1))
         .not_valid_after(now + datetime.timedelta(days=30))
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    return b.sign(issuer_key, algo)


def write(d, name, c, k):
    with open(os.path.join(d, name + ".pem"), "wb") as f:
        f.write(c.public_bytes(serialization.Encoding.PEM))
    with open(os.path.join(d, name + ".key"), "wb") as f:
        f.write(k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                                serialization.NoEncryption()))


def main():
    warnings.filterwarnings("ignore")
    d = sys.argv[1]
    os.makedirs(d, exist_ok=True)
    root_k = key(2048)
    root = cert(root_k, root_k, "Root", "Root", hashes.SHA256(), True)
    host_k = key(2048)
    host = cert(host_k, root_k, "Host", "Root", hashes.SHA256(), False)
    dev_k = key(1024)
    dev = cert(dev_k, root_k, "Device", "Root", hashes.SHA1(), False)
    other_root_k = key(2048)
    other_k = key(1024)
    other = cert(other_k, other_root_k, "Device", "Root", hashes.SHA1(), False)
    write(d, "root", root, root_k)
    write(d, "host", host, host_k)
    write(d, "device", dev, dev_k)
    write(d, "other", other, other_k)


if __name__ == "__main__":
    main()
