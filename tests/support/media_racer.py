"""A child racing the picture scanner over the folder it owns, for a bounded time.

    media_racer.py truncate FOLDER SECONDS [DELAY_MS]
        a few milliseconds after each opening of a .gif, truncates that file to nothing,
        then puts the same content back under the name (a new file renamed over it);
    media_racer.py fifo FOLDER SECONDS
        flips .mp4 files picked at random between their clips and named pipes, link and
        rename, without pause;
    media_racer.py link FOLDER TARGET SECONDS
        flips .png files picked at random between their pictures and symbolic links to
        TARGET, the same way;
    media_racer.py rewrite FOLDER NAME OTHER SECONDS [DELAY_MS]
        a few milliseconds after the first opening of NAME, writes the content of the file
        OTHER over it in place (the same file, not a new one), says "rewritten" and ends.

The flips keep the originals under hidden names (".keep-NAME"), which the scanner does not
list. Run it as the folder's owner, not as root. At the end every file is its original
again."""

import os
import random
import sys
import time
from pathlib import Path

import inotify


def keep(folder, suffix):
    """The folder's files ending in suffix; each gets a hidden hard link to its content."""
    names = sorted(p.name for p in folder.iterdir() if p.name.endswith(suffix))
    for name in names:
        kept = folder / (".keep-" + name)
        kept.unlink(missing_ok=True)
        os.link(folder / name, kept)
    return names


def put(folder, name, make):
    """Replaces folder/name with what make(temporary path) creates there."""
    temporary = folder / (".new-" + name)
    temporary.unlink(missing_ok=True)
    make(temporary)
    os.rename(temporary, folder / name)


def ready():
    """Tells the test that the race is on."""
    print("ready", flush=True)


def restore(folder, names):
    for name in names:
        put(folder, name, lambda t, name=name: os.link(folder / (".keep-" + name), t))


def truncate(folder, seconds, delay):
    contents = {p.name: p.read_bytes() for p in folder.iterdir() if p.name.endswith(".gif")}

    def put_back(name):
        put(folder, name, lambda t: t.write_bytes(contents[name]))

    deadline = time.monotonic() + seconds
    with inotify.Watch(folder, inotify.IN_OPEN) as watch:
        ready()
        while time.monotonic() < deadline:
            for _, name in watch.events(timeout=0.1):
                if name in contents:
                    time.sleep(delay)
                    os.truncate(folder / name, 0)
                    put_back(name)
    for name in contents:
        put_back(name)


def rewrite(folder, name, other, seconds, delay):
    content = Path(other).read_bytes()
    deadline = time.monotonic() + seconds
    with inotify.Watch(folder, inotify.IN_OPEN) as watch:
        ready()
        while time.monotonic() < deadline:
            if any(opened == name for _, opened in watch.events(timeout=0.1)):
                time.sleep(delay)
                with open(folder / name, "r+b") as file:
                    file.write(content)
                    file.truncate()
                print("rewritten", flush=True)
                return


def flip(folder, names, seconds, other):
    """Turns names picked at random between other(temporary) and their kept originals, over
    and over: each name is either for about half of the time, whatever order it is read in."""
    original = {name: True for name in names}
    deadline = time.monotonic() + seconds
    ready()
    while time.monotonic() < deadline:
        name = random.choice(names)
        if original[name]:
            put(folder, name, other)
        else:
            put(folder, name, lambda t, name=name: os.link(folder / (".keep-" + name), t))
        original[name] = not original[name]
    restore(folder, names)


def main(argv):
    mode, folder = argv[1], Path(argv[2])
    if os.geteuid() == 0:
        sys.exit("the racer plays the child: run it as the folder's owner, not as root")
    if mode == "truncate":
        truncate(folder, float(argv[3]), float(argv[4] if len(argv) > 4 else 3) / 1000)
    elif mode == "fifo":
        flip(folder, keep(folder, ".mp4"), float(argv[3]), os.mkfifo)
    elif mode == "link":
        target = argv[3]
        flip(folder, keep(folder, ".png"), float(argv[4]), lambda t: os.symlink(target, t))
    elif mode == "rewrite":
        rewrite(folder, argv[3], argv[4], float(argv[5]),
                float(argv[6] if len(argv) > 6 else 5) / 1000)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
