"""Closing, the context manager, threads sharing one archive, and the
documentation the package shows."""

import ast
import pydoc
import threading
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import quarnel_dat
from conftest import FIXTURES, expected_bytes

OPERATIONS = {
    "read": lambda a: a.read(0x06000001),
    "read_raw": lambda a: a.read_raw(0x06000001),
    "read_into": lambda a: a.read_into(0x06000001, bytearray(1000)),
    "header": lambda a: a.header,
    "kind": lambda a: a.kind,
    "len": lambda a: len(a.files),
    "iter": lambda a: next(iter(a.files)),
    "getitem": lambda a: a.files[0x06000001],
    "contains": lambda a: 0x06000001 in a.files,
    "range": lambda a: a.files.range(0, 0xFFFFFFFF),
    "of_type": lambda a: a.files.of_type("Texture"),
    "skipped": lambda a: a.skipped,
    "with": lambda a: a.__enter__(),
}


@pytest.mark.parametrize("operation", OPERATIONS.values(), ids=OPERATIONS.keys())
def test_closed_archive_refuses_everything(operation):
    with quarnel_dat.open(FIXTURES / "portal.dat") as archive:
        operation(archive)
        files = archive.files
        iterator = iter(files)
        entry = next(iterator)
    assert archive.closed
    with pytest.raises(ValueError, match="closed archive"):
        operation(archive)
    # Views taken before the close are closed too; entries are plain values.
    with pytest.raises(ValueError):
        len(files)
    with pytest.raises(ValueError):
        next(iterator)
    assert entry.id == 0x01000001 and entry.type == "Model"
    archive.close()  # a second close is allowed
    assert "closed" in repr(archive)


def test_threads_share_one_archive(portal):
    ids = [e.id for e in portal.files]
    expected = {i: expected_bytes(i) for i in ids}

    def read_all(offset):
        # Each thread starts elsewhere, so reads of the same and of
        # different files overlap; half of them one at a time, half in one go.
        order = ids[offset:] + ids[:offset]
        if offset % 2:
            return dict(zip(order, portal.read_many(order)))
        return {i: portal.read(i) for i in order}

    starts = [0, len(ids) // 4 | 1, len(ids) // 2, 3 * len(ids) // 4 | 1]
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(read_all, starts))
    assert all(result == expected for result in results)


def test_close_while_threads_read():
    """Readers on other threads end with ValueError, never a crash or a wrong byte."""
    archive = quarnel_dat.open(FIXTURES / "portal.dat")
    ids = [e.id for e in archive.files]
    expected = {i: expected_bytes(i) for i in ids}
    going = threading.Semaphore(0)
    outcomes = []

    def reader():
        reads = 0
        try:
            while True:
                file_id = ids[reads % len(ids)]
                buffer = bytearray(8000)
                length = archive.read_into(file_id, buffer)
                assert archive.read(file_id) == expected[file_id] == buffer[:length]
                reads += 1
                if reads == 20:
                    going.release()
        except ValueError as closed:
            outcomes.append(str(closed))

    threads = [threading.Thread(target=reader) for _ in range(4)]
    for thread in threads:
        thread.start()
    for _ in threads:
        assert going.acquire(timeout=300)  # every reader is well under way
    archive.close()
    for thread in threads:
        thread.join()
    assert outcomes == ["I/O operation on closed archive"] * 4


def test_stub_names_every_public_name():
    """The type stub and the package agree on the public names."""
    stub = Path(quarnel_dat.__file__).with_name("__init__.pyi")
    assert stub.with_name("py.typed").exists()
    tree = ast.parse(stub.read_text(encoding="utf-8"))
    declared = {node.name for node in tree.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
    declared |= {t.id for node in tree.body if isinstance(node, ast.AnnAssign)
                 for t in [node.target] if isinstance(t, ast.Name)}
    assert set(quarnel_dat.__all__) <= declared
    assert all(hasattr(quarnel_dat, name) for name in quarnel_dat.__all__)


def test_help_shows_the_api():
    text = pydoc.render_doc(quarnel_dat, renderer=pydoc.plaintext)
    for name in ("open(path", "class Archive", "read_into(", "of_type(", "class NotFoundError",
                 "decode_dual_did_mapper(", quarnel_dat.__version__):
        assert name in text, name
