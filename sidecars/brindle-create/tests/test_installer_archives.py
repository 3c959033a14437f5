"""Source trees from pinned archives: what is refused, and that nothing half-made is left."""

import json

import pytest

from installer_fixture import Addon, HttpsServer, make_installer, pinned, source_tree, tar_gz
import installer
import setup_files

GOOD = [("p", "dir", None), ("p/__init__.py", "file", b"x = 1\n"), ("p/sub", "dir", None),
        ("p/sub/data.txt", "file", b"data"), ("p/copy.txt", "symlink", "sub/data.txt"),
        ("p/sub/up.txt", "symlink", "../__init__.py")]


@pytest.fixture
def env(tmp_path):
    server = HttpsServer(tmp_path / "certs")
    addon = Addon(tmp_path / "addon", server.url())
    inst = make_installer(addon, tmp_path / "state")
    yield server, inst
    server.close()


def install(server, inst, data, target_name="pack"):
    server.files["/a.tar.gz"] = data
    item = pinned({"directory": target_name, "commit": "c" * 40}, server.url("/a.tar.gz"), data)
    target = inst.backend_root / "custom_nodes" / target_name
    inst._install_source(item, target)
    return item, target


def test_unpacks_without_prefix_with_links_as_copies_and_a_marker(env):
    server, inst = env
    item, target = install(server, inst, tar_gz(GOOD))
    assert (target / "__init__.py").read_bytes() == b"x = 1\n"
    assert (target / "copy.txt").read_bytes() == b"data" and not (target / "copy.txt").is_symlink()
    assert (target / "sub" / "up.txt").read_bytes() == b"x = 1\n"
    marker = json.loads((target / ".brindle-create-source.json").read_text())
    assert marker == {"commit": "c" * 40, "sha256": item["sha256"]}
    # Installed once: a second install with the same pin neither fetches nor touches it.
    requests = len(server.requests)
    inst._install_source(item, target)
    assert len(server.requests) == requests


@pytest.mark.parametrize("entries, message", [
    (GOOD + [("p/../evil.py", "file", b"")], setup_files.UNSAFE_ENTRY),
    (GOOD + [("p/./x.py", "file", b"")], setup_files.UNSAFE_ENTRY),
    (GOOD + [("p/a:b", "file", b"")], setup_files.UNSAFE_ENTRY),
    (GOOD + [("q/outside.py", "file", b"")], setup_files.UNSAFE_ENTRY),
    (GOOD + [("/p/abs.py", "file", b"")], setup_files.UNSAFE_ENTRY),
    (GOOD + [("p/hard", "hardlink", "p/__init__.py")], setup_files.UNSAFE_ENTRY),
    (GOOD + [("p/fifo", "fifo", None)], setup_files.UNSAFE_ENTRY),
    (GOOD + [("p/__init__.py", "file", b"again")], setup_files.UNSAFE_ENTRY),
    (GOOD + [("p/leave", "symlink", "../../outside.txt")], setup_files.UNSAFE_LINK),
    (GOOD + [("p/abs", "symlink", "/etc/hostname")], setup_files.UNSAFE_LINK),
    (GOOD + [("p/colon", "symlink", "c:/x")], setup_files.UNSAFE_LINK),
    (GOOD + [("p/folder", "symlink", "sub")], setup_files.UNRESOLVED_LINK),
    (GOOD + [("p/dangling", "symlink", "nowhere.txt")], setup_files.UNRESOLVED_LINK),
    (GOOD + [("p/sub", "symlink", "__init__.py")], setup_files.UNRESOLVED_LINK),
    ([], "The source archive is empty."),
])
def test_refused_archives_leave_nothing(env, entries, message):
    server, inst = env
    with pytest.raises(installer.SetupError) as refused:
        install(server, inst, tar_gz(entries))
    assert str(refused.value) == message
    parent = inst.backend_root / "custom_nodes"
    assert list(parent.iterdir()) == []  # neither the target nor a temporary folder


def test_existing_folder_without_matching_marker_is_preserved(env):
    server, inst = env
    target = inst.backend_root / "custom_nodes" / "pack"
    target.mkdir(parents=True)
    (target / "mine.py").write_text("the user's own")
    (target / ".brindle-create-source.json").write_text('{"sha256": "' + "0" * 64 + '"}')
    with pytest.raises(installer.SetupError) as refused:
        install(server, inst, source_tree("p", {"__init__.py": b""}))
    assert str(refused.value) == ("An existing source folder conflicts with the pinned runtime: pack. "
                                  "It was preserved. Move it aside before Retry.")
    assert sorted(p.name for p in target.iterdir()) == [".brindle-create-source.json", "mine.py"]
    assert server.requests == []
