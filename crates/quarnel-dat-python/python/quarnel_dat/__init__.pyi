"""Reader for the data archives of a game client ("portal.dat" and archives of the
same format)."""

import pathlib
from typing import Iterable, Iterator, Literal, Optional, Union, final

from _typeshed import ReadableBuffer, StrOrBytesPath, WriteableBuffer
from typing_extensions import Self, TypeAlias

__version__: str
"""The library's version ("0.1.0")."""

Kind: TypeAlias = Literal["Portal", "Cell", "Local", "Unknown"]

# ---- errors -------------------------------------------------------------------------------

class DatError(Exception):
    """Base class of the library's errors. ``str(error)`` is the library's message
    ("File ID 27000009 not found in provider"); ``kind`` names the variant."""

    kind: Optional[str]

class IoError(DatError, OSError):
    """An operating-system read failed, or the archive ended before a read was complete
    ("IO error: failed to fill whole buffer"). ``errno`` is set when the system
    reported one."""

    kind: Literal["Io"]

class BinReadError(DatError):
    """A fixed record (the header, a directory node) could not be decoded. Also raised
    by decode_dual_did_mapper() for a record cut short ("Binary read error: failed to
    fill whole buffer")."""

    kind: Literal["BinRead"]

class NotFoundError(DatError, KeyError):
    """The directory holds no entry for ``file_id``."""

    kind: Literal["NotFound"]
    file_id: int

class DuplicateIdError(DatError):
    kind: Literal["DuplicateId"]
    file_id: int

class DuplicateNamespacedIdError(DatError):
    kind: Literal["DuplicateNamespacedId"]
    namespace: str
    file_id: int

class InvalidMagicError(DatError):
    kind: Literal["InvalidMagic"]

class UnsupportedVersionError(DatError):
    kind: Literal["UnsupportedVersion"]

class InvalidNamespaceError(DatError):
    kind: Literal["InvalidNamespace"]

class CorruptionError(DatError):
    """The archive's structure is damaged: a directory node named twice, a block size
    with no room for data, ..."""

    kind: Literal["Corruption"]

class DecompressionFailedError(DatError):
    """A file stored compressed does not expand to the bytes the archive describes."""

    kind: Literal["DecompressionFailed"]
    file_id: int

class PathError(DatError, OSError):
    """The archive file could not be opened ("Failed to open file at PATH: REASON")."""

    kind: Literal["PathError"]
    path: pathlib.Path

class OtherError(DatError):
    kind: Literal["Other"]

# ---- values -------------------------------------------------------------------------------

@final
class Header:
    """The archive's 80-byte header, as read when it was opened."""

    @property
    def magic(self) -> int: ...
    @property
    def block_size(self) -> int: ...
    @property
    def file_size(self) -> int: ...
    @property
    def dataset(self) -> int: ...
    @property
    def subset(self) -> int: ...
    @property
    def free_head(self) -> int: ...
    @property
    def free_tail(self) -> int: ...
    @property
    def free_count(self) -> int: ...
    @property
    def root_offset(self) -> int: ...
    @property
    def new_lru(self) -> int: ...
    @property
    def old_lru(self) -> int: ...
    @property
    def use_lru(self) -> int: ...
    @property
    def master_map_id(self) -> int: ...
    @property
    def engine_version(self) -> int: ...
    @property
    def game_version(self) -> int: ...
    @property
    def version_string(self) -> bytes:
        """The 16 raw bytes, undecoded."""
    @property
    def version_minor(self) -> int: ...

