"""Opening, listing, classifying and reading archives the testkit writes."""

import os

import pytest

import quarnel_dat
from conftest import FIXTURES, expected_bytes, read_table

TEXTURES = [0x06000001, 0x06000002, 0x07000001, 0x0700ABCD]


def test_header_and_kind(portal, fixtures):
    header = portal.header
    assert (header.magic, header.block_size, header.dataset) == (0x5442, 1024, 1)
    assert header.file_size == os.path.getsize(fixtures / "portal.dat")
    assert header.version_string == b"quarnel testkit\x00"
    assert header.root_offset > 0 and header.version_minor == 0
    assert portal.kind == "Portal"
    assert portal.path == str(fixtures / "portal.dat")
    with quarnel_dat.open(os.fsencode(fixtures / "cell.dat")) as cell:
        assert (cell.kind, cell.header.block_size, cell.header.dataset) == ("Cell", 256, 2)


def test_listing_matches_what_was_written(portal):
    rows = sorted((int(i, 16), int(flags), int(stamp), int(version))
                  for i, flags, stamp, version in read_table("portal.tsv"))
    entries = list(portal.files)
    assert len(portal.files) == len(rows) == len(entries)
    assert [(e.id, e.bit_flags, e.timestamp, e.version) for e in entries] == rows
    for entry in entries:
        assert entry.compressed == bool(entry.bit_flags & 1)
        assert entry.id in portal.files
        assert portal.files[entry.id] == entry
        assert hash(portal.files[entry.id]) == hash(entry)
    assert entries[0] != entries[1]
    assert len(set(entries)) == len(entries)

    table = portal.files[0x0E000001]
    assert (table.type, table.bit_flags, table.compressed) == ("Table", 4, False)
    assert repr(table) == (
        f"Entry(id=0x0E000001, type='Table', size=3000, compressed=False, "
        f"offset={table.offset}, timestamp=1700000000, version=7, bit_flags=4)"
    )
    for absent in (0x0E000002, -1, 2**32, "0x0E000001", None, 1.0):
        assert absent not in portal.files


@pytest.mark.parametrize(
    "archive, type_name, ids",
    [
        # Texture spans two top bytes: the answer is no single id range.
        ("portal.dat", "Texture", TEXTURES),
        ("portal.dat", "DualDataIDMapper", [0x27000001, 0x27000002]),
        ("portal.dat", "Iteration", []),
        # In a cell archive the low half decides, whatever the top bytes.
        ("cell.dat", "IndoorCell", [0x12340100, 0x12340101, 0x56780100]),
        ("cell.dat", "Landblock", [0x1234FFFF]),
        ("cell.dat", "LandblockInfo", [0x1234FFFE]),
        ("cell.dat", "Unknown", [0x12340000]),
        ("cell.dat", "Iteration", [0xFFFF0001]),
    ],
)
def test_of_type(archive, type_name, ids):
    with quarnel_dat.open(FIXTURES / archive) as opened:
        found = opened.files.of_type(type_name)
        assert [e.id for e in found] == ids
        assert all(e.type == type_name for e in found)
        others = [e for e in opened.files if e.id not in ids]
        assert all(e.type != type_name for e in others)


def test_of_type_refuses_unknown_names(portal):
    with pytest.raises(ValueError, match="unknown file type 'texture'") as raised:
        portal.files.of_type("texture")
    assert "Texture" in str(raised.value) and "DualDataIDMapper" in str(raised.value)


def test_range_is_inclusive(portal):
    assert [e.id for e in portal.files.range(0x06000001, 0x07000001)] == TEXTURES[:3]
    assert [e.id for e in portal.files.range(0x06000000, 0x06FFFFFF)] == TEXTURES[:2]
    assert portal.files.range(0x07000001, 0x06000001) == []
    assert len(portal.files.range(0, 0xFFFFFFFF)) == len(portal.files)


def test_every_file_reads_back(portal):
    """Plain and compressed files, chains in every block order, an empty file."""
    for entry in portal.files:
        expected = expected_bytes(entry.id)
        assert portal.read(entry.id) == expected, hex(entry.id)
        raw = portal.read_raw(entry.id)
        assert len(raw) == entry.size
        assert (quarnel_dat.decompress(raw) if entry.compressed else raw) == expected


def test_read_many_is_read_of_each(portal):
    ids = [entry.id for entry in portal.files]
    assert portal.read_many(ids) == [portal.read(i) for i in ids]
    assert portal.read_many(reversed(ids[:3])) == [portal.read(i) for i in reversed(ids[:3])]
    assert portal.read_many([]) == []
    with pytest.raises(quarnel_dat.NotFoundError):
        portal.read_many([ids[0], 0x7FFFFFFF])


def numpy_array(dtype, size):
    numpy = pytest.importorskip("numpy")
    return numpy.zeros(size, dtype=dtype)


