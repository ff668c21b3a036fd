"""Pairing identities made fresh for every run: a root CA, the host certificate and one
certificate per device, all signed by the root as a real pairing does."""
import concurrent.futures
import datetime
import os
import warnings

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID


def _key(bits):
    return rsa.generate_private_key(public_exponent=65537, key_size=bits)


def make_keys(sizes):
    """RSA keys of the given sizes, made in parallel (OpenSSL runs outside the GIL)."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, os.cpu_count() or 1)) as pool:
        return list(pool.map(_key, sizes))


def _key_pem(key):
    # Pair records carry the traditional "RSA PRIVATE KEY" form.
    return key.private_bytes(serialization.Encoding.PEM,
                             serialization.PrivateFormat.TraditionalOpenSSL,
                             serialization.NoEncryption())


def _cert(subject_cn, public_key, issuer_cn, issuer_key, ca, digest):
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (x509.CertificateBuilder()
               .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, subject_cn)]))
               .issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, issuer_cn)]))
               .public_key(public_key)
               .serial_number(x509.random_serial_number())
               .not_valid_before(now - datetime.timedelta(days=1))
               .not_valid_after(now + datetime.timedelta(days=3650))
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if ca:
        builder = builder.add_extension(
            x509.KeyUsage(digital_signature=False, content_commitment=False, key_encipherment=False,
                          data_encipherment=False, key_agreement=False, key_cert_sign=True,
                          crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
    else:
        builder = builder.add_extension(
            x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=True,
                          data_encipherment=False, key_agreement=False, key_cert_sign=False,
                          crl_sign=False, encipher_only=False, decipher_only=False), critical=True)
    return builder.sign(issuer_key, digest)


def _pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


class Identity:
    """A certificate with its key, both as PEM bytes."""

    def __init__(self, cert, key):
        self.cert_pem = _pem(cert)
        self.key_pem = _key_pem(key)
        self.cert_der = cert.public_bytes(serialization.Encoding.DER)


class HostPki:
    """The root and the host side of a pairing; devices get certificates from issue_device."""

    def __init__(self, root_key=None, host_key=None):
        self._root_key = root_key or _key(2048)
        root = _cert("Root Certification Authority", self._root_key.public_key(),
                     "Root Certification Authority", self._root_key, True, hashes.SHA256())
        self.root = Identity(root, self._root_key)
        host_key = host_key or _key(2048)
        host = _cert("Host", host_key.public_key(), "Root Certification Authority",
                     self._root_key, False, hashes.SHA256())
        self.host = Identity(host, host_key)

    def issue_device(self, legacy=False, key=None):
        """legacy: the older form some devices still carry, a 1024-bit key signed with SHA-1."""
        key = key or _key(1024 if legacy else 2048)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # SHA-1 is the point of the legacy form
            cert = _cert("Device", key.public_key(), "Root Certification Authority",
                         self._root_key, False, hashes.SHA1() if legacy else hashes.SHA256())
        return Identity(cert, key)
