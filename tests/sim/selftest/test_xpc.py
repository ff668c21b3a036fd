"""The simulator's XPC codec against the byte forms the wire format fixes."""
import struct
import unittest
import uuid

from simcore import xpc


class XpcCodec(unittest.TestCase):
    def test_fixed_forms(self):
        self.assertEqual(xpc.encode_object(True), bytes.fromhex("0020000001000000"))
        self.assertEqual(xpc.encode_object(1), bytes.fromhex("00300000" "0100000000000000"))
        self.assertEqual(xpc.encode_object("abc"), struct.pack("<II", 0x9000, 4) + b"abc\0")
        self.assertEqual(len(xpc.encode_object("abcd")), 8 + 8)
        self.assertEqual(xpc.encode_object(""), struct.pack("<II", 0x9000, 1) + b"\0\0\0\0")
        self.assertEqual(xpc.encode_object(b"12345"), struct.pack("<II", 0x8000, 5) + b"12345\0\0\0")
        self.assertEqual(xpc.encode_object([1, 2])[:12], struct.pack("<III", 0xE000, 24, 2))
        self.assertEqual(xpc.encode_object({"a": 1})[:8], struct.pack("<II", 0xF000, 20))
        self.assertEqual(len(xpc.encode_message(1, None)), 24)
        empty = xpc.encode_message(1, {})
        self.assertEqual(len(empty), 44)
        self.assertEqual(struct.unpack("<Q", empty[8:16])[0], 20)

    def test_round_trip_keeps_kinds(self):
        body = {"i": -3, "u": xpc.UInt64(7), "f": 1.5, "b": False, "n": None, "d": b"\x00\x01",
                "s": "text", "id": uuid.UUID(int=5), "list": [1, "x"], "dict": {"k": {}}, "t": xpc.Date(10)}
        data = xpc.encode_message(0x101, body, 1)
        pos = [0]

        def read_exact(n):
            out = data[pos[0]:pos[0] + n]
            pos[0] += n
            return out
        flags, got, msg_id = xpc.Reader(read_exact).message()
        self.assertEqual((flags, msg_id), (0x101, 1))
        self.assertEqual(got, body)
        self.assertIsInstance(got["u"], xpc.UInt64)
        self.assertIsInstance(got["t"], xpc.Date)


if __name__ == "__main__":
    unittest.main()
