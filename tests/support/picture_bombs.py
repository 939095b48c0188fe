"""Pictures and videos small on disk that a loader would spread over a great deal of memory
or time, made in seconds: the decompression bombs the picture decoder must refuse from their
headers, files that lie about their size or hold their work in repeats, and ordinary
photographs of the same formats that it must still read."""

import struct
import subprocess
import tempfile
import zlib
from pathlib import Path


def _box(kind, payload):
    return struct.pack(">I", 8 + len(payload)) + kind + payload


def _full_box(kind, version, flags, payload):
    return _box(kind, struct.pack(">I", (version << 24) | flags) + payload)


def _children(data):
    """(kind, payload) of each box in `data`."""
    found = []
    while len(data) >= 8:
        size, kind = struct.unpack(">I4s", data[:8])
        found.append((kind, data[8:size]))
        data = data[size:]
    return found


def _child(data, kind):
    return next(payload for found, payload in _children(data) if found == kind)


def gif(width, height, frames):
    """An animation of `frames` one-pixel frames in the far corner of a `width` x `height`
    canvas (a loader that doubts a large screen still grows its canvas to every frame)."""
    screen = struct.pack("<6sHHBBB", b"GIF89a", width, height, 0x80, 0, 0) + b"\0\0\0\xff\xff\xff"
    # A delay, then one pixel: clear, index 0, end in 3-bit codes.
    one = (b"\x21\xf9\x04\x00\x0a\x00\x00\x00"
           + struct.pack("<BHHHHB", 0x2C, width - 1, height - 1, 1, 1, 0)
           + b"\x02\x02\x44\x01\x00")
    return screen + one * frames + b"\x3b"


def _zeros_zlib(length):
    """A zlib stream of `length` zero bytes, made from one compressed block repeated."""
    block = 1 << 20
    raw = zlib.compressobj(9, zlib.DEFLATED, -15)
    # After a full flush nothing depends on earlier input, so the block's bytes repeat.
    piece = raw.compress(bytes(block)) + raw.flush(zlib.Z_FULL_FLUSH)
    whole, rest = divmod(length, block)
    adler = 1
    for _ in range(whole):
        adler = zlib.adler32(bytes(block), adler)
    adler = zlib.adler32(bytes(rest), adler)
    tail = raw.compress(bytes(rest)) + raw.flush(zlib.Z_FINISH)
    return b"\x78\xda" + piece * whole + tail + struct.pack(">I", adler)


def interlaced_png(width, height, bit_depth=16, colour_type=6):
    """A black Adam7-interlaced PNG (16-bit RGBA unless told)."""
    channels = {0: 1, 2: 3, 4: 2, 6: 4}[colour_type]
    bits = channels * bit_depth
    passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
              (0, 1, 1, 2)]
    raw = 0
    for x0, y0, dx, dy in passes:
        columns = (width - x0 + dx - 1) // dx
        rows = (height - y0 + dy - 1) // dy
        if columns > 0 and rows > 0:
            raw += rows * (1 + (columns * bits + 7) // 8)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(
            ">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", width, height, bit_depth, colour_type, 0, 0, 1)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", _zeros_zlib(raw))
            + chunk(b"IEND", b""))


