"""The MIME type of SGI files, as every desktop tool finds it, with our type installed beside
shared-mime-info's own types in one database, as the package installs it."""

import os
import shutil
import subprocess

import pytest

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
OURS = os.path.join(SOURCE, "pixbuf", "ofsgiu-sgi.xml")
SYSTEM = "/usr/share/mime/packages/freedesktop.org.xml"
CORPUS = os.path.join(SOURCE, "tests", "corpus", "valid")
TYPE = "image/x-sgi"


def need(program, package):
    if shutil.which(program) is None:
        pytest.skip("%s is missing (Debian's %s)" % (program, package))


@pytest.fixture(scope="module")
def data_dir(tmp_path_factory):
    need("update-mime-database", "shared-mime-info")
    if not os.path.isfile(SYSTEM):
        pytest.skip("no %s (Debian's shared-mime-info)" % SYSTEM)
    data = tmp_path_factory.mktemp("share")
    packages = data / "mime" / "packages"
    packages.mkdir(parents=True)
    shutil.copy(SYSTEM, packages)
    shutil.copy(OURS, packages)
    run = subprocess.run(["update-mime-database", str(data / "mime")], capture_output=True,
                         text=True, env={"PATH": "/usr/bin:/bin", "XDG_DATA_DIRS": str(data)})
    assert run.returncode == 0, run.stderr
    return data


def environment(data_dir, tmp_path, **extra):
    # Only this database: no user's types, no desktop's settings.
    return {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path), "XDG_DATA_DIRS": str(data_dir),
            "XDG_DATA_HOME": str(tmp_path / "none"), **extra}


def gio_type(path, env):
    out = subprocess.run(["gio", "info", "-a", "standard::content-type", str(path)],
                         capture_output=True, text=True, env=env, check=True).stdout
    return [line.split(": ", 1)[1] for line in out.splitlines()
            if line.strip().startswith("standard::content-type:")][0]


def command_type(command, env):
    run = subprocess.run(command, capture_output=True, text=True, env=env)
    assert run.returncode == 0, run.stderr
    return run.stdout.strip()


TOOLS = {
    "gio info": lambda path, env: gio_type(path, env),
    "mimetype": lambda path, env: command_type(["mimetype", "--brief", str(path)], env),
    # xdg-mime without a desktop asks mimetype; under GNOME and others, gio.
    "xdg-mime": lambda path, env: command_type(["xdg-mime", "query", "filetype", str(path)], env),
    "xdg-mime under GNOME": lambda path, env: command_type(
        ["xdg-mime", "query", "filetype", str(path)], {**env, "XDG_CURRENT_DESKTOP": "GNOME"}),
}
PACKAGES = {"gio info": ("gio", "libglib2.0-bin"), "mimetype": ("mimetype", "libfile-mimeinfo-perl"),
            "xdg-mime": ("xdg-mime", "xdg-utils"), "xdg-mime under GNOME": ("xdg-mime", "xdg-utils")}

# Real files under every name they go by, and under none: .rgb is also shared-mime-info's
# image/x-rgb, which tools that go by the name alone used to answer.
FILES = [("hopper.rgb", "photo.rgb"), ("hopper.sgi", "photo.sgi"), ("hopper.bw", "gray.bw"),
         ("kde-testcard_rgba.rgb", "card.rgba"), ("hopper.rgb", "photo.int"),
         ("transparent.sgi", "alpha.inta"), ("hopper.sgi", "PHOTO.RGB"),
         ("tv16.sgi", "deep.sgi")]


@pytest.mark.parametrize("tool", sorted(TOOLS))
def test_every_tool_gives_one_type(data_dir, tmp_path, tool):
    need(*PACKAGES[tool])
    env = environment(data_dir, tmp_path)
    answers = {}
    for source, name in FILES:
        shutil.copy(os.path.join(CORPUS, source), tmp_path / name)
        answers[name] = TOOLS[tool](tmp_path / name, env)
    assert answers == {name: TYPE for _, name in FILES}


@pytest.mark.parametrize("tool", ["gio info", "mimetype"])
def test_content_alone_without_a_name(data_dir, tmp_path, tool):
    need(*PACKAGES[tool])
    shutil.copy(os.path.join(CORPUS, "hopper.rgb"), tmp_path / "no-extension")
    assert TOOLS[tool](tmp_path / "no-extension", environment(data_dir, tmp_path)) == TYPE


def test_names_other_software_uses_are_aliases(data_dir, tmp_path):
    need("perl", "perl")
    # File::MimeInfo, which mimetype and xdg-mime use, resolves an alias to its type.
    names = ["image/sgi", "image/x-rgb", "image/x-sgi-rgb", "image/x-sgi-bw", "image/x-sgi-rgba",
             TYPE]
    run = subprocess.run(
        ["perl", "-MFile::MimeInfo=mimetype_canon", "-e",
         'print mimetype_canon($_), "\\n" for @ARGV', *names],
        capture_output=True, text=True, env=environment(data_dir, tmp_path))
    if run.returncode != 0 and "File/MimeInfo" in run.stderr:
        pytest.skip("File::MimeInfo is missing (Debian's libfile-mimeinfo-perl)")
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == [TYPE] * len(names)
