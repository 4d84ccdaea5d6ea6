"""Reader for the data archives of a game client ("portal.dat" and archives of the
same format).

    with quarnel_dat.open("portal.dat") as archive:
        for entry in archive.files.of_type("Texture"):
            data = archive.read(entry.id)

open() gives an Archive: its header, its directory (archive.files, ascending by
id) and reads of any file by id. Errors are DatError subclasses carrying the
library's message. Reads release the GIL, so threads may share one archive.
"""

# The compiled part is a module of its own so that quarnel_dat can be a
# package: type checkers take stubs from a package marked with py.typed.
from ._quarnel_dat import (
    Archive,
    BinReadError,
    CorruptionError,
    DatError,
    DecompressionFailedError,
    DualDidMapper,
    DuplicateIdError,
    DuplicateNamespacedIdError,
    Entry,
    Files,
    Header,
    InvalidMagicError,
    InvalidNamespaceError,
    IoError,
    NotFoundError,
    OtherError,
    PathError,
    SkippedNode,
    UnsupportedVersionError,
    __version__,
    decode_dual_did_mapper,
    decompress,
    file_type,
    open,
)

__all__ = [
    "Archive",
    "BinReadError",
    "CorruptionError",
    "DatError",
    "DecompressionFailedError",
    "DualDidMapper",
    "DuplicateIdError",
    "DuplicateNamespacedIdError",
    "Entry",
    "Files",
    "Header",
    "InvalidMagicError",
    "InvalidNamespaceError",
    "IoError",
    "NotFoundError",
    "OtherError",
    "PathError",
    "SkippedNode",
    "UnsupportedVersionError",
    "__version__",
    "decode_dual_did_mapper",
    "decompress",
    "file_type",
    "open",
]
