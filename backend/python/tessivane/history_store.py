"""The subtitle history of the stand-in backend: every final subtitle it sends, kept in an SQLite
file in the application folder's data folder (data/subtitle_history.sqlite3). Records older than
the settings' history_retention_days are removed whenever the history is listed or written."""

import datetime
import json
import os
import sqlite3

FILE_NAME = "subtitle_history.sqlite3"
DEFAULT_RETENTION_DAYS = 30

_SCHEMA = """
CREATE TABLE IF NOT EXISTS subtitles (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    utterance_id TEXT NOT NULL,
    source_text TEXT NOT NULL,
    translated_text TEXT,
    source_language TEXT,
    target_language TEXT,
    provider TEXT,
    created_at TEXT NOT NULL
)
"""

_COLUMNS = (
    "id",
    "utterance_id",
    "source_text",
    "translated_text",
    "source_language",
    "target_language",
    "provider",
    "created_at",
)


def path_from_data_dir(data_dir):
    """The store inside the data folder the backend is given (TESSIVANE_DATA_DIR)."""
    return os.path.join(data_dir, FILE_NAME) if data_dir else None


def path_from_models_dir(models_dir):
    """The same file, found from the models folder (a sibling of the data folder)."""
    if not models_dir:
        return None
    app_dir = os.path.dirname(os.path.normpath(models_dir))
    return os.path.join(app_dir, "data", FILE_NAME)


def settings_path_from_models_dir(models_dir):
    """The settings file of the application folder the models folder belongs to."""
    if not models_dir:
        return None
    app_dir = os.path.dirname(os.path.normpath(models_dir))
    return os.path.join(app_dir, "config", "settings.json")


def retention_days(settings_path):
    """history_retention_days of the settings file: a positive whole number of days; the default
    when the file or the value is missing or unreadable."""
    try:
        with open(settings_path, encoding="utf-8") as f:
            days = json.load(f).get("history_retention_days")
    except (OSError, ValueError, TypeError, AttributeError):
        return DEFAULT_RETENTION_DAYS
    if isinstance(days, int) and not isinstance(days, bool) and days > 0:
        return days
    return DEFAULT_RETENTION_DAYS


def time_text(moment):
    return moment.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (moment.microsecond // 1000)


def now_text():
    return time_text(datetime.datetime.now(datetime.timezone.utc))


class Store:
    """retention_days None keeps every record; otherwise listing and writing first remove the
    records created more than that many days ago."""

    def __init__(self, path, retention_days=None):
        folder = os.path.dirname(path)
        if folder:
            os.makedirs(folder, mode=0o700, exist_ok=True)
        self.retention_days = retention_days
        self.db = sqlite3.connect(path, timeout=5)
        self.db.execute(_SCHEMA)
        self.db.commit()

    def remove_expired(self):
        if self.retention_days is None:
            return
        now = datetime.datetime.now(datetime.timezone.utc)
        try:
            cutoff = time_text(now - datetime.timedelta(days=self.retention_days))
        except OverflowError:
            return  # a retention longer than the calendar keeps everything
        with self.db:
            self.db.execute("DELETE FROM subtitles WHERE created_at < ?", (cutoff,))

    def close(self):
        self.db.close()

    def add(self, utterance_id, source_text, translated_text=None, source_language=None,
            target_language=None, provider=None, created_at=None):
        self.remove_expired()
        with self.db:
            cur = self.db.execute(
                "INSERT INTO subtitles (utterance_id, source_text, translated_text, source_language,"
                " target_language, provider, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                (utterance_id, source_text, translated_text, source_language, target_language,
                 provider, created_at or now_text()),
            )
        return cur.lastrowid

    def entries(self, limit=None, since=None, until=None, newest_first=True):
        """Entries as dicts; limit None (or negative) means all; since/until bound created_at."""
        self.remove_expired()
        sql = "SELECT " + ", ".join(_COLUMNS) + " FROM subtitles"
        where, params = [], []
        if since:
            where.append("created_at >= ?")
            params.append(since)
        if until:
            where.append("created_at <= ?")
            params.append(until)
        if where:
            sql += " WHERE " + " AND ".join(where)
        sql += " ORDER BY id " + ("DESC" if newest_first else "ASC")
        if limit is not None and limit >= 0:
            sql += " LIMIT ?"
            params.append(limit)
        return [dict(zip(_COLUMNS, row)) for row in self.db.execute(sql, params)]

    def clear(self):
        with self.db:
            return self.db.execute("DELETE FROM subtitles").rowcount


def _parse_time(text):
    try:
        return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    except (ValueError, AttributeError):
        return None


def _srt_time(seconds):
    ms = int(round(seconds * 1000))
    h, ms = divmod(ms, 3_600_000)
    m, ms = divmod(ms, 60_000)
    s, ms = divmod(ms, 1000)
    return "%02d:%02d:%02d,%03d" % (h, m, s, ms)


def export_text(entries, fmt):
    """The entries (oldest first) as srt, txt or json text; None for another format."""
    if fmt == "json":
        return json.dumps(entries, ensure_ascii=False, indent=2)
    if fmt == "txt":
        lines = []
        for e in entries:
            lines.append("[%s] %s" % (e["created_at"], e["source_text"]))
            if e["translated_text"]:
                lines.append(e["translated_text"])
            lines.append("")
        return "\n".join(lines)
    if fmt == "srt":
        blocks = []
        start = _parse_time(entries[0]["created_at"]) if entries else None
        for n, e in enumerate(entries, 1):
            at = _parse_time(e["created_at"])
            offset = (at - start).total_seconds() if at and start else float(n - 1) * 3
            text = e["source_text"] + ("\n" + e["translated_text"] if e["translated_text"] else "")
            blocks.append("%d\n%s --> %s\n%s\n" % (n, _srt_time(offset), _srt_time(offset + 3), text))
        return "\n".join(blocks)
    return None


class FinalRecorder:
    """Keeps each final subtitle message the backend sends; a store that cannot be opened or
    written loses the entry, never the subtitle. The retention is read from the settings file when
    the store opens and again at every reload of the settings."""

    def __init__(self, data_dir, settings_path=None, provider="stand-in", target_language="zh"):
        self.path = path_from_data_dir(data_dir)
        self.settings_path = settings_path
        self.provider = provider
        self.target_language = target_language
        self.store = None

    def __call__(self, msg):
        if not self.path or not isinstance(msg, dict) or msg.get("type") != "subtitle" or not msg.get("is_final"):
            return
        try:
            if self.store is None:
                self.store = Store(self.path, retention_days(self.settings_path))
            translated = msg.get("translated")
            self.store.add(
                msg.get("utterance_id") or "",
                msg.get("text") or "",
                translated,
                msg.get("language"),
                self.target_language if translated else None,
                self.provider,
            )
        except (sqlite3.Error, OSError):
            self.store = None

    def reload_settings(self):
        if self.store is not None:
            self.store.retention_days = retention_days(self.settings_path)