@pytest.mark.parametrize(
    "make",
    [
        lambda n: bytearray(n),
        lambda n: bytearray(n + 100),
        lambda n: memoryview(bytearray(n + 8))[8:],
        lambda n: numpy_array("uint8", n),
        lambda n: numpy_array("uint32", (n + 3) // 4),
    ],
    ids=["bytearray", "larger bytearray", "memoryview slice", "numpy uint8", "numpy uint32"],
)
@pytest.mark.parametrize("file_id", [0x06000002, 0x07000001, 0x01000001])
def test_read_into(portal, make, file_id):
    expected = expected_bytes(file_id)
    buffer = make(len(expected))
    view = memoryview(buffer).cast("B")
    view[len(expected):] = b"\xee" * (len(view) - len(expected))
    assert portal.read_into(file_id, buffer) == len(expected)
    assert view[: len(expected)] == expected
    assert view[len(expected):] == b"\xee" * (len(view) - len(expected))


def test_read_into_refuses_unfit_buffers(portal):
    with pytest.raises(ValueError, match="needs a buffer of 5000 bytes; this one holds 4999"):
        portal.read_into(0x06000002, bytearray(4999))
    unfit = [b"x" * 5000, memoryview(bytearray(10000))[::2], "text"]
    numpy = pytest.importorskip("numpy")
    read_only = numpy.zeros(5000, dtype="uint8")
    read_only.flags.writeable = False
    unfit += [read_only, numpy.zeros((100, 100), dtype="uint8")[:, ::2]]
    for buffer in unfit:
        with pytest.raises(TypeError, match="writable, C-contiguous"):
            portal.read_into(0x06000002, buffer)


MAPPER_SMALLEST = bytes.fromhex("05000027 0100 0200 0100 0200")


def test_decode_dual_did_mapper(portal, fixtures):
    stored = (fixtures / "mapper.bin").read_bytes()
    assert portal.read(0x27000002) == stored  # stored compressed in the archive
    for data in (stored, bytearray(stored), memoryview(stored)):
        record = quarnel_dat.decode_dual_did_mapper(data)
        assert record.id == 0x27000002
        assert (record.client_id_numbering_type, record.client_name_numbering_type,
                record.server_id_numbering_type, record.server_name_numbering_type) == (1, 2, 3, 4)
        assert record.client_enum_to_id == {5: 20, 7: 0x06000001}  # the later key 5 wins
        assert record.client_enum_to_name == {1: "A\u20acB", 2: ""}
        assert record.server_enum_to_id == {}
        assert record.server_enum_to_name == {3: "Hi"}  # UTF-8, its mark dropped
        assert record.consumed == len(stored) - 2  # the two trailing bytes are not read

    smallest = quarnel_dat.decode_dual_did_mapper(MAPPER_SMALLEST)
    assert (smallest.id, smallest.consumed) == (0x27000005, 12)
    assert repr(smallest).startswith("DualDidMapper(id=0x27000005,")


@pytest.mark.parametrize("data", [b"", MAPPER_SMALLEST[:11], b"\x05\x00\x00\x27\x01\x05"])
def test_decode_dual_did_mapper_cut_short(data):
    with pytest.raises(quarnel_dat.BinReadError) as raised:
        quarnel_dat.decode_dual_did_mapper(data)
    assert str(raised.value) == "Binary read error: failed to fill whole buffer"
    assert raised.value.kind == "BinRead"


def test_decompress(portal):
    raw = portal.read_raw(0x0700ABCD)
    assert quarnel_dat.decompress(raw) == expected_bytes(0x0700ABCD)
    assert quarnel_dat.decompress(bytearray(raw)) == expected_bytes(0x0700ABCD)
    assert quarnel_dat.decompress(b"ab") == b"ab"  # shorter than the size prefix
    assert len(quarnel_dat.decompress(raw[: len(raw) // 2])) < len(expected_bytes(0x0700ABCD))
    with pytest.raises(TypeError):
        quarnel_dat.decompress("text")


@pytest.mark.parametrize(
    "file_id, kind, expected",
    [
        (0x27000005, "Portal", "DualDataIDMapper"),
        (0x27000005, "Local", "DualDataIDMapper"),
        (0x27000005, "Cell", "IndoorCell"),
        (0x0700ABCD, "Portal", "Texture"),
        (0xFF000000, "Portal", "Unknown"),
        (0xFFFF0001, "Cell", "Iteration"),
        (0x1234FFFE, "Cell", "LandblockInfo"),
        (0x0600FFFF, None, "Landblock"),
        (0x06000001, None, "Texture"),
        (0xAB120005, None, "IndoorCell"),
        (0xAB120005, "Unknown", "IndoorCell"),
        (0, None, "Unknown"),
    ],
)
def test_file_type(file_id, kind, expected):
    assert quarnel_dat.file_type(file_id, kind) == expected


@pytest.mark.parametrize(
    "args, error",
    [((1, "portal"), ValueError), ((-1,), OverflowError), ((2**32,), OverflowError),
     (("1",), TypeError)],
)
def test_file_type_refuses(args, error):
    with pytest.raises(error):
        quarnel_dat.file_type(*args)


def test_read_arguments_by_keyword(portal):
    buffer = bytearray(400)
    assert portal.read(id=0x06000001) == portal.read_raw(id=0x06000001) == expected_bytes(0x06000001)
    assert portal.read_into(buffer=buffer, id=0x06000001) == 300


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda a: a.read(), TypeError, "read() missing required argument 'id'"),
        (lambda a: a.read(1, 2), TypeError, "read() takes 1 arguments (2 given)"),
        (lambda a: a.read_raw(idd=1), TypeError, "unexpected keyword argument 'idd'"),
        (lambda a: a.read_into(1, id=1), TypeError, "multiple values for argument 'id'"),
        (lambda a: a.read("1"), TypeError, "file id must be an int, not str"),
        (lambda a: a.read(-1), OverflowError, "file id -1 is outside 0 to 0xFFFFFFFF"),
        (lambda a: quarnel_dat.Archive.read(5, 1), TypeError, "doesn't apply to a 'int'"),
    ],
)
def test_read_argument_errors(portal, call, error, message):
    with pytest.raises(error) as raised:
        call(portal)
    assert message in str(raised.value)
