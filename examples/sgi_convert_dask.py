#!/usr/bin/python3
"""Convert many images to PNG or SGI across a dask.distributed cluster, with ofsgiu.

    sgi_convert_dask.py [--to png|sgi] [--rle] [-o DIR] [--workers N] IN...
    sgi_convert_dask.py --scheduler tcp://HOST:8786 ...    # a running dask scheduler
    sgi_convert_dask.py --ssh HOST,HOST,... ...           # an SSHCluster: the first HOST
                                                          # runs the scheduler, all run workers

IN is a file or a folder; a folder gives the files, in it and in its subfolders, whose names
end in an SGI extension (.sgi, .rgb, .rgba, .bw, .int, .inta), and for --to sgi also in .png.
Each output is named by its input with the extension replaced, beside the input or else in DIR,
where a folder's subfolders are mirrored. An output that would be its own input (an .sgi
converted to SGI beside itself) is refused before any work, as are two inputs of one output.
SGI inputs are read with ofsgiu, other inputs with Pillow; PNG outputs are written by Pillow
from the decoded array, SGI outputs by ofsgiu (verbatim unless --rle). Every output is written
to a new temporary file of a name no one can guess and renamed, so a failed conversion leaves
no partial file and no link planted beside the output is written through.

Each file is one task: a line is printed per file as it completes ("ok IN -> OUT" or
"FAILED IN: reason"), one failure does not stop the others, and the exit status is 1 if any
file failed. Without --scheduler or --ssh, a LocalCluster of --workers processes (default:
the processor count) bound to 127.0.0.1 does the work. With a cluster of many machines the
files must lie at the same paths on all of them (a shared file system), and ofsgiu must be
installed on each.
"""

import argparse
import os
import sys

SGI_EXTENSIONS = (".sgi", ".rgb", ".rgba", ".bw", ".int", ".inta")


def convert_one(source, target, to, rle):
    """Convert one file; runs on a worker. Returns (source, target, None) or
    (source, None, reason): never raises, so that one file cannot stop the batch."""
    try:
        import numpy
        import ofsgiu
        from PIL import Image

        with open(source, "rb") as f:
            data = f.read()
        if data[:2] == b"\x01\xda":
            # PNG as Pillow writes it holds 8 bits; an SGI copy keeps the file's depth.
            pixels = ofsgiu.read(data, depth=8 if to == "png" else None)
        else:
            with Image.open(source) as image:
                if image.mode not in ("L", "RGB", "RGBA"):
                    has_alpha = "A" in image.getbands() or "transparency" in image.info
                    image = image.convert("RGBA" if has_alpha else "RGB")
                pixels = numpy.asarray(image)
        os.makedirs(os.path.dirname(target) or ".", exist_ok=True)
        if to == "sgi":
            # The library writes to a file of its own and moves it over the target.
            ofsgiu.write(target, pixels, rle=rle)
        else:
            write_new_file(target, lambda f: Image.fromarray(pixels).save(f, format="PNG"))
        return source, target, None
    except Exception as error:  # noqa: BLE001 - every failure is reported, none is fatal
        # ofsgiu's messages name the file, which the report names already.
        reason = getattr(error, "reason", None) or str(error) or type(error).__name__
        return source, None, reason


def write_new_file(target, write):
    """Calls write(file object) on a new temporary file beside target, made by the system
    with a name no one can guess (so no link planted there is followed), then renames it
    over target; the temporary file is removed on failure."""
    import tempfile

    folder, name = os.path.split(target)
    fd, temporary = tempfile.mkstemp(prefix="." + name + ".", suffix=".tmp", dir=folder or ".")
    try:
        with os.fdopen(fd, "wb") as f:
            write(f)
            # mkstemp's file is the owner's alone; the output gets the usual mode.
            os.fchmod(f.fileno(), 0o666 & ~current_umask())
        os.replace(temporary, target)
    except BaseException:
        os.remove(temporary)
        raise


