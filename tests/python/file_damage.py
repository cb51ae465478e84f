"""Damaged copies of a file's bytes, shared by the tests that check saved files are refused."""

# How a file is damaged: emptied, cut short at a share of its length, or one byte flipped there.
DAMAGE = ["empty", "truncated 0.5", "truncated 0.99", "flipped 0.01", "flipped 0.3", "flipped 0.6", "flipped 0.9",
          "flipped 0.999"]


def damaged(data: bytes, how: str) -> bytes:
    """`data` damaged as `how` (one of DAMAGE) says."""
    if how == "empty":
        return b""
    if how.startswith("truncated"):
        return data[: int(len(data) * float(how.split()[1]))]
    position = int(len(data) * float(how.split()[1]))
    return data[:position] + bytes([data[position] ^ 0x5A]) + data[position + 1:]
