#!/usr/bin/env python3
"""Settings files of the demo (scripts/run.sh), written the way the programs write them.

  demo_settings.py json-get <config.json> <key>          prints the value ("" when absent)
  demo_settings.py json-set <config.json> <key> <text>   sets one key, keeping every other
  demo_settings.py ini-set <file.conf> <key> <value>     sets one key of the [General] group

json-set follows the programs' rule for config.json: flock on config.json.lock beside it, read the
file again, change only the one key, write a temporary file in the same folder (0644), fsync,
rename over config.json. A file that is not a JSON object is left alone (exit 1).
ini-set writes a QSettings INI file (the applications' user defaults) atomically as well.
"""
import configparser
import fcntl
import json
import os
import sys
import tempfile


def replace_file(path, text):
    folder = os.path.dirname(path) or "."
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=os.path.basename(path) + ".")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, 0o644)
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


def read_object(path):
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except FileNotFoundError:
        return {}
    if not isinstance(data, dict):
        raise ValueError(f"{path} does not hold a JSON object")
    return data


def json_get(path, key):
    value = read_object(path).get(key, "")
    print(value if not isinstance(value, (dict, list)) else json.dumps(value))


def json_set(path, key, value):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        data = read_object(path)
        data[key] = value
        replace_file(path, json.dumps(data, indent=2, ensure_ascii=False) + "\n")


def ini_set(path, key, value):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    # Keys and values as QSettings wrote them: no interpolation, case kept.
    ini = configparser.ConfigParser(interpolation=None, delimiters=("=",), strict=False)
    ini.optionxform = str
    ini.read(path, encoding="utf-8")
    if not ini.has_section("General"):
        ini.add_section("General")
    ini.set("General", key, value)
    with tempfile.TemporaryFile("w+", encoding="utf-8") as out:
        ini.write(out, space_around_delimiters=False)
        out.seek(0)
        replace_file(path, out.read())


def main(argv):
    commands = {"json-get": (json_get, 2), "json-set": (json_set, 3), "ini-set": (ini_set, 3)}
    if len(argv) < 2 or argv[1] not in commands or len(argv) - 2 != commands[argv[1]][1]:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        commands[argv[1]][0](*argv[2:])
    except (OSError, ValueError, configparser.Error) as e:
        print(f"demo_settings.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