def current_umask():
    """The process's umask, read without changing it (os.umask would, for every thread)."""
    try:
        with open("/proc/self/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except OSError:
        pass
    return 0o022


def inputs(arguments, to):
    """(input, the folder of its output relative to DIR) for each file to convert."""
    wanted = SGI_EXTENSIONS + ((".png",) if to == "sgi" else ())
    for argument in arguments:
        if os.path.isdir(argument):
            # Links to folders are not followed, so a loop of links cannot be walked for good.
            for top, folders, names in os.walk(argument):
                folders.sort()
                relative = os.path.relpath(top, argument)
                for name in sorted(names):
                    path = os.path.join(top, name)
                    if name.lower().endswith(wanted) and os.path.isfile(path):
                        yield path, "" if relative == "." else relative
        else:
            yield argument, ""


def output_name(source, relative, to, folder):
    stem, ext = os.path.splitext(os.path.basename(source))
    if not stem or not ext:
        stem = os.path.basename(source)
    where = os.path.join(folder, relative) if folder else os.path.dirname(source)
    return os.path.join(where, stem + "." + to)


def same_file(a, b):
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.abspath(a) == os.path.abspath(b)


def client_for(options):
    from dask.distributed import Client, LocalCluster, SSHCluster

    if options.scheduler:
        return Client(options.scheduler), None
    if options.ssh:
        # The first host runs the scheduler; every host runs a worker with a thread per
        # processor (ofsgiu and PNG's deflate release the GIL).
        cluster = SSHCluster(options.ssh.split(","))
    else:
        workers = options.workers or len(os.sched_getaffinity(0))
        cluster = LocalCluster(n_workers=workers, threads_per_worker=1, host="127.0.0.1",
                               dashboard_address=None)
    return Client(cluster), cluster


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("inputs", nargs="+", metavar="IN", help="files or folders")
    parser.add_argument("--to", choices=("png", "sgi"), default="png")
    parser.add_argument("--rle", action="store_true", help="run-length SGI output")
    parser.add_argument("-o", "--output", metavar="DIR", help="folder of the outputs")
    parser.add_argument("--workers", type=int, help="LocalCluster processes")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS", help="a running scheduler")
    where.add_argument("--ssh", metavar="HOSTS", help="comma-separated hosts of an SSHCluster")
    options = parser.parse_args(argv)

    found = list(inputs(options.inputs, options.to))
    if not found:
        print("nothing to convert", file=sys.stderr)
        return 1
    sources = [source for source, _ in found]
    targets = [output_name(s, relative, options.to, options.output) for s, relative in found]
    first_source = {}
    for source, target in zip(sources, targets):
        if same_file(source, target):
            print("%s would be converted onto itself (-o names another folder)" % source,
                  file=sys.stderr)
            return 2
        other = first_source.setdefault(os.path.abspath(target), source)
        if other != source:
            print("%s and %s would both be converted to %s" % (other, source, target),
                  file=sys.stderr)
            return 2

    from dask.distributed import as_completed

    client, cluster = client_for(options)
    failed = 0
    try:
        # Files of one name may be converted again: pure=False keeps dask from reusing a
        # result of an earlier identical call.
        futures = client.map(convert_one, sources, targets, to=options.to, rle=options.rle,
                             pure=False)
        source_of = {future.key: source for future, source in zip(futures, sources)}
        for future in as_completed(futures):
            try:
                source, target, reason = future.result()
            except Exception as error:  # noqa: BLE001 - a worker lost, say, while converting
                source, target, reason = source_of[future.key], None, repr(error)
            if reason is None:
                print("ok %s -> %s" % (source, target), flush=True)
            else:
                failed += 1
                print("FAILED %s: %s" % (source, reason), flush=True)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    print("%d of %d files converted, %d failed" % (len(sources) - failed, len(sources), failed),
          file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
