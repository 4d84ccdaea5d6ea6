"""The library's errors as exceptions: the hierarchy, and the error each broken
archive ends in."""

import errno
import pathlib

import pytest

import quarnel_dat
from conftest import FIXTURES, expected_bytes, read_table

VARIANTS = ["Io", "BinRead", "NotFound", "DuplicateId", "DuplicateNamespacedId", "InvalidMagic",
            "UnsupportedVersion", "InvalidNamespace", "Corruption", "DecompressionFailed",
            "PathError", "Other"]


def error_class(variant):
    return getattr(quarnel_dat, variant if variant == "PathError" else variant + "Error")


@pytest.mark.parametrize("variant", VARIANTS)
def test_one_class_per_variant(variant):
    cls = error_class(variant)
    assert issubclass(cls, quarnel_dat.DatError) and issubclass(cls, Exception)
    assert cls.kind == variant
    assert cls.__module__ == "quarnel_dat" and cls.__doc__
    # The exception's text is the message, also where the other base would
    # quote it (KeyError) or prefix an errno (OSError).
    assert str(cls("the message")) == "the message"
    assert issubclass(cls, KeyError) == (variant == "NotFound")
    assert issubclass(cls, OSError) == (variant in ("Io", "PathError"))


@pytest.mark.parametrize(
    "path", [lambda d: d / "missing.dat", lambda d: str(d / "missing.dat"),
             lambda d: bytes(d / "missing.dat")]
)
def test_missing_file(tmp_path, path):
    given = path(tmp_path)
    with pytest.raises(quarnel_dat.PathError) as raised:
        quarnel_dat.open(given)
    error = raised.value
    assert isinstance(error, OSError) and error.errno == errno.ENOENT
    assert str(error) == f"Failed to open file at {tmp_path / 'missing.dat'}: No such file or directory"
    assert error.path == pathlib.Path(tmp_path / "missing.dat") and error.kind == "PathError"


def test_not_found(portal):
    for read in (portal.read, portal.read_raw, lambda i: portal.read_into(i, bytearray(10)),
                 portal.files.__getitem__):
        with pytest.raises(quarnel_dat.NotFoundError) as raised:
            read(0x12345678)
        assert isinstance(raised.value, KeyError)
        assert str(raised.value) == "File ID 12345678 not found in provider"
        assert (raised.value.kind, raised.value.file_id) == ("NotFound", 0x12345678)
    with pytest.raises(OverflowError):
        portal.read(2**32)
    with pytest.raises(TypeError):
        portal.read("0x12345678")


def test_cut_archive(fixtures):
    """The directory is whole; the last file's chain runs past the end."""
    with quarnel_dat.open(fixtures / "cut.dat") as archive:
        assert [e.id for e in archive.files] == [0x0E000001, 0x0E000002]
        for read in (archive.read, archive.read_raw,
                     lambda i: archive.read_into(i, bytearray(10000))):
            with pytest.raises(quarnel_dat.IoError) as raised:
                read(0x0E000002)
            assert str(raised.value) == "IO error: failed to fill whole buffer"
            assert raised.value.errno is None and isinstance(raised.value, OSError)
        # A failed read leaves the archive usable.
        assert len(archive.read(0x0E000001)) == 1500


def broken_archives():
    return [pytest.param(*row, id=row[1]) for row in read_table("broken.tsv")]


@pytest.mark.parametrize("file, name, file_id, variant, message_part", broken_archives())
def test_broken_archive(file, name, file_id, variant, message_part):
    path = FIXTURES / file
    if file_id == "-":
        with pytest.raises(quarnel_dat.DatError) as raised:
            quarnel_dat.open(path)
    else:
        with quarnel_dat.open(path) as archive:
            with pytest.raises(quarnel_dat.DatError) as raised:
                archive.read(int(file_id, 16))
    assert type(raised.value) is error_class(variant)
    assert raised.value.kind == variant
    assert message_part in str(raised.value)


@pytest.mark.parametrize("file, name, file_id, variant, message_part", broken_archives())
def test_salvage_open(file, name, file_id, variant, message_part):
    """A salvaging open fails as a plain one, or lists the node it left out."""
    try:
        archive = quarnel_dat.open(FIXTURES / file, salvage=True)
    except quarnel_dat.DatError as error:
        assert file_id == "-" and type(error) is error_class(variant)
        return
    with archive:
        if file_id != "-":
            assert archive.skipped == []
            return
        assert archive.skipped, "the open failed without salvage"
        for node in archive.skipped:
            assert isinstance(node.error, quarnel_dat.DatError) and node.offset > 0
            assert repr(node).startswith(f"SkippedNode(offset={node.offset}, parent_offset=")
        assert any(type(node.error) is error_class(variant) and message_part in str(node.error)
                   for node in archive.skipped)
        for entry in archive.files:  # what was kept reads, or fails with an error
            try:
                archive.read(entry.id)
            except quarnel_dat.DatError:
                pass


def test_short_compressed_file(fixtures):
    """Declared 1000 bytes, its stream gives 600: a read refuses it; the stored
    bytes still read, and expand to the 600."""
    with quarnel_dat.open(fixtures / "short.dat") as archive:
        reads = (
            archive.read,
            lambda i: archive.read_into(i, bytearray(2000)),
            lambda i: archive.read_many([i]),
        )
        for read in reads:
            with pytest.raises(quarnel_dat.DecompressionFailedError) as raised:
                read(0x0E000001)
            assert str(raised.value) == "Failed to recover compressed file 0E000001"
            assert raised.value.file_id == 0x0E000001
        assert len(quarnel_dat.decompress(archive.read_raw(0x0E000001))) == 600


def test_salvage_is_keyword_only(fixtures):
    with pytest.raises(TypeError):
        quarnel_dat.open(fixtures / "portal.dat", True)
    with quarnel_dat.open(fixtures / "portal.dat", salvage=True) as archive:
        assert archive.skipped == [] and len(archive.files) == 209
