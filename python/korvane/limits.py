"""The public limits of the Korvane library, and the names of its settings.

Generated from include/korvane/korvane.h by python/generate_codes.py; do not
edit, run the generator instead."""

MAX_USERS = 295
MAX_SERVERS = 1024
MAX_RIGHTS_READ = 1024
MAX_RIGHTS_ASSIGN = 3995
MAX_NAME_UNITS = 15
MIN_PASSWORD_UNITS = 6
MAX_PASSWORD_UNITS = 15
MAX_RIGHTS_LEVEL = 2
MAX_TIMEOUT_MS = 86400000
MAX_TIMEOUT_DIGITS = 8
PASSWORD_KEY_SETTING = "KORVANE_PASSWORD_KEY"
PASSWORD_KEY_FILE_SETTING = "KORVANE_PASSWORD_KEY_FILE"
TIMEOUT_SETTING = "KORVANE_TIMEOUT_MS"
