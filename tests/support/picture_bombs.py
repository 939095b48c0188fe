"""Pictures small on disk that a loader would spread over a great deal of memory, made in
seconds: the decompression bombs the picture decoder must refuse from their headers, and
ordinary photographs of the same formats that it must still read."""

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


def heif_grid(width, height, compression="hevc", tile=512, stated=None):
    """A HEIF (hevc) or AVIF (av1) picture of `width` x `height` made as its encoders make
    large pictures: a grid of tiles, here every tile the same coded black square. `stated`,
    when given, is the (width, height) its size property claims instead."""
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
    tiles = list(range(2, 2 + columns * rows))
    grid = struct.pack(">BBBBHH", 0, 0, rows - 1, columns - 1, width, height)

    def ispe(w, h):
        return _full_box(b"ispe", 0, 0, struct.pack(">II", w, h))
    ipco = _box(b"ipco", ispe(*(stated or (width, height))) + config + ispe(tile, tile) + b"".join(pixi))
    associations = [struct.pack(">HBB", 1, 1, 1)]
    for item in tiles:
        tile_properties = [0x82, 3] + ([4] if pixi else [])
        associations.append(struct.pack(">HB", item, len(tile_properties))
                            + bytes(tile_properties))
    ipma = _full_box(b"ipma", 0, 0, struct.pack(">I", 1 + len(tiles)) + b"".join(associations))
    infos = [_full_box(b"infe", 2, 0, struct.pack(">HH4s", 1, 0, b"grid") + b"\0")]
    infos += [_full_box(b"infe", 2, 1, struct.pack(">HH4s", item, 0, codec) + b"\0")
              for item in tiles]
    iinf = _full_box(b"iinf", 0, 0, struct.pack(">H", len(infos)) + b"".join(infos))
    iref = _full_box(b"iref", 0, 0, _box(b"dimg", struct.pack(">HH", 1, len(tiles))
                                          + b"".join(struct.pack(">H", t) for t in tiles)))

    def meta_box(mdat_start):
        grid_at = mdat_start + 8
        coded_at = grid_at + len(grid)
        located = [struct.pack(">HHHII", 1, 0, 1, grid_at, len(grid))]
        located += [struct.pack(">HHHII", t, 0, 1, coded_at, len(coded)) for t in tiles]
        iloc = _full_box(b"iloc", 0, 0, b"\x44\x00" + struct.pack(">H", len(located))
                         + b"".join(located))
        return _full_box(b"meta", 0, 0, _box(b"hdlr", _child(meta, b"hdlr"))
                         + _full_box(b"pitm", 0, 0, struct.pack(">H", 1)) + iloc + iinf + iref
                         + _box(b"iprp", ipco + ipma))
    ftyp = _box(b"ftyp", boxes[b"ftyp"])
    start = len(ftyp) + len(meta_box(0))
    return ftyp + meta_box(start) + _box(b"mdat", grid + coded)
