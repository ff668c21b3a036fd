"""The device's side of pair-setup's SRP-6a in plain big numbers: the 3072-bit group of RFC 5054,
g = 5, SHA-512, user "Pair-Setup". (python3-srp pads H(g) inside M1 otherwise.)"""
import hashlib

N = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AAAC42DAD33170D04507A33"
    "A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864"
    "D87602733EC86A64521F2B18177B200CBBE117577A615D6C770988C0BAD946E2"
    "08E24FA074E5AB3143DB5BFCE0FD108E4B82D120A93AD2CAFFFFFFFFFFFFFFFF", 16)
G = 5
NLEN = 384


def H(*parts):
    h = hashlib.sha512()
    for p in parts:
        h.update(p)
    return h.digest()


def raw(n):
    return n.to_bytes((n.bit_length() + 7) // 8, "big")


def pad(n):
    return n.to_bytes(NLEN, "big")


def num(b):
    return int.from_bytes(b, "big")


class Server:
    """One pair-setup from the device's side: its public value B, then the host's proof checked."""

    def __init__(self, password: bytes, salt: bytes, b: int):
        self.salt, self.b = salt, b
        self.v = pow(G, num(H(salt, H(b"Pair-Setup:" + password))), N)
        k = num(H(raw(N), pad(G)))
        self.B = (k * self.v + pow(G, b, N)) % N

    def finish(self, A: int, m1: bytes):
        """(whether M1 matched, the session key K, the device's proof M2) for the host's A and M1."""
        u = num(H(pad(A), pad(self.B)))
        K = H(raw(pow(A * pow(self.v, u, N), self.b, N)))
        hx = raw(num(H(raw(N))) ^ num(H(raw(G))))
        ok = m1 == H(hx, H(b"Pair-Setup"), self.salt, raw(A), raw(self.B), K)
        return ok, K, H(raw(A), m1, K)
