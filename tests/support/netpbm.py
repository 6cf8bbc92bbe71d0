"""Binary netpbm files (P5, P6 and P7) as the test scripts read them: the header's facts and
where the samples start, and the samples as numbers."""

import struct


def netpbm_header(blob):
    """(width, height, depth, maxval, offset of the first sample) of a P5, P6 or P7 file;
    ValueError for anything else."""
    magic = blob[:2]
    if magic == b"P7":
        end = blob.index(b"ENDHDR\n") + len(b"ENDHDR\n")
        fields = {}
        for line in blob[3:end].split(b"\n"):
            line = line.strip()
            if line and not line.startswith(b"#"):
                key, _, value = line.partition(b" ")
                fields[key] = value.strip()
        return (int(fields[b"WIDTH"]), int(fields[b"HEIGHT"]), int(fields[b"DEPTH"]),
                int(fields[b"MAXVAL"]), end)
    if magic in (b"P5", b"P6"):
        tokens, pos = [], 2
        while len(tokens) < 3:
            while blob[pos:pos + 1].isspace():
                pos += 1
            if blob[pos:pos + 1] == b"#":
                pos = blob.index(b"\n", pos) + 1
                continue
            start = pos
            while pos < len(blob) and not blob[pos:pos + 1].isspace():
                pos += 1
            tokens.append(int(blob[start:pos]))
        # One whitespace byte ends the header.
        return tokens[0], tokens[1], 1 if magic == b"P5" else 3, tokens[2], pos + 1
    raise ValueError("not a binary netpbm file (starts %r)" % blob[:16])


def netpbm_samples(blob):
    """(width, height, depth, maxval, samples) of a P5, P6 or P7 file: the samples a list of
    numbers, two big-endian bytes each above maxval 255."""
    width, height, depth, maxval, offset = netpbm_header(blob)
    count = width * height * depth
    wide = maxval > 255
    body = blob[offset:offset + count * (2 if wide else 1)]
    return width, height, depth, maxval, list(struct.unpack((">%dH" if wide else "%dB") % count,
                                                            body))
