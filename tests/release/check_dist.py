"""What a package index and a user get from the release artefacts beyond what
installing them shows: the license file in the sdist and in every wheel, the
sources a build from the sdist reads, a manylinux tag on every wheel, and the
cibuildwheel configuration selecting exactly the interpreters we support.

    python check_dist.py ROOT OUT IDENTIFIERS

ROOT: the source tree; OUT: the artefacts; IDENTIFIERS: the output of
`cibuildwheel --print-build-identifiers --platform linux`. Any fault raises.
"""
import glob
import os
import sys
import tarfile
import zipfile

from packaging.utils import parse_wheel_filename

INTERPRETERS = ("cp37", "cp38", "cp39", "cp310", "cp311", "cp312", "cp313")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def check_sdist(root, sdist):
    with tarfile.open(sdist) as tar:
        top = tar.getnames()[0].split("/")[0]
        names = {n[len(top) + 1:] for n in tar.getnames()}
        needed = {"LICENSE", "README.md", "setup.py", "setup.cfg", "pyproject.toml"}
        needed |= {os.path.relpath(p, root) for pattern in ("src/native/*.hpp", "src/velotra_mod_morvex/*.cpp")
                   for p in glob.glob(os.path.join(root, pattern))}
        missing = sorted(needed - names)
        assert not missing, "{} lacks {}".format(os.path.basename(sdist), missing)
        assert tar.extractfile(top + "/LICENSE").read() == read(os.path.join(root, "LICENSE"))


def check_wheel(root, wheel):
    name = os.path.basename(wheel)
    _, version, _, tags = parse_wheel_filename(name)
    platforms = {t.platform for t in tags}
    assert platforms and all(p.startswith("manylinux_") for p in platforms), "{}: {}".format(name, platforms)
    with zipfile.ZipFile(wheel) as z:
        dist_info = "velotra_mod_morvex-{}.dist-info/".format(version)
        licenses = [n for n in z.namelist() if n.startswith(dist_info) and "LICENSE" in n]
        assert licenses, "{} carries no license file".format(name)
        assert all(z.read(n) == read(os.path.join(root, "LICENSE")) for n in licenses), licenses
        metadata = z.read(dist_info + "METADATA").decode()
        assert "License-File: LICENSE" in metadata.splitlines(), name
    return platforms


def main(root, out, identifiers):
    sdists = glob.glob(os.path.join(out, "velotra_mod_morvex-*.tar.gz"))
    assert len(sdists) == 1, sdists
    check_sdist(root, sdists[0])
    platforms = set()
    for wheel in sorted(glob.glob(os.path.join(out, "velotra_mod_morvex-*.whl"))):
        platforms |= check_wheel(root, wheel)
    assert platforms, "no wheel in " + out
    with open(identifiers) as f:
        listed = f.read().split()
    assert listed == [i + "-manylinux_x86_64" for i in INTERPRETERS], listed
    print("release artefacts: sdist and wheels carry the license; wheels tagged {}; cibuildwheel builds {}".format(
        ", ".join(sorted(platforms)), " ".join(listed)))


if __name__ == "__main__":
    main(*sys.argv[1:])