def progressive_jpeg(width, height):
    """A black progressive JPEG, 4:4:4, holding only its first (DC) scan."""
    def segment(marker, payload):
        return struct.pack(">BBH", 0xFF, marker, len(payload) + 2) + payload
    quant = segment(0xDB, b"\x00" + bytes([1] * 64))
    frame = segment(0xC2, struct.pack(">BHHB", 8, height, width, 3)
                    + b"\x01\x11\x00\x02\x11\x00\x03\x11\x00")
    # One DC code, one bit long, for "no difference": every block is a single 0 bit.
    table = segment(0xC4, b"\x00" + bytes([1] + [0] * 15) + b"\x00")
    scan = segment(0xDA, b"\x03\x01\x00\x02\x00\x03\x00\x00\x00\x00")
    blocks = 3 * ((width + 7) // 8) * ((height + 7) // 8)
    return (b"\xff\xd8" + quant + frame + table + scan + bytes((blocks + 7) // 8)
            + b"\xff\xd9")


def _vips(*arguments):
    subprocess.run(["vips", *arguments], check=True, capture_output=True, timeout=120)


def baseline_jpeg(width, height, path):
    """An ordinary JPEG photograph's shape, written to `path`."""
    _vips("black", f"{path}[Q=80]", str(width), str(height), "--bands", "3")


def heif_grid(width, height, compression="hevc", tile=512, stated=None, one_tile=False):
    """A HEIF (hevc) or AVIF (av1) picture of `width` x `height` made as its encoders make
    large pictures: a grid of tiles, here every tile the same coded black square. `stated`,
    when given, is the (width, height) its size property claims instead; with `one_tile` the
    grid names one tile item over and over rather than one item per tile."""
    with tempfile.TemporaryDirectory() as scratch:
        source = Path(scratch) / "tile.heif"
        _vips("black", f"{source}[compression={compression}]", str(tile), str(tile), "--bands",
              "3")
        data = source.read_bytes()
    boxes = dict(_children(data))
    meta = boxes[b"meta"][4:]
    properties = _children(_child(_child(meta, b"iprp"), b"ipco"))
    config = next(_box(k, p) for k, p in properties if k in (b"hvcC", b"av1C"))
    pixi = [_box(k, p) for k, p in properties if k == b"pixi"]
    codec = b"hvc1" if compression == "hevc" else b"av01"
    # The tile's coded bytes: item 1's one extent (iloc version 0 with 4-byte offsets and
    # lengths, as libheif writes it).
    iloc = _child(meta, b"iloc")[4:]
    base_size = iloc[1] >> 4
    count = struct.unpack(">H", iloc[2:4])[0]
    entries = iloc[4:]
    for _ in range(count):
        item = struct.unpack(">H", entries[:2])[0]
        base = int.from_bytes(entries[4:4 + base_size], "big")
        offset, length = struct.unpack(">II", entries[6 + base_size:14 + base_size])
        if item == 1:
            coded = data[base + offset:base + offset + length]
        entries = entries[14 + base_size:]

    columns = (width + tile - 1) // tile
    rows = (height + tile - 1) // tile
    tiles = [2] * (columns * rows) if one_tile else list(range(2, 2 + columns * rows))
    items = sorted(set(tiles))
    grid = struct.pack(">BBBBHH", 0, 0, rows - 1, columns - 1, width, height)

    def ispe(w, h):
        return _full_box(b"ispe", 0, 0, struct.pack(">II", w, h))
    ipco = _box(b"ipco", ispe(*(stated or (width, height))) + config + ispe(tile, tile)
                + b"".join(pixi))
    associations = [struct.pack(">HBB", 1, 1, 1)]
    for item in items:
        tile_properties = [0x82, 3] + ([4] if pixi else [])
        associations.append(struct.pack(">HB", item, len(tile_properties))
                            + bytes(tile_properties))
    ipma = _full_box(b"ipma", 0, 0, struct.pack(">I", 1 + len(items)) + b"".join(associations))
    infos = [_full_box(b"infe", 2, 0, struct.pack(">HH4s", 1, 0, b"grid") + b"\0")]
    infos += [_full_box(b"infe", 2, 1, struct.pack(">HH4s", item, 0, codec) + b"\0")
              for item in items]
    iinf = _full_box(b"iinf", 0, 0, struct.pack(">H", len(infos)) + b"".join(infos))
    iref = _full_box(b"iref", 0, 0, _box(b"dimg", struct.pack(">HH", 1, len(tiles))
                                          + b"".join(struct.pack(">H", t) for t in tiles)))

    def meta_box(mdat_start):
        grid_at = mdat_start + 8
        coded_at = grid_at + len(grid)
        located = [struct.pack(">HHHII", 1, 0, 1, grid_at, len(grid))]
        located += [struct.pack(">HHHII", t, 0, 1, coded_at, len(coded)) for t in items]
        iloc = _full_box(b"iloc", 0, 0, b"\x44\x00" + struct.pack(">H", len(located))
                         + b"".join(located))
        return _full_box(b"meta", 0, 0, _box(b"hdlr", _child(meta, b"hdlr"))
                         + _full_box(b"pitm", 0, 0, struct.pack(">H", 1)) + iloc + iinf + iref
                         + _box(b"iprp", ipco + ipma))
    ftyp = _box(b"ftyp", boxes[b"ftyp"])
    start = len(ftyp) + len(meta_box(0))
    return ftyp + meta_box(start) + _box(b"mdat", grid + coded)


def _riff_chunk(kind, payload):
    return kind + struct.pack("<I", len(payload)) + payload + b"\0" * (len(payload) % 2)


def animated_webp(frames):
    """An animation of `frames` lossless 1x1 frames: small pixels, a great many of them."""
    with tempfile.TemporaryDirectory() as scratch:
        source = Path(scratch) / "pixel.webp"
        _vips("black", f"{source}[lossless]", "1", "1")
        data = source.read_bytes()
    at = 12
    while data[at:at + 4] != b"VP8L":
        at += 8 + ((struct.unpack("<I", data[at + 4:at + 8])[0] + 1) & ~1)
    pixel = _riff_chunk(b"VP8L", data[at + 8:at + 8 + struct.unpack("<I", data[at + 4:at + 8])[0]])
    # At 0,0, 1x1, one millisecond each, no blending.
    one = _riff_chunk(b"ANMF", bytes(6) + bytes(6) + b"\x01\0\0" + b"\x02" + pixel)
    body = (b"WEBP" + _riff_chunk(b"VP8X", b"\x02" + bytes(3) + bytes(6))
            + _riff_chunk(b"ANIM", bytes(4) + b"\0\0") + one * frames)
    return b"RIFF" + struct.pack("<I", len(body)) + body


class _Bits:
    """Entropy-coded JPEG data: bits most significant first, 0xFF bytes stuffed."""

    def __init__(self):
        self.out = bytearray()
        self.value = 0
        self.count = 0

    def put(self, value, length):
        self.value = (self.value << length) | value
        self.count += length
        while self.count >= 8:
            self.count -= 8
            byte = (self.value >> self.count) & 0xFF
            self.out += b"\xff\x00" if byte == 0xFF else bytes([byte])
        self.value &= (1 << self.count) - 1

    def finish(self):
        if self.count:
            self.put((1 << (8 - self.count)) - 1, 8 - self.count)
        return bytes(self.out)


def repeated_scan_jpeg(width, height, scans):
    """A black grey progressive JPEG whose one full AC scan comes `scans` times: each is a
    handful of bytes (end-of-block runs over the whole picture), each costs a decoder a walk
    over every block."""
    def segment(marker, payload):
        return struct.pack(">BBH", 0xFF, marker, len(payload) + 2) + payload
    blocks = ((width + 7) // 8) * ((height + 7) // 8)
    quant = segment(0xDB, b"\x00" + bytes([1] * 64))
    frame = segment(0xC2, struct.pack(">BHHB", 8, height, width, 1) + b"\x01\x11\x00")
    # DC: one 1-bit code for "no difference"; AC: one 1-bit code for a run of 2^14 or more
    # blocks that end at once, the run's rest in 14 bits after it.
    tables = segment(0xC4, b"\x00" + bytes([1] + [0] * 15) + b"\x00"
                     + b"\x10" + bytes([1] + [0] * 15) + b"\xe0")
    dc = segment(0xDA, b"\x01\x01\x00\x00\x00\x00") + bytes(blocks // 8) + (
        bytes([(1 << (8 - blocks % 8)) - 1]) if blocks % 8 else b"")
    bits = _Bits()
    left = blocks
    while left:
        run = min(left, (1 << 15) - 1)
        if left - run and left - run < 1 << 14:
            run = left - (1 << 14)
        bits.put(0, 1)
        bits.put(run - (1 << 14), 14)
        left -= run
    ac = segment(0xDA, b"\x01\x01\x00\x01\x3f\x00") + bits.finish()
    return b"\xff\xd8" + quant + frame + tables + dc + ac * scans + b"\xff\xd9"


def _element(ident, payload):
    """A Matroska element, its size always written in eight bytes."""
    return ident + (len(payload) | 1 << 56).to_bytes(8, "big") + payload


def _number(ident, value):
    return _element(ident, value.to_bytes(8, "big"))


def black_png(width, height, sample_bytes=1):
    """A black PNG, RGB, or with `sample_bytes` 2 16-bit RGBA, written directly (an encoder
    would spend a minute on one this large)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(
            ">I", zlib.crc32(kind + data))
    depth, colour, pixel = (8, 2, 3) if sample_bytes == 1 else (16, 6, 8)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0))
            + chunk(b"IDAT", _zeros_zlib(height * (1 + pixel * width))) + chunk(b"IEND", b""))


def matroska_video(frames, size, seconds, bits=24):
    """A Matroska video of PNG frames, `frames` pairs (second, PNG bytes) each before 32 s (a
    block's time is 16 bits of milliseconds), whose track claims `size` (width, height) pixels
    of `bits` bits and lasts `seconds`."""
    header = _element(b"\x1a\x45\xdf\xa3", _number(b"\x42\x86", 1) + _number(b"\x42\xf7", 1)
                      + _number(b"\x42\xf2", 4) + _number(b"\x42\xf3", 8)
                      + _element(b"\x42\x82", b"matroska") + _number(b"\x42\x87", 4)
                      + _number(b"\x42\x85", 2))
    info = _element(b"\x15\x49\xa9\x66", _number(b"\x2a\xd7\xb1", 1_000_000)
                    + _element(b"\x44\x89", struct.pack(">d", seconds * 1000.0)))
    width, height = size
    bitmap = struct.pack("<IiiHH4sIiiII", 40, width, height, 1, bits, b"MPNG", 0, 0, 0, 0, 0)
    track = _element(b"\xae", _number(b"\xd7", 1) + _number(b"\x73\xc5", 1)
                     + _number(b"\x83", 1) + _element(b"\x86", b"V_MS/VFW/FOURCC")
                     + _element(b"\x63\xa2", bitmap)
                     + _element(b"\xe0", _number(b"\xb0", width) + _number(b"\xba", height)))
    blocks = b"".join(
        _element(b"\xa3", b"\x81" + struct.pack(">hB", round(1000 * second), 0x80) + png)
        for second, png in frames)
    cluster = _element(b"\x1f\x43\xb6\x75", _number(b"\xe7", 0) + blocks)
    return header + _element(b"\x18\x53\x80\x67", info + _element(b"\x16\x54\xae\x6b", track)
                             + cluster)


def png_video(width, height, frames, stated=None, sample_bytes=1):
    """A Matroska video of `frames` black `width` x `height` PNG frames, one a second: RGB, or
    with `sample_bytes` 2 16-bit RGBA. `stated`, when given, is the (width, height) its track
    claims instead."""
    png = black_png(width, height, sample_bytes)
    return matroska_video([(index, png) for index in range(frames)], stated or (width, height),
                          frames, bits=24 if sample_bytes == 1 else 64)


def playlist(target):
    """An HLS playlist of one segment, the file at the absolute path `target`."""
    return (f"#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n{target}\n#EXT-X-ENDLIST\n"
            .encode())
