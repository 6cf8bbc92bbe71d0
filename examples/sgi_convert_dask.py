#!/usr/bin/python3
"""Convert many images to PNG or SGI across a dask.distributed cluster, with ofsgiu.

    sgi_convert_dask.py [--to png|sgi] [--rle] [-o DIR] [--workers N] IN...
    sgi_convert_dask.py --scheduler tcp://HOST:8786 ...    # a running dask scheduler
    sgi_convert_dask.py --ssh HOST,HOST,... ...           # an SSHCluster: the first HOST
                                                          # runs the scheduler, all run workers

IN is a file or a folder; a folder gives its files whose names end in an SGI extension (.sgi,
.rgb, .rgba, .bw, .int, .inta), and for --to sgi also in .png. Each output is named by its
input with the extension replaced, in DIR or else beside the input. SGI inputs are read with
ofsgiu, other inputs with Pillow; PNG outputs are written by Pillow from the decoded array,
SGI outputs by ofsgiu (verbatim unless --rle). Every output is written to a temporary file and
renamed, so a failed conversion leaves no partial file.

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
        folder, name = os.path.split(target)
        temporary = os.path.join(folder, ".%s.%d.tmp" % (name, os.getpid()))
        try:
            if to == "png":
                Image.fromarray(pixels).save(temporary, format="PNG")
            else:
                ofsgiu.write(temporary, pixels, rle=rle)
            os.replace(temporary, target)
        finally:
            if os.path.exists(temporary):
                os.remove(temporary)
        return source, target, None
    except Exception as error:  # noqa: BLE001 - every failure is reported, none is fatal
        # ofsgiu's messages name the file, which the report names already.
        reason = getattr(error, "reason", None) or str(error) or type(error).__name__
        return source, None, reason


def inputs(arguments, to):
    wanted = SGI_EXTENSIONS + ((".png",) if to == "sgi" else ())
    for argument in arguments:
        if os.path.isdir(argument):
            for name in sorted(os.listdir(argument)):
                path = os.path.join(argument, name)
                if name.lower().endswith(wanted) and os.path.isfile(path):
                    yield path
        else:
            yield argument


def output_name(source, to, folder):
    stem, ext = os.path.splitext(os.path.basename(source))
    if not stem or not ext:
        stem = os.path.basename(source)
    return os.path.join(folder if folder else os.path.dirname(source), stem + "." + to)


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

    sources = list(inputs(options.inputs, options.to))
    if not sources:
        print("nothing to convert", file=sys.stderr)
        return 1
    if options.output:
        os.makedirs(options.output, exist_ok=True)
    targets = [output_name(s, options.to, options.output) for s in sources]
    first_source = {}
    for source, target in zip(sources, targets):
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