@final
class Entry:
    """One directory entry. Entries compare and hash by value."""

    @property
    def id(self) -> int: ...
    @property
    def type(self) -> str:
        """The DatFileType name the id classifies as under the archive's kind
        ("Texture", "DualDataIDMapper", "IndoorCell", ...)."""
    @property
    def size(self) -> int:
        """Bytes stored (for a compressed file, the compressed length)."""
    @property
    def compressed(self) -> bool: ...
    @property
    def offset(self) -> int: ...
    @property
    def timestamp(self) -> int: ...
    @property
    def version(self) -> int: ...
    @property
    def bit_flags(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

@final
class Files:
    """The archive's directory: a read-only view of its entries in ascending id order.
    Every operation raises ValueError once the archive is closed."""

    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[Entry]: ...
    def __getitem__(self, id: int) -> Entry:
        """The entry of file ``id``; NotFoundError (a KeyError) when there is none."""
    def __contains__(self, id: object) -> bool: ...
    def range(self, first: int, last: int) -> list[Entry]:
        """The entries whose ids lie from ``first`` to ``last``, both included."""
    def of_type(self, type: str) -> list[Entry]:
        """Every entry whose id classifies as the DatFileType named ``type`` under the
        archive's kind (each id classified, so types spread over several id ranges are
        found whole). ValueError, listing the valid names, for an unknown one."""

@final
class SkippedNode:
    """A directory node a salvaging open left out, with its subtree."""

    @property
    def offset(self) -> int: ...
    @property
    def parent_offset(self) -> int:
        """The offset of the node that names it; 0 for the root."""
    @property
    def error(self) -> DatError:
        """Why it was left out: the error reading it would raise (not raised)."""

@final
class Archive:
    """An open archive. A context manager; every operation but close() raises
    ValueError once it is closed."""

    @property
    def header(self) -> Header: ...
    @property
    def kind(self) -> Kind: ...
    @property
    def files(self) -> Files: ...
    @property
    def path(self) -> Union[str, bytes]:
        """The path the archive was opened with (after os.fspath)."""
    @property
    def closed(self) -> bool: ...
    @property
    def skipped(self) -> list[SkippedNode]:
        """The directory nodes a salvaging open left out, in the order met; empty
        otherwise."""
    def read(self, id: int) -> bytes:
        """The bytes of file ``id``, expanded when stored compressed, exactly as the
        archive describes them. NotFoundError when the directory has no such file,
        DecompressionFailedError when a compressed file does not expand to its declared
        size, IoError when the archive cannot supply the bytes. Releases the GIL while
        reading a file of 64 KiB or more stored bytes."""
    def read_many(self, ids: Iterable[int]) -> list[bytes]:
        """The bytes of every file in ``ids``, as read() gives them, in a list in the same
        order; the first error raises as read() would. Reads with the GIL released, so
        threads that each read a share of many small files run side by side (read() keeps
        the GIL for a file of less than 64 KiB: handing it over would cost more than the
        read)."""
    def read_raw(self, id: int) -> bytes:
        """The bytes of file ``id`` as stored (compressed ones not expanded)."""
    def read_into(self, id: int, buffer: WriteableBuffer) -> int:
        """Reads file ``id`` (expanded and checked as by read()) into the start of ``buffer`` (writable and
        C-contiguous: bytearray, memoryview, numpy array; else TypeError) and returns
        the number of bytes written. ValueError, naming the size needed, when the
        buffer is too small."""
    def close(self) -> None:
        """Closes the archive. Reads under way in other threads finish first."""
    def __enter__(self) -> Self: ...
    def __exit__(self, *args: object) -> Literal[False]: ...

@final
class DualDidMapper:
    """A decoded dual data-id mapper record. Maps are dicts, ascending by key."""

    @property
    def id(self) -> int: ...
    @property
    def client_id_numbering_type(self) -> int: ...
    @property
    def client_enum_to_id(self) -> dict[int, int]: ...
    @property
    def client_name_numbering_type(self) -> int: ...
    @property
    def client_enum_to_name(self) -> dict[int, str]: ...
    @property
    def server_id_numbering_type(self) -> int: ...
    @property
    def server_enum_to_id(self) -> dict[int, int]: ...
    @property
    def server_name_numbering_type(self) -> int: ...
    @property
    def server_enum_to_name(self) -> dict[int, str]: ...
    @property
    def consumed(self) -> int:
        """Bytes the record took; bytes after it are not read."""

# ---- functions ----------------------------------------------------------------------------

def open(path: StrOrBytesPath, *, salvage: bool = False) -> Archive:
    """Opens the archive at ``path`` and reads its header and whole directory.
    PathError when the file cannot be opened, another DatError when it is not a
    readable archive. With ``salvage``, directory nodes that cannot be read are left
    out (listed in Archive.skipped) instead of failing the open."""

def decompress(data: ReadableBuffer) -> bytes:
    """Expands a compressed payload. Never fails: damaged input gives a shorter
    result."""

def file_type(id: int, kind: Optional[Kind] = None) -> str:
    """The DatFileType name of ``id`` in an archive of ``kind``, or the best guess from
    the id alone when no kind is given. ValueError for an unknown kind."""

def decode_dual_did_mapper(data: ReadableBuffer) -> DualDidMapper:
    """Decodes a dual data-id mapper record from the start of ``data``. A record cut
    short raises BinReadError ("Binary read error: failed to fill whole buffer")."""
