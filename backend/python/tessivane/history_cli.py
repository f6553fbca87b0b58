"""The history tool: python3 -m tessivane.history_cli list LIMIT | clear | export FORMAT SINCE UNTIL.
Prints one JSON answer on standard output. The store is found through TESSIVANE_MODELS_DIR (the
data folder beside the models folder), and so is the settings file whose history_retention_days
decides which records are too old to keep.

Test behaviours come from the environment:
  TESSIVANE_FAKE_HISTORY_RECORD  file to append one JSON line with argv, cwd and the models folder
  TESSIVANE_FAKE_HISTORY_SLEEP   seconds to wait before answering
  TESSIVANE_FAKE_HISTORY_STDOUT  bytes printed instead of the answer
  TESSIVANE_FAKE_HISTORY_STDERR  bytes written to standard error
  TESSIVANE_FAKE_HISTORY_EXIT    exit status after printing
"""

import json
import os
import sys
import time

from tessivane import history_store


def fake(name):
    return os.environb.get(("TESSIVANE_FAKE_HISTORY_" + name).encode())


def answer(argv, store):
    if not argv:
        raise ValueError("usage: history_cli list LIMIT | clear | export FORMAT SINCE UNTIL")
    verb, rest = argv[0], argv[1:]
    if verb == "list" and len(rest) == 1:
        return store.entries(limit=int(rest[0]))
    if verb == "clear" and not rest:
        return {"deleted": store.clear()}
    if verb == "export" and len(rest) == 3:
        fmt, since, until = rest
        content = history_store.export_text(store.entries(since=since or None, until=until or None,
                                                          newest_first=False), fmt)
        if content is None:
            raise ValueError("unknown export format: %s" % fmt)
        return {"format": fmt, "content": content}
    raise ValueError("unknown command: %s" % " ".join(argv))


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    record = fake("RECORD")
    if record:
        line = json.dumps({"argv": argv, "cwd": os.getcwd(), "models_dir": os.environ.get("TESSIVANE_MODELS_DIR")})
        with open(record, "a", encoding="utf-8") as f:
            f.write(line + "\n")
    if fake("SLEEP"):
        time.sleep(float(fake("SLEEP")))
    if fake("STDERR"):
        sys.stderr.buffer.write(fake("STDERR"))
        sys.stderr.flush()
    if fake("STDOUT") is not None:
        sys.stdout.buffer.write(fake("STDOUT"))
        sys.stdout.flush()
        return int(fake("EXIT") or 0)

    models_dir = os.environ.get("TESSIVANE_MODELS_DIR")
    path = history_store.path_from_models_dir(models_dir)
    if not path:
        sys.stderr.write("TESSIVANE_MODELS_DIR is not set\n")
        return 2
    settings_path = history_store.settings_path_from_models_dir(models_dir)
    store = history_store.Store(path, history_store.retention_days(settings_path))
    try:
        result = answer(argv, store)
    except ValueError as e:
        sys.stderr.write("%s\n" % e)
        return 2
    finally:
        store.close()
    sys.stdout.write(json.dumps(result, ensure_ascii=False) + "\n")
    return int(fake("EXIT") or 0)


if __name__ == "__main__":
    sys.exit(main())
